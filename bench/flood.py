"""A run amid other hosts' port-68 traffic, with the port free and beside a
holder: the sends until the reply counts, and the run's CPU time.

Runs in the two-namespace lab of tests/e2e/lab.py. Flooders in the server's
namespace put frames to port 68 on the link as fast as they can, from a
packet socket: either to other hosts' MACs (what a switch floods, or a
hub carries) or to the broadcast MAC for other hosts' addresses (a DHCP
server answering others' requests by broadcast, as ISC dhcpd does), or to
the client's own MAC and address from 4,096 spoofed sources, which the
client's rp_filter (set to 1) drops; a scripted server answers each
request at once (in the spoofed flood with 15 replies, 40 ms apart, each
of which must be printed). Then the same with a silent
server, for the CPU time of a whole unanswered run (eleven seconds).
FLOODERS sets how many flooders there are (2), RUNS how many runs of each
kind (3).
"""

import os
import random
import socket
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import lab  # noqa: E402
import netns  # noqa: E402
from netns import FakeServer, make_reply  # noqa: E402

FLOODERS = int(os.environ.get("FLOODERS", "2"))
RUNS = int(os.environ.get("RUNS", "3"))
SILENT = "198.51.100.3"

# Each flooder: frames to port 68 from a packet socket on vs until killed,
# the count it sent on its way out.
FLOODER = r"""
import os, random, signal, socket, struct, sys
dst_mac = bytes.fromhex(sys.argv[1])
spoofed = sys.argv[3] if len(sys.argv) > 3 else ""
rng = random.Random(1)
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
frames = []
for i in range(4096 if spoofed else 64):
    dst = socket.inet_aton(spoofed or "198.51.100.%d" % (100 + i))
    # Spoofed: from 100.64.0.0/10, which the client has no route back to.
    src = struct.pack("!I", 0x64400000 | rng.randrange(1, 1 << 22)) if spoofed else socket.inet_aton("198.51.100.1")
    msg = bytearray(300); msg[0] = 2; msg[4:8] = struct.pack("!I", 0x7000000 + i)
    udp = struct.pack("!HHHH", 67, 68, 308, 0) + bytes(msg)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 328, i, 0, 64, 17, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    frames.append(dst_mac + bytes.fromhex(sys.argv[2]) + b"\x08\x00" + ip + udp)
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("vs", 0))
sent = 0
done = []
signal.signal(signal.SIGTERM, lambda *a: done.append(1))
print("ready", flush=True)
while not done:
    for f in frames:
        try:
            s.send(f)
        except OSError:
            pass
    sent += len(frames)
print(sent, flush=True)
"""


def mac(dev, ns=None):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + ["ip", "-j", "link", "show", "dev", dev]
    import json
    return json.loads(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)[0]["address"]


def start_flood(kind):
    if kind is None:
        return []
    dst = {"broadcast": "ffffffffffff", "spoofed": mac("vc").replace(":", "")}.get(kind, "020000000099")
    src = mac("vs", lab.SRV_NS).replace(":", "")
    procs = []
    for _ in range(FLOODERS):
        p = subprocess.Popen(["ip", "netns", "exec", lab.SRV_NS, sys.executable, "-c", FLOODER, dst, src] +
                             ([lab.CLIENT_OWN] if kind == "spoofed" else []), stdout=subprocess.PIPE, text=True)
        procs.append(p)
    for p in procs:
        if p.stdout.readline().strip() != "ready":
            raise SystemExit("a flooder did not start")
    return procs


def stop_flood(procs, seconds):
    total = 0
    for p in procs:
        p.terminate()
        out, _ = p.communicate(timeout=10)
        total += int(out.split()[-1]) if out.split() else 0
    return total / seconds if seconds > 0 else 0


def one_run(server, answering, holder, replies=1):
    """(sends, CPU seconds, wall seconds, replies printed) of one run."""
    handler = (lambda i, req, addr: [(0.04 * k, make_reply(req, yiaddr=lab.CLIENT_OWN, siaddr=server))
                                     for k in range(replies)]) if answering else (lambda i, req, addr: [])
    hold = None
    if holder:
        hold = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        hold.bind(("0.0.0.0", 68))
        hold.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
    try:
        with FakeServer(handler, addr=server, netns_path="/run/netns/" + lab.SRV_NS):
            t0 = time.monotonic()
            p = subprocess.Popen([netns.binary(), server], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True)
            out = p.stdout.read()
            _, status, usage = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
            wall = time.monotonic() - t0
    finally:
        if hold:
            hold.close()
    printed = sum(1 for ln in out.splitlines()
                  if ln.startswith("Recvd from %s (reply)" % server) and " xid:%d " % p.pid in ln)
    if answering and not printed:
        return None, usage.ru_utime + usage.ru_stime, wall, 0
    return out.count("Sending to"), usage.ru_utime + usage.ru_stime, wall, printed


def main():
    lab.enter()
    lab.up()
    lab.sh("ip", "netns", "exec", lab.SRV_NS, "ip", "addr", "add", SILENT + "/24", "dev", "vs")
    # The spoofed sources: the client's reverse-path filter drops them.
    for conf in ("all", "vc"):
        lab.sysctl("net.ipv4.conf.%s.rp_filter" % conf, 1)
    print("%d flooders; medians of %d runs; CPU is the run's own (user + system)" % (FLOODERS, RUNS))
    print("%-9s %-22s %10s %14s %9s %16s %16s" % ("port", "traffic", "frames/s", "sends to reply", "printed",
                                                  "CPU, answered", "CPU, 11 s unanswered"))
    for holder in (False, True):
        for kind in (None, "other hosts' MACs", "broadcast", "spoofed"):
            replies = 15 if kind == "spoofed" else 1
            flood = start_flood(kind)
            t0 = time.monotonic()
            try:
                answered = [one_run(lab.SERVER, True, holder, replies) for _ in range(RUNS)]
                silent = one_run(SILENT, False, holder)
            finally:
                rate = stop_flood(flood, time.monotonic() - t0)
            sends = [a[0] for a in answered]
            shown = "never" if None in sends else "%g (%s)" % (statistics.median(sends), ",".join(map(str, sends)))
            print("%-9s %-22s %10.0f %14s %9s %14.3f s %14.3f s" % (
                "held" if holder else "free", kind or "none", rate, shown,
                ",".join("%d/%d" % (a[3], replies) for a in answered),
                statistics.median(a[1] for a in answered), silent[1]))


if __name__ == "__main__":
    main()
