"""Replies however they reach the host, beside a DHCP client that holds
port 68 and alone, broadcast requests, and two runs at once, against
scripted servers.

The holders here are sockets of this test bound the way the real DHCP
clients bind theirs (test_host_clients.py runs the real ones). A run that
finds the port held binds nothing there and hears replies at the link, so
every datagram the kernel gives a holder must still reach the holder.
"""

import contextlib
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

import lab
import netns
from netns import FakeServer, SERVER_ADDR, expected_request, make_reply, run, start

OWN = lab.CLIENT_OWN  # the host name's address in the lab classes
SERVER = lab.SERVER
RELAY = "198.51.100.2"  # a relay agent's address, on the server's side
OTHER = "198.51.100.77"  # a yiaddr the host does not hold
BCAST = "255.255.255.255"
SRV_NETNS = "/run/netns/" + lab.SRV_NS
NOBODY = 65534
SO_BINDTODEVICE = 25
ETH_P_IP = 0x0800
HOLDER_XID = 4242  # a datagram meant for the holder, not for the run
NOTE = "unknown service -- using port"
UNASSEMBLED = "received IP fragments from %s that could not be reassembled"
HELD = "cfgprobe: port 68 is held by %s: sending from it through a raw socket, listening at the link\n"
NEEDS_ROOT = "Sharing port 68 with it needs root (CAP_NET_RAW)\n"
HIDDEN_HOLDER = "another program, usually a DHCP or BOOTP client running on this host"
# An interpreter that nobody may run (this one may live in root's home).
PYTHON = next((p for p in ("/usr/bin/python3", sys.executable) if os.access(p, os.X_OK)
               and os.stat(p).st_mode & 0o001), sys.executable)


def reply_at_once(i, req, addr):
    return [(0, make_reply(req))]


def holder_socket(bind_addr, device=None, connect_to=None):
    """A socket on port 68 as a DHCP client holds it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if device:
        s.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, device.encode())
    s.bind((bind_addr, 68))
    if connect_to:
        s.connect((connect_to, 67))
    s.setblocking(False)
    return s


def heard(sock):
    """The datagrams a holder was sent."""
    got = []
    for _ in range(100):
        try:
            got.append(sock.recv(2048))
        except BlockingIOError:
            return got
    return got


def xid_of(msg):
    return struct.unpack("!I", msg[4:8])[0] if len(msg) >= 8 else None


def recvd(out):
    return [ln for ln in out.splitlines() if ln.startswith("Recvd from")]


def messages(err):
    """Standard error without the port-number notes."""
    return "".join(ln for ln in err.splitlines(True) if NOTE not in ln)


def in_server_ns(family, kind, proto=0):
    with netns._in_netns(SRV_NETNS):
        return socket.socket(family, kind, proto)


def checksum(data):
    return ~netns.ones_sum(data) & 0xffff


def ip_fragments(src, dst, payload, ident, piece=120):
    """A UDP datagram from src:67 to dst:68 as IP fragments of piece bytes
    (a multiple of 8) each."""
    udp = struct.pack("!HHHH", 67, 68, 8 + len(payload), 0) + payload
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 17, len(udp))
    udp = udp[:6] + struct.pack("!H", checksum(pseudo + udp) or 0xffff) + udp[8:]
    frags = []
    for off in range(0, len(udp), piece):
        part = udp[off:off + piece]
        more = 0x2000 if off + piece < len(udp) else 0
        head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(part), ident, more | off // 8, 64, 17, 0,
                           socket.inet_aton(src), socket.inet_aton(dst))
        frags.append(head[:10] + struct.pack("!H", checksum(head)) + head[12:] + part)
    return frags


# Each scene: how the server answers the request (srv, request) and the
# whole datagrams it sends, as (source, destination, message).
def scene_unicast(srv, req):
    reply = make_reply(req, yiaddr=OWN, siaddr=SERVER)
    srv.sock.sendto(reply, (OWN, 68))
    return [(SERVER, OWN, reply)]


def scene_broadcast(srv, req):
    reply = make_reply(req, yiaddr=OWN, siaddr=SERVER)
    srv.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    srv.sock.sendto(reply, (BCAST, 68))
    return [(SERVER, BCAST, reply)]


def scene_relay(srv, req):
    reply = make_reply(req, yiaddr=OWN, siaddr=SERVER)
    with in_server_ns(socket.AF_INET, socket.SOCK_DGRAM) as relay:
        relay.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        relay.bind((RELAY, 67))
        relay.sendto(reply, (OWN, 68))
    return [(RELAY, OWN, reply)]


def scene_yiaddr(srv, req):
    # Sent to OTHER at the broadcast MAC (the server side's neighbour entry),
    # as ISC dhcpd answers: it reaches the link, and the host's IP layer
    # drops it.
    reply = make_reply(req, yiaddr=OTHER, siaddr=SERVER)
    srv.sock.sendto(reply, (OTHER, 68))
    return [(SERVER, OTHER, reply)]


def scene_fragments(srv, req, dst=OWN):
    reply = make_reply(req, yiaddr=dst, siaddr=SERVER)
    with in_server_ns(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as raw:
        for frag in ip_fragments(SERVER, dst, reply, ident=0x5151):
            raw.sendto(frag, (dst, 0))
    return [(SERVER, dst, reply)]


def scene_first_fragment(srv, req, dst=OWN):
    # The first of three fragments only, then the reply whole.
    lost = make_reply(req, yiaddr=dst, siaddr=SERVER)
    with in_server_ns(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as raw:
        raw.sendto(ip_fragments(SERVER, dst, lost, ident=0x5252)[0], (dst, 0))
    time.sleep(0.3)
    return scene_unicast(srv, req)


SCENES = [("unicast", scene_unicast), ("broadcast", scene_broadcast), ("relay", scene_relay),
          ("yiaddr", scene_yiaddr), ("fragments", scene_fragments),
          ("yiaddr fragments", lambda srv, req: scene_fragments(srv, req, dst=OTHER)),
          ("first fragment", scene_first_fragment),
          ("yiaddr first fragment", lambda srv, req: scene_first_fragment(srv, req, dst=OTHER))]


# Each holder: how it binds, and which datagrams (source, destination) the
# kernel gives it.
def dhclient_like():
    sockets = [holder_socket("0.0.0.0"), socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))]
    sockets[1].bind(("vc", ETH_P_IP))
    return sockets


HOLDERS = [
    ("alone", None, None),
    ("dhclient", dhclient_like, lambda src, dst: dst in (OWN, BCAST)),
    ("dhcpcd", lambda: [holder_socket(OWN)], lambda src, dst: dst == OWN),
    ("systemd-networkd", lambda: [holder_socket(OWN, device="vc")], lambda src, dst: dst == OWN),
    ("NetworkManager", lambda: [holder_socket(OWN, connect_to=SERVER)], lambda src, dst: dst == OWN and src == SERVER),
]


def lab_up(stack):
    """The two-namespace lab, the host name on the client's address, a
    relay's address and a neighbour at the broadcast MAC on the server
    side; undone when stack closes."""
    lab.up()
    stack.callback(lambda: (lab.sh("ip", "link", "del", "vc"), lab.sh("ip", "netns", "del", lab.SRV_NS)))
    srv = ["ip", "netns", "exec", lab.SRV_NS]
    lab.sh(*srv, "ip", "addr", "add", RELAY + "/24", "dev", "vs")
    lab.sh(*srv, "ip", "neigh", "replace", OTHER, "lladdr", "ff:ff:ff:ff:ff:ff", "dev", "vs", "nud", "permanent")
    stack.enter_context(netns.own_name_maps_to(OWN))


def lab_server(handler, addr=SERVER):
    return FakeServer(handler, addr=addr, netns_path=SRV_NETNS)


@contextlib.contextmanager
def holder_process(bind_addr, name=b"dhcp-holder", user=None):
    """Another process holding port 68 (bound by root, as the port needs),
    with the given process name, running as user."""
    s = holder_socket(bind_addr)
    code = ("import ctypes, sys, time\n"
            "ctypes.CDLL(None).prctl(15, bytes.fromhex(sys.argv[1]), 0, 0, 0)\n"
            "print('ready', flush=True)\n"
            "sys.stdin.read()\n")
    drop = (lambda: (os.setgid(user), os.setuid(user))) if user is not None else None
    p = subprocess.Popen([PYTHON, "-c", code, name.hex()], pass_fds=[s.fileno()], preexec_fn=drop,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    s.close()
    try:
        if p.stdout.readline() != b"ready\n":
            raise AssertionError("the holder did not start")
        yield p
    finally:
        p.kill()
        p.wait(5)
        p.stdin.close()
        p.stdout.close()


def nobody(program):
    return dict(program=program, preexec_fn=lambda: (os.setgid(NOBODY), os.setuid(NOBODY)))


def capable_copy():
    """A copy of the binary with the package's capability, runnable by nobody."""
    path = netns.binary_for_anyone()
    lab.sh("setcap", "cap_net_bind_service=+ep", path)
    return path


class InLab(unittest.TestCase):
    """The lab for a whole class, and a copy of the binary with the
    package's capability (cls.program)."""

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        lab_up(cls.stack)
        cls.program = capable_copy()

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def scene(self, answer, make_holder):
        """One run whose first request the server answers as answer does,
        beside a holder made by make_holder (or none)."""
        sent = []

        def first_only(i, req, addr):
            if i == 0:
                sent.extend(answer(srv, req))
            return []
        sockets = make_holder() if make_holder else []
        try:
            with lab_server(first_only) as srv:
                t0 = time.monotonic()
                p = start([SERVER])
                out, err = p.communicate(timeout=30)
                elapsed = time.monotonic() - t0
            got = heard(sockets[0]) if sockets else []
        finally:
            for s in sockets:
                s.close()
        return p, out, err, srv, sent, got, elapsed


class Scenes(InLab):
    """Every scene beside every kind of holder, and alone."""

    def test_each_reply_is_heard_once_and_counted_and_the_holder_keeps_its_own(self):
        table = []
        for holder, make_holder, gets in HOLDERS:
            for what, answer in SCENES:
                with self.subTest(holder=holder, scene=what):
                    p, out, err, srv, sent, got, elapsed = self.scene(answer, make_holder)
                    lines = recvd(out)
                    table.append("%-16s %-21s status %d, %d printed, %d lost-fragment lines, %d to the holder, %.1f s"
                                 % (holder, what, p.returncode, len(lines), out.count(UNASSEMBLED % SERVER), len(got),
                                    elapsed))
                    self.assertEqual(p.returncode, 0, out + err)
                    if make_holder:
                        want = [m for src, dst, m in sent if gets(src, dst)]
                        self.assertEqual(len(got), len(want), "what the holder was sent")
                        self.assertEqual(got, want)
                    self.assertEqual(out.count("Sending to"), 1, out)  # counted at the first try
                    self.assertEqual(srv.requests[0][1], expected_request(p.pid, ciaddr=OWN))
                    self.assertEqual(srv.requests[0][2], (OWN, 68))
                    self.assertEqual(len(lines), 1, out)
                    self.assertTrue(lines[0].startswith("Recvd from %s (reply) htype:0 hlen:0 xid:%d " % (
                        sent[0][0], p.pid)), lines[0])
                    self.assertEqual(out.count(UNASSEMBLED % SERVER), 1 if "first fragment" in what else 0, out)
                    self.assertEqual(messages(err), HELD % netns.this_process() if make_holder else "")
                    if holder == "alone" and what == "unicast":
                        # Free port, unicast: every byte as before the link listened.
                        self.assertEqual(out, "cfgprobe: version 2.4.3\nSending to %s (request) htype:0 hlen:0 "
                                         "xid:%d C:%s vend-rfc1395\nRecvd from %s (reply) htype:0 hlen:0 xid:%d "
                                         "C:%s Y:%s S:%s vend-rfc1395\n" % (SERVER, p.pid, OWN, SERVER, p.pid, OWN,
                                                                            OWN, SERVER))
        sys.stderr.write("\n" + "\n".join(table) + "\n")

    def test_a_holder_named_with_control_bytes_is_named_escaped(self):
        with holder_process(OWN, name=b"\x1b]0;x\x07\x1b[2J\xe9") as h, lab_server(reply_at_once):
            r = run([SERVER], errors="surrogateescape")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(messages(r.stderr), HELD % ("^[]0;x^G^[[2JM-i (pid %d)" % h.pid))
        self.assertNotIn("\x1b", r.stdout + r.stderr)

    def test_the_request_leaves_by_the_route_to_the_server(self):
        # The host name on another interface: ciaddr is its address, and
        # the request still leaves by vc, towards the server.
        lab.sh("ip", "link", "add", "dm0", "type", "veth", "peer", "name", "dm1")
        self.addCleanup(lab.sh, "ip", "link", "del", "dm0")
        lab.sh("ip", "addr", "add", "10.77.0.1/24", "dev", "dm0")
        lab.sh("ip", "link", "set", "dm0", "up")
        lab.sh("ip", "link", "set", "dm1", "up")
        lab.sh("ip", "netns", "exec", lab.SRV_NS, "ip", "route", "add", "10.77.0.0/24", "via", OWN)

        def to_ciaddr(i, req, addr):
            srv.sock.sendto(make_reply(req, yiaddr="10.77.0.1", siaddr=SERVER), (socket.inet_ntoa(req[12:16]), 68))
            return []
        for holder, make_holder, _ in HOLDERS[:2]:
            with self.subTest(holder=holder), netns.own_name_maps_to("10.77.0.1"):
                sockets = make_holder() if make_holder else []
                try:
                    with lab_server(to_ciaddr) as srv:
                        r = start([SERVER])
                        out, err = r.communicate(timeout=30)
                    got = heard(sockets[0]) if sockets else []
                finally:
                    for s in sockets:
                        s.close()
                self.assertEqual(r.returncode, 0, out + err)
                self.assertEqual(srv.requests[0][1], expected_request(r.pid, ciaddr="10.77.0.1"))
                self.assertEqual(len(recvd(out)), 1, out)
                self.assertEqual(len(got), 1 if make_holder else 0)

    def test_a_request_that_cannot_leave_fails_at_once_as_on_a_free_port(self):
        lab.sh("ip", "route", "add", "unreachable", "10.20.0.0/16")
        lab.sh("ip", "route", "add", "prohibit", "10.30.0.0/16")
        self.addCleanup(lab.sh, "ip", "route", "del", "prohibit", "10.30.0.0/16")
        self.addCleanup(lab.sh, "ip", "route", "del", "unreachable", "10.20.0.0/16")
        cases = [("10.9.8.7", "Network is unreachable"), ("10.20.0.1", "No route to host"),
                 ("10.30.0.1", "Permission denied")]  # prohibit: not a broadcast address
        for server, why in cases:
            for holder, make_holder, _ in HOLDERS[:3]:
                with self.subTest(server=server, holder=holder):
                    sockets = make_holder() if make_holder else []
                    try:
                        t0 = time.monotonic()
                        r = run([server])
                        elapsed = time.monotonic() - t0
                    finally:
                        for s in sockets:
                            s.close()
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stdout.count("Sending to %s (request)" % server), 1, r.stdout)
                    self.assertEqual(messages(r.stderr), (HELD % netns.this_process() if make_holder else "")
                                     + "sendto server: %s\n" % why)
                    self.assertLess(elapsed, 2)


class Unprivileged(InLab):
    """A copy of the binary with the package's capability only, run by nobody."""

    def test_held_port_is_refused_naming_the_holder(self):
        cases = [(NOBODY, "dhcp-holder (pid %d)"), (None, HIDDEN_HOLDER)]  # root's descriptors are not nobody's
        for user, named in cases:
            with self.subTest(holder_user=user), holder_process("0.0.0.0", user=user) as h, \
                    lab_server(reply_at_once) as srv:
                r = run([SERVER], **nobody(self.program))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "cfgprobe: version 2.4.3\n")
                self.assertEqual(messages(r.stderr), "bind BOOTPC port: Address already in use\nPort 68 is held by %s\n"
                                 % (named % h.pid if "%" in named else named) + NEEDS_ROOT)
                self.assertEqual(srv.requests, [])

    def test_free_port_works_and_takes_nothing_meant_for_another(self):
        # The server broadcasts the reply, sends the holder (which binds
        # beside the run, as dhcpcd does at its lease) a datagram of its
        # own, and a copy of the reply to another yiaddr that only the link
        # carries: the run sees the broadcast alone.
        beside = []

        def answer(i, req, addr):
            if i == 0:
                beside.append(holder_socket(OWN))
                srv.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
                srv.sock.sendto(make_reply(req, yiaddr=OWN, siaddr=SERVER), (BCAST, 68))
                srv.sock.sendto(make_reply(req, yiaddr=OWN, siaddr=SERVER, xid=HOLDER_XID), (OWN, 68))
                srv.sock.sendto(make_reply(req, yiaddr=OTHER, siaddr=SERVER), (OTHER, 68))
            return []
        with lab_server(answer) as srv:
            r = run([SERVER], **nobody(self.program))
        try:
            got = heard(beside[0]) if beside else []
        finally:
            for s in beside:
                s.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(messages(r.stderr), "")
        lines = recvd(r.stdout)
        self.assertEqual(len(lines), 1, r.stdout)
        self.assertIn(" Y:%s " % OWN, lines[0])
        self.assertEqual([xid_of(m) for m in got], [HOLDER_XID])


class Broadcast(unittest.TestCase):
    """Two servers and the client on one bridge; the bridge has a namespace
    of its own, each server one, and the client is this namespace."""

    SERVERS = {"cfgprobe-bc-a": "198.51.100.1", "cfgprobe-bc-b": "198.51.100.2"}
    BRIDGE_NS = "cfgprobe-bc-br"

    @classmethod
    def setUpClass(cls):
        lab.private_netns_dir()
        for ns in [cls.BRIDGE_NS] + list(cls.SERVERS):
            lab.sh("ip", "netns", "add", ns)
        br = ["ip", "netns", "exec", cls.BRIDGE_NS]
        lab.sh(*br, "ip", "link", "add", "name", "cfgbr", "type", "bridge")
        lab.sh(*br, "ip", "link", "set", "cfgbr", "up")
        ports = [("bc0", None, lab.CLIENT_OWN)] + [("bs%d" % i, ns, a) for i, (ns, a) in enumerate(cls.SERVERS.items())]
        for name, ns, addr in ports:
            lab.sh(*br, "ip", "link", "add", name + "p", "type", "veth", "peer", "name", name, "netns",
                   ns or str(os.getpid()))
            lab.sh(*br, "ip", "link", "set", name + "p", "master", "cfgbr", "up")
            where = ["ip", "netns", "exec", ns] if ns else []
            if ns:
                lab.sh(*where, "ip", "link", "set", "lo", "up")
            lab.sh(*where, "ip", "addr", "add", addr + "/24", "dev", name)
            lab.sh(*where, "ip", "link", "set", name, "up")
        # A host's default route: the limited broadcast leaves by it.
        lab.sh("ip", "route", "add", "default", "dev", "bc0")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "state UP" not in lab.sh("ip", "-o", "link", "show", "bc0").stdout:
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        lab.sh("ip", "route", "del", "default", "dev", "bc0")
        lab.sh("ip", "link", "del", "bc0")
        for ns in list(cls.SERVERS) + [cls.BRIDGE_NS]:
            lab.sh("ip", "netns", "del", ns)

    def exchange(self, args):
        servers = [FakeServer(lambda i, req, addr, a=a: [(0, make_reply(req, siaddr=a))], addr="0.0.0.0",
                              netns_path="/run/netns/" + ns) for ns, a in self.SERVERS.items()]
        for s in servers:
            s.__enter__()
        try:
            r = run(args)
        finally:
            for s in servers:
                s.__exit__(None, None, None)
        return r, servers

    def test_every_server_on_the_link_answers(self):
        cases = [
            # (own name maps to, server, ciaddr)
            (lab.CLIENT_OWN, "255.255.255.255", lab.CLIENT_OWN),
            (lab.CLIENT_OWN, "198.51.100.255", lab.CLIENT_OWN),
            ("127.0.1.1", "255.255.255.255", lab.CLIENT_OWN),  # the route the broadcast leaves by
        ]
        for own, server, ciaddr in cases:
            with self.subTest(own=own, server=server), netns.own_name_maps_to(own):
                r, servers = self.exchange([server])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("Sending to %s (request) htype:0 hlen:0 xid:" % server, r.stdout)
                self.assertIn(" C:%s vend-rfc1395\n" % ciaddr, r.stdout)
                self.assertEqual(sorted(ln.split()[2] for ln in recvd(r.stdout)), sorted(self.SERVERS.values()))
                self.assertEqual([len(s.requests) for s in servers], [1, 1])
                self.assertEqual(r.stdout.count("Sending to"), 1)

    def test_held_port_still_hears_every_server(self):
        h = holder_socket("0.0.0.0")
        try:
            with netns.own_name_maps_to(lab.CLIENT_OWN):
                r, _ = self.exchange(["255.255.255.255"])
        finally:
            h.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(messages(r.stderr), HELD % netns.this_process())
        self.assertEqual(sorted(ln.split()[2] for ln in recvd(r.stdout)), sorted(self.SERVERS.values()))


class TwoRuns(unittest.TestCase):
    """Runs at once, on loopback: the first finds the port free, the
    second finds it held by the first."""

    OTHER_SERVER = "127.0.0.3"

    def two_runs(self, first_server, second_server):
        def answer(i, req, addr):
            return [(0.2, make_reply(req))]
        with FakeServer(answer) as a, FakeServer(answer, addr=self.OTHER_SERVER) as b:
            t0 = time.monotonic()
            first = start([first_server])
            deadline = time.monotonic() + 10  # the first run holds the port once it has sent
            while time.monotonic() < deadline and not (a.requests or b.requests):
                time.sleep(0.02)
            second = start([second_server])
            out1, err1 = first.communicate(timeout=30)
            out2, err2 = second.communicate(timeout=30)
            elapsed = time.monotonic() - t0
        return [(first, out1, err1), (second, out2, err2)], elapsed

    def test_runs_at_once_each_count_their_own_reply_and_neither_waits(self):
        for servers in [(SERVER_ADDR, self.OTHER_SERVER), (SERVER_ADDR, SERVER_ADDR)]:
            with self.subTest(servers=servers):
                runs, elapsed = self.two_runs(*servers)
                for (p, out, err), server in zip(runs, servers):
                    self.assertEqual(p.returncode, 0, err)
                    own = [ln for ln in recvd(out) if " xid:%d " % p.pid in ln]
                    self.assertEqual(len(own), 1, out)  # printed once, whichever way it came
                    self.assertTrue(own[0].startswith("Recvd from %s (reply)" % server), own[0])
                    self.assertEqual(out.count("Sending to"), 1, out)  # the other's reply did not count
                    self.assertNotIn("waiting", err)
                self.assertEqual(messages(runs[0][2]), "")
                self.assertRegex(messages(runs[1][2]), r"^cfgprobe: port 68 is held by .*\(pid %d\)" % runs[0][0].pid)
                self.assertLess(elapsed, 3.5)

    def test_killed_run_leaves_nothing_that_stops_the_next(self):
        with FakeServer() as silent:
            p = start([SERVER_ADDR])
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not silent.requests:
                time.sleep(0.02)
            p.send_signal(signal.SIGKILL)
            p.communicate(timeout=10)
        with FakeServer(reply_at_once):
            t0 = time.monotonic()
            r = run([SERVER_ADDR])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(messages(r.stderr), "")
        self.assertLess(time.monotonic() - t0, 2.5)

    def test_names_an_unprivileged_user_holds_do_not_delay_a_run(self):
        # The abstract names a run once took turns by, held by nobody.
        code = ("import socket, sys\n"
                "held = []\n"
                "for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM, socket.SOCK_SEQPACKET):\n"
                "    s = socket.socket(socket.AF_UNIX, kind)\n"
                "    s.bind(b'\\0cfgprobe-port-68')\n"
                "    held.append(s)\n"
                "print('ready', flush=True)\n"
                "sys.stdin.read()\n")
        h = subprocess.Popen([PYTHON, "-c", code], preexec_fn=lambda: (os.setgid(NOBODY), os.setuid(NOBODY)),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(h.stdout.readline(), b"ready\n")
            with FakeServer(reply_at_once):
                t0 = time.monotonic()
                r = run([SERVER_ADDR])
                elapsed = time.monotonic() - t0
        finally:
            h.kill()
            h.wait(5)
            h.stdin.close()
            h.stdout.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(messages(r.stderr), "")
        self.assertLess(elapsed, 2.5)

    def test_a_dhcp_client_can_bind_beside_a_run(self):
        # udhcpc binds port 68 with SO_REUSEADDR at each renewal and exits
        # when it cannot.
        with FakeServer(lambda i, req, addr: [(1.5, make_reply(req))]):
            p = start([SERVER_ADDR])
            try:
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline and ":68 " not in subprocess.run(
                        ["ss", "-uan"], capture_output=True, text=True).stdout:
                    time.sleep(0.05)
                renewing = holder_socket("0.0.0.0")
                renewing.close()
            finally:
                out, err = p.communicate(timeout=20)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(messages(err), "")  # the port was free when the run began


if __name__ == "__main__":
    netns.main()
