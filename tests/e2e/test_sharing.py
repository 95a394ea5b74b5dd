"""Port 68 shared with the host's DHCP client, broadcast requests, and two
runs at once, against scripted servers.

The holders here are sockets of this test bound the way the real DHCP
clients bind theirs (test_host_clients.py runs the real ones): a unicast
reply reaches exactly one socket, and it must be the client's.
"""

import os
import signal
import socket
import subprocess
import time
import unittest

import lab
import netns
from netns import CLIENT_ADDR, FakeServer, SERVER_ADDR, make_reply, run, start

OTHER_SERVER = "127.0.0.3"
SO_BINDTODEVICE = 25


def reply_at_once(i, req, addr):
    return [(0, make_reply(req))]


def holder(bind_addr, device=None, connect_to=None, reuse=True):
    """A socket on port 68 as a DHCP client holds it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if reuse:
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


def recvd_from(out):
    return [ln.split()[2] for ln in out.splitlines() if ln.startswith("Recvd from")]


class SharedPort(unittest.TestCase):
    # (holder, how it binds) as measured for each DHCP client after its lease.
    HOLDERS = [
        ("dhclient", dict(bind_addr="0.0.0.0")),
        ("dhcpcd", dict(bind_addr=CLIENT_ADDR)),
        ("systemd-networkd", dict(bind_addr=CLIENT_ADDR, device="lo")),
        ("NetworkManager", dict(bind_addr=CLIENT_ADDR, connect_to=SERVER_ADDR)),
    ]

    def test_reply_arrives_beside_each_kind_of_holder(self):
        shared = "cfgprobe: port 68 is shared with %s: bound to %s, connected to %s\n" % (
            netns.this_process(), CLIENT_ADDR, SERVER_ADDR)
        for kind, how in self.HOLDERS:
            with self.subTest(beside=kind):
                h = holder(**how)
                try:
                    with FakeServer(reply_at_once) as srv:
                        r = run([SERVER_ADDR])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(r.stderr.endswith(shared), r.stderr)
                    self.assertEqual(recvd_from(r.stdout), [SERVER_ADDR])
                    self.assertEqual(srv.requests[0][2], (CLIENT_ADDR, 68))
                    self.assertEqual(heard(h), [])  # the reply went to the client, not the holder
                finally:
                    h.close()

    def test_shared_run_without_answer_names_the_holder(self):
        h = holder("0.0.0.0")
        try:
            with FakeServer() as srv:
                r = run([SERVER_ADDR])
        finally:
            h.close()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(srv.requests), 11)
        self.assertTrue(r.stderr.endswith(
            "no response from %s\ncfgprobe: port 68 was shared with %s, which may have taken the reply\n"
            % (SERVER_ADDR, netns.this_process())), r.stderr)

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
                renewing = holder("0.0.0.0")
                renewing.close()
            finally:
                out, err = p.communicate(timeout=20)
        self.assertEqual(p.returncode, 0, err)
        self.assertNotIn("shared", err)  # the port was free when the run began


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
                self.assertEqual(sorted(recvd_from(r.stdout)), sorted(self.SERVERS.values()))
                self.assertEqual([len(s.requests) for s in servers], [1, 1])
                self.assertEqual(r.stdout.count("Sending to"), 1)

    def test_shared_port_still_hears_every_server(self):
        h = holder("0.0.0.0")
        try:
            with netns.own_name_maps_to(lab.CLIENT_OWN):
                r, _ = self.exchange(["255.255.255.255"])
        finally:
            h.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stderr.endswith("cfgprobe: port 68 is shared with %s: bound to %s\n"
                                          % (netns.this_process(), lab.CLIENT_OWN)), r.stderr)
        self.assertEqual(sorted(recvd_from(r.stdout)), sorted(self.SERVERS.values()))


class TwoRuns(unittest.TestCase):
    WAITING = "cfgprobe: waiting for another run of cfgprobe on this host to end\n"

    def two_runs(self, first_server, second_server):
        def answer(i, req, addr):
            return [(0.2, make_reply(req))]
        with FakeServer(answer) as a, FakeServer(answer, addr=OTHER_SERVER) as b:
            first = start([first_server])
            deadline = time.monotonic() + 10  # the first run holds the port once it has sent
            while time.monotonic() < deadline and not (a.requests or b.requests):
                time.sleep(0.02)
            second = start([second_server])
            out1, err1 = first.communicate(timeout=30)
            out2, err2 = second.communicate(timeout=30)
        return (first, out1, err1), (second, out2, err2), a, b

    def test_runs_at_once_take_only_their_own_replies(self):
        for servers in [(SERVER_ADDR, OTHER_SERVER), (SERVER_ADDR, SERVER_ADDR)]:
            with self.subTest(servers=servers):
                runs = self.two_runs(*servers)
                for (p, out, err), server in zip(runs[:2], servers):
                    self.assertEqual(p.returncode, 0, err)
                    recvd = [ln for ln in out.splitlines() if ln.startswith("Recvd from")]
                    self.assertEqual(len(recvd), 1, out)
                    self.assertIn(" xid:%d " % p.pid, recvd[0])
                    self.assertTrue(recvd[0].startswith("Recvd from %s " % server), recvd[0])
                self.assertNotIn("waiting", runs[0][2])
                self.assertTrue(runs[1][2].endswith(self.WAITING), runs[1][2])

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
        self.assertNotIn("waiting", r.stderr)
        self.assertLess(time.monotonic() - t0, 2.5)

    def test_a_run_that_does_not_end_is_waited_for_within_a_bound(self):
        # Another run's claim on the port, held by this test.
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        claim.bind(b"\0cfgprobe-port-68")
        try:
            with FakeServer() as srv:
                t0 = time.monotonic()
                r = run([SERVER_ADDR])
                elapsed = time.monotonic() - t0
        finally:
            claim.close()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(srv.requests, [])
        self.assertTrue(r.stderr.endswith(
            self.WAITING + "cfgprobe: another run of cfgprobe on this host did not end within 15 s\n"), r.stderr)
        self.assertTrue(14.5 < elapsed < 17, elapsed)
        self.assertNotIn("Sending to", r.stdout)


if __name__ == "__main__":
    netns.main()
