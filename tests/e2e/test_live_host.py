"""A root run on a host that changes while it runs, and on a host with many
addresses and devices, with the kernel as the reference.

Each scene makes a fresh client namespace and a peer namespace joined by
two veth links, and runs the client in the first against a scripted server
in the second. A UDP socket of the test on 0.0.0.0:68 in the client's
namespace records what the kernel delivers: bound before the run (the port
held) or just after the run took the free port (the newest socket there,
given what is sent to the host). Between the datagrams of a scene the
host's state changes (a route back to the source, a rule, rp_filter, an
address, a link, a group another program joins); the run must print
exactly what that socket got, each once, and count its reply.
"""

import contextlib
import os
import re
import socket
import struct
import subprocess
import time
import unittest

import lab
import netns
from netns import FakeServer, make_reply

CLIENT_NS = "cfgprobe-live-client"
PEER_NS = "cfgprobe-live-peer"
OWN = "198.51.100.20"  # on c0; the peer's p0 is SERVER
SERVER = "198.51.100.1"
OWN1 = "203.0.113.20"  # on c1; the peer's p1 is PEER1
PEER1 = "203.0.113.1"
C1_BCAST = "203.0.113.255"
SPOOFED = "10.99.0.1"  # a source the client has no route back to
ADDED = "198.51.100.60"  # an address the client gets during a run
GROUP = "239.1.2.3"
YIADDR = "198.51.100.77"  # not the host's: ISC dhcpd's reply goes there
STRAY_XID = 0x5eed
ETH_P_IP = 0x0800
MARK = re.compile(rb"step-\d")
PRINTED = re.compile(r'^Recvd from \S+ .*file:"(step-\d)"', re.M)


def sh(*cmd):
    return lab.sh(*cmd)


def client(*cmd):
    return sh("ip", "netns", "exec", CLIENT_NS, *cmd)


def client_sysctl(name, value):
    client("sh", "-c", "echo %s > /proc/sys/%s" % (value, name.replace(".", "/")))


def mac_of(dev):
    return netns.mac_of(dev, CLIENT_NS)


def csum(data):
    return ~netns.ones_sum(data) & 0xffff


def frame(dst_mac, src, dst, payload):
    """An Ethernet frame with a UDP datagram from src:67 to dst:68."""
    ulen = 8 + len(payload)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 17, ulen)
    udp = struct.pack("!HHHH", 67, 68, ulen, 0) + payload
    udp = udp[:6] + struct.pack("!H", csum(pseudo + udp) or 0xffff) + udp[8:]
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + ulen, 0x4c00, 0, 64, 17, 0, socket.inet_aton(src),
                               socket.inet_aton(dst)))
    struct.pack_into("!H", ip, 10, csum(bytes(ip)))
    return dst_mac + b"\x02\x00\x00\x00\x00\x01" + struct.pack("!H", ETH_P_IP) + bytes(ip) + udp


@contextlib.contextmanager
def live_host(extra=()):
    """The two namespaces, fresh, and the commands of extra run in the
    client's before the scene; all gone when the block ends."""
    lab.private_netns_dir()
    sh("ip", "netns", "add", CLIENT_NS)
    try:
        sh("ip", "netns", "add", PEER_NS)
        try:
            for c, p, own, peer in (("c0", "p0", OWN, SERVER), ("c1", "p1", OWN1, PEER1)):
                sh("ip", "-n", CLIENT_NS, "link", "add", c, "type", "veth", "peer", "name", p, "netns", PEER_NS)
                sh("ip", "-n", CLIENT_NS, "addr", "add", own + "/24", "dev", c)
                sh("ip", "-n", PEER_NS, "addr", "add", peer + "/24", "dev", p)
                sh("ip", "-n", CLIENT_NS, "link", "set", c, "up")
                sh("ip", "-n", PEER_NS, "link", "set", p, "up")
            sh("ip", "-n", CLIENT_NS, "link", "set", "lo", "up")
            sh("ip", "-n", PEER_NS, "link", "set", "lo", "up")
            for command in extra:
                client("sh", "-c", command)
            yield
        finally:
            sh("ip", "netns", "del", PEER_NS)
    finally:
        sh("ip", "netns", "del", CLIENT_NS)


def reference_socket():
    """A socket on 0.0.0.0:68 in the client's namespace, as a DHCP client
    binds it: what it gets is what the kernel delivers."""
    with netns._in_netns("/run/netns/" + CLIENT_NS):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 68))
    s.setblocking(False)
    return s


def port_taken():
    return ":0044 " in client("cat", "/proc/net/udp").stdout


def run_scene(steps, held, reply_to=OWN):
    """One run through steps, each (change or None, how the peer sends its
    datagram); then a reply to the run at reply_to. What the run printed of
    the steps, what the reference socket got, and the run's result."""
    links = {}
    for dev in ("p0", "p1"):
        with netns._in_netns("/run/netns/" + PEER_NS):
            links[dev] = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        links[dev].bind((dev, 0))
    refs = [reference_socket()] if held else []
    with contextlib.ExitStack() as stack:
        for s in links.values():
            stack.enter_context(s)
        stack.callback(lambda: [r.close() for r in refs])
        srv = stack.enter_context(FakeServer(addr=SERVER, netns_path="/run/netns/" + PEER_NS))
        p = subprocess.Popen(["ip", "netns", "exec", CLIENT_NS, netns.binary(), SERVER], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 5
            while not srv.requests and time.monotonic() < deadline:
                time.sleep(0.02)
            if not refs:
                while not port_taken() and time.monotonic() < deadline:
                    time.sleep(0.02)
                refs.append(reference_socket())
            time.sleep(0.3)  # the run's view read, its filter on
            req = srv.requests[0][1]
            for i, (change, send) in enumerate(steps):
                if change:
                    change()
                    time.sleep(0.2)
                dev, data = send(make_reply(req, yiaddr=OWN, siaddr=SERVER, xid=STRAY_XID, file=b"step-%d" % i))
                links[dev].send(data)
                time.sleep(0.3)
            links["p0"].send(frame(mac_of("c0"), SERVER, reply_to, make_reply(req, yiaddr=reply_to, siaddr=SERVER)))
            stdout, stderr = p.communicate(timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        got = []
        for _ in range(100):
            try:
                m = MARK.search(refs[0].recv(2048))
            except BlockingIOError:
                break
            if m:
                got.append(m.group().decode())
    return PRINTED.findall(stdout), got, p, stdout, stderr


def via(dev, dst_mac_of, src, dst):
    """A step's datagram, sent by the peer on its end of the client's dev."""
    return lambda payload: ("p" + dev[1:], frame(dst_mac_of(), src, dst, payload))


def to_own(src=SPOOFED):
    return via("c0", lambda: mac_of("c0"), src, OWN)


def client_ip(*args):
    return lambda: sh("ip", "-n", CLIENT_NS, *args)


def rp_filter(value):
    return lambda: (client_sysctl("net.ipv4.conf.all.rp_filter", value),
                    client_sysctl("net.ipv4.conf.c0.rp_filter", value))


class Membership:
    """A group joined on c0 by a socket of another program (this test)."""

    def __init__(self):
        self.sock = None

    def join(self):
        with netns._in_netns("/run/netns/" + CLIENT_NS):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(OWN))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)

    def leave(self):
        mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(OWN))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_DROP_MEMBERSHIP, mreq)
        self.sock.close()


def multicast_mac():
    g = socket.inet_aton(GROUP)
    return bytes([0x01, 0x00, 0x5e, g[1] & 0x7f, g[2], g[3]])


RP_STRICT = ["echo 1 > /proc/sys/net/ipv4/conf/all/rp_filter", "echo 1 > /proc/sys/net/ipv4/conf/c0/rp_filter"]
RP_OFF = ["echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter", "echo 0 > /proc/sys/net/ipv4/conf/c0/rp_filter"]
ROUTE_BACK = ("10.99.0.0/24", "via", SERVER, "dev", "c0")


def scenes():
    """Each: its name, what the client's namespace holds before the run,
    its steps, and which of them the kernel delivers."""
    group = Membership()
    to_c1 = via("c0", lambda: mac_of("c0"), SERVER, C1_BCAST)
    return [
        ("a route back added and removed in the main table", RP_STRICT,
         [(None, to_own()), (client_ip("route", "add", *ROUTE_BACK), to_own()),
          (client_ip("route", "del", *ROUTE_BACK), to_own())], ["step-1"]),
        ("a route back in another table, then its rule removed",
         RP_STRICT + ["ip rule add to 10.99.0.0/24 lookup 100"],
         [(None, to_own()), (client_ip("route", "add", *ROUTE_BACK, "table", "100"), to_own()),
          (client_ip("rule", "del", "to", "10.99.0.0/24", "lookup", "100"), to_own())], ["step-1"]),
        ("rp_filter 1 to 0 and back", RP_STRICT,
         [(None, to_own()), (rp_filter(0), to_own()), (rp_filter(1), to_own())], ["step-1"]),
        ("rp_filter 0 to 1 and back", RP_OFF,
         [(None, to_own()), (rp_filter(1), to_own()), (rp_filter(0), to_own())], ["step-0", "step-2"]),
        ("an address added and removed", RP_OFF,
         [(None, via("c0", lambda: mac_of("c0"), SERVER, ADDED)),
          (client_ip("addr", "add", ADDED + "/24", "dev", "c0"), via("c0", lambda: mac_of("c0"), SERVER, ADDED)),
          (client_ip("addr", "del", ADDED + "/24", "dev", "c0"), via("c0", lambda: mac_of("c0"), SERVER, ADDED))],
         ["step-1"]),
        # To c1's subnet broadcast, in by c0: the host takes it while c1 is
        # up (its broadcast route is there), not while it is down.
        ("the other link down and up", RP_OFF,
         [(None, to_c1), (client_ip("link", "set", "c1", "down"), to_c1),
          (client_ip("link", "set", "c1", "up"), to_c1)], ["step-0", "step-2"]),
        ("a group joined and left by another program", RP_OFF,
         [(None, via("c0", multicast_mac, SERVER, GROUP)), (group.join, via("c0", multicast_mac, SERVER, GROUP)),
          (group.leave, via("c0", multicast_mac, SERVER, GROUP))], ["step-1"]),
    ]


def many(kind, count=600):
    """Commands that give the client count addresses (each a /24 with its
    broadcast: two local routes) or count devices (veth pairs: this
    kernel may have no dummy devices)."""
    if kind == "addresses":
        lines = ["addr add 10.%d.%d.1/24 dev c0" % (128 + i // 200, i % 200) for i in range(count)]
    else:
        lines = ["link add cfd%d type veth peer name cfe%d" % (i, i) for i in range(count // 2)]
    return ["printf '%s\\n' | ip -batch -" % "\\n".join(lines)]


def optmem_per_netns():
    """Whether optmem_max is a namespace's own (Linux 6.9 on): written in
    one that is not, it would be the machine's."""
    release = tuple(int(x) for x in re.findall(r"\d+", os.uname().release)[:2])
    return release >= (6, 9)


class LiveHost(unittest.TestCase):
    def setUp(self):
        lab.private_netns_dir()

    def check(self, printed, got, p, out, err, want_got=None):
        self.assertEqual(p.returncode, 0, out + err)
        self.assertNotIn("packet socket", err)
        self.assertEqual(out.count("Recvd from"), len(printed) + 1, out)  # and the reply, counted
        if want_got is not None:
            self.assertEqual(got, want_got, "what the kernel delivered")
        self.assertEqual(printed, got, out)

    def test_changes_during_a_run_are_followed(self):
        for name, before, steps, delivered in scenes():
            for held in (False, True):
                with self.subTest(scene=name, held=held), live_host(before):
                    printed, got, p, out, err = run_scene(steps, held)
                    self.check(printed, got, p, out, err, delivered)

    def test_many_addresses_and_devices(self):
        # The reply to yiaddr at our MAC (not the host's, so the kernel
        # drops it) is heard as root however many addresses and devices the
        # host has; and a datagram to the 300th address is taken as the
        # kernel takes it.
        step = [(None, via("c0", lambda: mac_of("c0"), SERVER, "10.129.99.1"))]  # the 300th
        for what, before in (("600 addresses", many("addresses")), ("600 devices", many("devices")),
                             # Fewer than would outgrow any table of ours; the
                             # filter for them outgrows this optmem_max.
                             ("300 addresses, optmem_max 20480",
                              many("addresses", 300) + ["echo 20480 > /proc/sys/net/core/optmem_max"])):
            for held in (False, True):
                with self.subTest(host=what, held=held):
                    if "optmem" in what and not optmem_per_netns():
                        self.skipTest("optmem_max is the machine's on this kernel, not the namespace's")
                    with live_host(before):
                        printed, got, p, out, err = run_scene(step, held, reply_to=YIADDR)
                    self.check(printed, got, p, out, err, ["step-0"] if "addresses" in what else [])
                    self.assertIn("Y:%s" % YIADDR, out)


if __name__ == "__main__":
    netns.main()
