"""What the client's own host sends, and a flood from spoofed sources, as
root, with port 68 free and beside a holder.

Each scene runs in a network namespace of its own, made for it: a veth
link (hc0, the client's, 10.41.0.20/24) to a peer namespace (hc1,
10.41.0.1). A UDP socket of the test on 0.0.0.0:68 is the kernel's
reference, and the port's holder where the port is held (bound beside the
run, once it has sent, where it is free): the run must print exactly the
datagrams that socket gets.

A scripted server on the client's own host answers to the limited and
the subnet broadcast, to 224.0.0.1, to the loopback and the host's own
address: the host loops those back to its own sockets, and the run hears
them once each. In the flood, a peer puts datagrams to our address from
sources the host's reverse-path filter drops on the link as fast as it
can, while a server there sends 15 replies: every one is counted at the
first send, the run's CPU stays a small part of its time (past its
questions it keeps the flood out in the kernel), and one line at the end
says what was left unjudged and for how long the rest were kept out.
"""

import contextlib
import ctypes
import re
import resource
import socket
import struct
import threading
import time
import unittest

import lab
import netns
from netns import make_reply

OWN = "10.41.0.20"
PEER = "10.41.0.1"
SUBNET_BCAST = "10.41.0.255"
PEER_NS = "cfgprobe-host-peer"
CLONE_NEWNET = 0x40000000
IP_PKTINFO = 8
UNJUDGED = re.compile(r"cfgprobe: (\d+) strays from new sources were not printed, and for (\d+\.\d) s the flood's "
                      r"strays were kept out unread: the host's routing is asked about 4096 a second at most, on "
                      r"average \(and about every reply to this request\)\n\Z")


def sh(*cmd):
    return lab.sh(*cmd)


@contextlib.contextmanager
def fresh_namespace():
    """For the block, this process is in a new network namespace with lo up
    and hc0 linked to hc1 in PEER_NS; both go when it ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = open("/proc/self/ns/net")
    try:
        if libc.unshare(CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "unshare")
        lab.private_netns_dir()
        sh("ip", "link", "set", "lo", "up")
        sh("ip", "netns", "add", PEER_NS)
        try:
            sh("ip", "link", "add", "hc0", "type", "veth", "peer", "name", "hc1", "netns", PEER_NS)
            sh("ip", "addr", "add", OWN + "/24", "dev", "hc0")
            sh("ip", "link", "set", "hc0", "up")
            peer = ["ip", "netns", "exec", PEER_NS]
            sh(*peer, "ip", "link", "set", "lo", "up")
            sh(*peer, "ip", "addr", "add", PEER + "/24", "dev", "hc1")
            sh(*peer, "ip", "link", "set", "hc1", "up")
            deadline = time.monotonic() + 10
            while "state UP" not in sh("ip", "-o", "link", "show", "hc0").stdout and time.monotonic() < deadline:
                time.sleep(0.05)
            with netns.own_name_maps_to(OWN):
                yield
        finally:
            sh("ip", "netns", "del", PEER_NS)
    finally:
        if libc.setns(home.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns back")
        home.close()


def reference():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE: the reference loses nothing itself
    return s


def drained(sock):
    got = []
    sock.setblocking(False)
    for _ in range(10000):
        try:
            got.append(sock.recv(65536))
        except BlockingIOError:
            break
    return got


def mark_of(msg):
    return msg[108:108 + 16].rstrip(b"\0").decode()


def printed_marks(out, xid):
    """The file field of each reply to us the run printed."""
    return sorted(ln.split('file:"')[1].split('"')[0] for ln in out.splitlines()
                  if ln.startswith("Recvd from") and " xid:%d " % xid in ln and 'file:"' in ln)


def run_beside(held, serve):
    """A run against OWN, beside the reference socket; serve(request,
    sock) answers it from a thread. Its output, stderr, the reference's
    datagrams and the run."""
    ref = reference()
    if held:
        ref.bind(("0.0.0.0", 68))
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    server.bind(("0.0.0.0", 67))
    server.settimeout(15)
    thread = None
    p = netns.start([OWN])
    try:
        first = p.stdout.readline() + p.stdout.readline()
        if "Sending to" not in first:
            raise AssertionError(first + p.stderr.read())
        if not held:
            ref.bind(("0.0.0.0", 68))
        req, _ = server.recvfrom(2048)
        thread = threading.Thread(target=serve, args=(req, server), daemon=True)
        thread.start()
        out, err = p.communicate(timeout=30)
        thread.join(10)
        time.sleep(0.1)
        got = drained(ref)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
        server.close()
        ref.close()
    return first + out, err, got, p


def send_each(dests, ttl=None, loop=True, length=300):
    """A server that sends three replies to each destination (address,
    device or None), marked with the destination's index, then one to the
    host's own address that ends the run."""
    def serve(req, sock):
        if ttl is not None:
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, ttl)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1 if loop else 0)
        time.sleep(0.1)
        for k in range(3):
            for i, (dst, dev) in enumerate(dests):
                msg = make_reply(req, file=b"to-%d-%d" % (i, k), length=length)
                anc = []
                if dev:
                    anc = [(socket.IPPROTO_IP, IP_PKTINFO, struct.pack("I4s4s", socket.if_nametoindex(dev),
                                                                      socket.inet_aton(OWN), bytes(4)))]
                sock.sendmsg([msg], anc, 0, (dst, 68))
            time.sleep(0.05)
        sock.sendto(make_reply(req, file=b"end"), (OWN, 68))
    return serve


# (scene, destinations, settings): what a server on the client's own host
# sends to port 68.
OWN_SENDERS = [
    ("limited broadcast", [("255.255.255.255", "hc0")], {}),
    ("subnet broadcast", [(SUBNET_BCAST, None)], {}),
    ("all-hosts group", [("224.0.0.1", "hc0")], {}),
    ("all-hosts group, TTL 0", [("224.0.0.1", "hc0")], {"ttl": 0}),
    ("all-hosts group, loop off", [("224.0.0.1", "hc0")], {"loop": False}),
    ("limited broadcast, 2000 bytes", [("255.255.255.255", "hc0")], {"length": 2000}),
    ("loopback", [("127.0.0.1", None)], {}),
    ("own address", [(OWN, None)], {}),
    ("all at once", [("255.255.255.255", "hc0"), (SUBNET_BCAST, None), ("224.0.0.1", "hc0"), ("127.0.0.1", None),
                     (OWN, None)], {}),
]


class OwnSenders(unittest.TestCase):
    def test_the_run_prints_what_the_host_loops_back_to_its_sockets(self):
        table = []
        for scene, dests, settings in OWN_SENDERS:
            for held in (False, True):
                with self.subTest(scene=scene, held=held), fresh_namespace():
                    out, err, got, p = run_beside(held, send_each(dests, **settings))
                    want = sorted(mark_of(m) for m in got)
                    marks = printed_marks(out, p.pid)
                    table.append("%-30s %-5s kernel %2d, printed %2d" % (scene, "held" if held else "free",
                                                                         len(want), len(marks)))
                    self.assertEqual(p.returncode, 0, out + err)
                    self.assertEqual(out.count("Sending to"), 1, out)
                    self.assertIn("end", want)
                    if scene.endswith("loop off"):
                        self.assertEqual(want, ["end"])
                    else:
                        self.assertEqual(len(want), 1 + 3 * len(dests), want)
                    self.assertEqual(marks, want, out)
        print("\n" + "\n".join(table))


def start_flood(count, seconds):
    """count flooders in PEER_NS, to our address at hc0's MAC from spoofed
    sources, for at most seconds."""
    return netns.start_flood(count, seconds, "hc1", PEER_NS, netns.mac_of("hc0"), OWN)


class SpoofedFlood(unittest.TestCase):
    """Datagrams to our address from sources the host's rp_filter drops,
    as fast as the peer sends them, with 15 replies among them."""

    def test_every_reply_counts_at_the_first_send_and_the_unjudged_are_said_once(self):
        for held in (False, True):
            with self.subTest(held=held), fresh_namespace():
                for conf in ("all", "hc0"):
                    lab.sysctl("net.ipv4.conf.%s.rp_filter" % conf, 1)
                ref = reference()
                if held:
                    ref.bind(("0.0.0.0", 68))

                def fifteen(i, req, addr):
                    if i > 0:
                        return []
                    return [(0.3 + 0.04 * k, make_reply(req, file=b"reply-%02d" % k, siaddr=PEER)) for k in range(15)]
                flood = start_flood(1, 25)
                t0 = time.monotonic()
                try:
                    time.sleep(0.3)
                    with netns.FakeServer(fifteen, addr=PEER, netns_path="/run/netns/" + PEER_NS):
                        before = resource.getrusage(resource.RUSAGE_CHILDREN)
                        started = time.monotonic()
                        p = netns.start([PEER])
                        out, err = p.communicate(timeout=40)
                        run_wall = time.monotonic() - started
                        after = resource.getrusage(resource.RUSAGE_CHILDREN)
                finally:
                    frames = netns.stop_flood(flood)
                    wall = time.monotonic() - t0
                got = drained(ref)
                ref.close()
                rate = frames / wall
                marks = printed_marks(out, p.pid)
                cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
                print("\nport %s: %d frames in %.1f s (%.0f a second); %d of 15 replies printed; the run's CPU "
                      "%.2f s in %.1f s" % ("held" if held else "free", frames, wall, rate, len(marks), cpu, run_wall))
                self.assertEqual(p.returncode, 0, out[-2000:] + err)
                self.assertGreater(rate, 200000, "the flood was too slow to test anything")
                self.assertEqual(out.count("Sending to"), 1, out[-2000:])
                self.assertEqual(marks, ["reply-%02d" % k for k in range(15)], out[-3000:])
                # The kernel dropped the flood: its socket got what we counted.
                if held:
                    self.assertEqual(sorted(mark_of(m) for m in got), marks)
                lines = [ln for ln in err.splitlines(True) if "strays from new sources" in ln]
                self.assertEqual(len(lines), 1, err)
                said = UNJUDGED.match(lines[0])
                self.assertIsNotNone(said, lines[0])
                # How many were read before the kernel filter went on is the
                # socket's queue at that moment, a few hundred on a loaded
                # 2-core machine: only that some were is certain.
                self.assertGreater(int(said.group(1)), 0, err)
                # Past its questions the run keeps the flood out in the
                # kernel: it costs a fraction of the run's time, not all.
                self.assertGreater(float(said.group(2)), 0.5, err)
                self.assertLess(cpu, 0.25 * run_wall, err)


if __name__ == "__main__":
    netns.main()
