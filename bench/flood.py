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
import socket
import statistics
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

# A flooder's bound: past any phase of the runs (a run ends within a
# minute), for a bench that dies before it stops them.
FLOOD_SECONDS = 60 * (RUNS + 1)


def start_flood(kind):
    """FLOODERS flooders in the server's namespace, all with the same
    sources where spoofed."""
    if kind is None:
        return []
    dst_mac = {"broadcast": b"\xff" * 6, "spoofed": netns.mac_of("vc")}.get(kind, bytes.fromhex("020000000099"))
    return netns.start_flood(FLOODERS, FLOOD_SECONDS, "vs", lab.SRV_NS, dst_mac, lab.CLIENT_OWN,
                             spoofed=kind == "spoofed", seed=1)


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
                frames, seconds = netns.stop_flood(flood), time.monotonic() - t0
            rate = frames / seconds if seconds > 0 else 0
            sends = [a[0] for a in answered]
            shown = "never" if None in sends else "%g (%s)" % (statistics.median(sends), ",".join(map(str, sends)))
            print("%-9s %-22s %10.0f %14s %9s %14.3f s %14.3f s" % (
                "held" if holder else "free", kind or "none", rate, shown,
                ",".join("%d/%d" % (a[3], replies) for a in answered),
                statistics.median(a[1] for a in answered), silent[1]))


if __name__ == "__main__":
    main()
