"""A hostile server: thousands of random and crafted datagrams, in bursts
faster than the client's one-second wait, and at the link, frames whose IP
and UDP headers lie. The client must not crash, must print nothing raw
(each line stays one printable line), must end within the bound that reply
matching gives, and with the status it gives."""

import random
import socket
import struct
import subprocess
import threading
import time
import unittest

import netns
from netns import COOKIE, FakeServer, SERVER_ADDR, expected_request, make_reply, start

PREFIXES = ("cfgprobe: version ", "Sending to ", "Recvd from ", "received short packet",
            "received IP fragments from ")


def crafted(req, rng):
    """One datagram from a list of nasty shapes, never a genuine reply."""
    xid = struct.unpack("!I", req[4:8])[0]
    kind = rng.randrange(12)
    if kind == 0:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 1501)))
    if kind == 1:
        return b"\xff" * rng.choice([1, 299, 300, 301, 548, 1024, 1500])
    if kind == 2:
        return b"\x00" * rng.choice([0, 1, 299, 300, 1024, 1500])
    if kind == 3:  # terminal escapes in sname and file, wrong xid
        return make_reply(req, xid=xid ^ 1, sname=b"\x1b]0;pwn\x07\x1b[2J\r\n" * 3, file=b"\x9b\x1b[31m\n" * 10)
    if kind == 4:  # our xid but not a reply
        return make_reply(req, op=rng.choice([0, 1, 3, 255]))
    if kind == 5:  # options that overrun, huge lengths
        vend = COOKIE + bytes([12, 255]) + b"\x1b[5m" * 10
        return make_reply(req, xid=xid + 1, vend=vend, length=rng.choice([300, 400, 1024]))
    if kind == 6:  # a tag in the very last byte of an extended area
        return make_reply(req, xid=0, vend=COOKIE + bytes([1, 4, 255, 255, 255, 0]) + bytes(781) + b"\x0c")
    if kind == 7:  # hlen 255 dumping into sname and file
        msg = bytearray(make_reply(req, xid=xid ^ 0x80000000))
        msg[2] = 255
        return bytes(msg)
    if kind == 8:  # random options behind a valid cookie
        vend = COOKIE + bytes(rng.randrange(256) for _ in range(rng.randrange(0, 789)))
        return make_reply(req, xid=rng.randrange(1 << 32) | 1 if xid == 0 else xid ^ 2, vend=vend)
    if kind == 9:  # ORB and raw areas of odd lengths
        vend = rng.choice([b"ORB\0", b"\x01\x02\x03\x04"]) + bytes(rng.randrange(256) for _ in range(60))
        return make_reply(req, xid=xid ^ 4, vend=vend, length=rng.choice([300, 301, 777]))
    if kind == 10:  # text options full of control bytes
        vend = COOKIE + b"".join(bytes([t, 20]) + bytes(range(20)) for t in (12, 14, 15, 17, 18, 40))
        return make_reply(req, xid=xid ^ 8, vend=vend)
    return make_reply(req, length=rng.randrange(1, 300))  # short: never counted


class Hostile(unittest.TestCase):
    def check_output(self, out):
        self.assertNotIn("\r", out)
        for ch in out:
            self.assertTrue(ch == "\n" or 0x20 <= ord(ch) < 0x7f, "raw byte %r in output" % ch)
        for line in out.splitlines():
            self.assertTrue(line.startswith(PREFIXES), line[:80])

    def flood(self, answer_at=None, per_request=300, seed=1):
        rng = random.Random(seed)

        def handler(i, req, addr):
            burst = [(0, crafted(req, rng)) for _ in range(per_request)]
            # The genuine reply goes first, so that a receive buffer overrun
            # by the burst cannot drop it; the strays after it must not keep
            # the run alive.
            if answer_at is not None and i == answer_at:
                burst.insert(0, (0, make_reply(req)))
            return burst
        with FakeServer(handler) as srv:
            t0 = time.monotonic()
            p = start([SERVER_ADDR])
            out, err = p.communicate(timeout=40)
            elapsed = time.monotonic() - t0
        self.assertGreaterEqual(p.returncode, 0, "killed by signal %d" % -p.returncode)
        self.assertNotIn("runtime error", err)
        self.assertNotIn("AddressSanitizer", err)
        self.check_output(out)
        # Every re-send is the request itself, whatever the strays held.
        self.assertEqual([r[1] for r in srv.requests],
                         [expected_request(p.pid, secs=s) for s in range(len(srv.requests))])
        return p, out, err, srv, elapsed

    def test_flood_without_a_reply_ends_in_no_response(self):
        p, out, err, srv, elapsed = self.flood()
        self.assertEqual(p.returncode, 1)
        self.assertTrue(err.endswith("no response from %s\n" % SERVER_ADDR), err[-200:])
        self.assertEqual(len(srv.requests), 11)
        self.assertTrue(10.5 < elapsed < 14, elapsed)
        self.assertGreater(out.count("Recvd from"), 1000)

    def test_flood_with_one_genuine_reply_ends_in_success(self):
        p, out, err, srv, elapsed = self.flood(answer_at=2, seed=2)
        self.assertEqual(p.returncode, 0, err[-300:])
        self.assertEqual(len(srv.requests), 3)
        self.assertTrue(2.5 < elapsed < 5, elapsed)


checksum = netns.ones_sum


def ip_packet(data, src, dst, ident=1, frag=0, proto=17, ihl=5, total=None, options=b""):
    """An IPv4 packet; total and ihl may lie, the header checksum is right
    over the bytes the header claims."""
    hdr = bytearray(struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total if total is not None else
                                20 + len(options) + len(data), ident, frag, 64, proto, 0,
                                socket.inet_aton(src), socket.inet_aton(dst)) + options)
    claimed = min(len(hdr), ihl * 4) & ~1
    struct.pack_into("!H", hdr, 10, ~checksum(bytes(hdr[:claimed])) & 0xffff)
    return bytes(hdr) + data


def udp_datagram(payload, src, dst, sport=67, dport=68, length=None, good_sum=True):
    length = 8 + len(payload) if length is None else length
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 17, 8 + len(payload))
    sum_ = ~checksum(pseudo + struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload) & 0xffff
    return struct.pack("!HHHH", sport, dport, length, (sum_ or 0xffff) ^ (0 if good_sum else 0x5a5a)) + payload


class HostileFrames(unittest.TestCase):
    """Frames put on the client's link by a peer: the client reads them
    through its packet socket, both where it holds port 68 (replies to
    another address) and beside a holder (all of them)."""

    CLIENT = "198.51.100.50"
    SERVER = "198.51.100.1"
    OTHER = "198.51.100.77"  # a yiaddr: an address the host does not hold

    def setUp(self):
        sh = lambda *a: subprocess.run(a, check=True, capture_output=True)
        sh("ip", "link", "add", "hv0", "type", "veth", "peer", "name", "hv1")
        self.addCleanup(sh, "ip", "link", "del", "hv0")
        sh("ip", "addr", "add", self.CLIENT + "/24", "dev", "hv0")
        sh("ip", "link", "set", "hv0", "up")
        sh("ip", "link", "set", "hv1", "up")
        shown = subprocess.run(["ip", "-o", "link", "show", "hv1"], check=True, capture_output=True, text=True)
        self.peer_mac = bytes.fromhex(shown.stdout.split("link/ether ")[1].split()[0].replace(":", ""))
        sh("ip", "neigh", "replace", self.SERVER, "lladdr", self.peer_mac.hex(":"), "dev", "hv0")
        self.link = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
        self.link.bind(("hv1", 0))
        self.link.settimeout(0.2)
        self.addCleanup(self.link.close)

    def put(self, packet):
        self.link.send(b"\xff" * 6 + self.peer_mac + b"\x08\x00" + packet)

    def hostile(self, rng, xid, req):
        """One IP packet whose headers lie, or a reply that is not ours."""
        src, dst = self.SERVER, rng.choice([self.CLIENT, self.OTHER, "255.255.255.255"])
        reply = make_reply(req, xid=xid ^ rng.choice([1, 0x100, 0x80000000]))
        u = udp_datagram(reply, src, dst)
        kind = rng.randrange(11)
        if kind == 0:
            return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 600)))
        if kind == 1:  # total length past the frame, or short of the header
            return ip_packet(u, src, dst, total=rng.choice([0, 19, 20 + len(u) + 1, 65535]))
        if kind == 2:  # IHL below 5 or past the packet
            return ip_packet(u[:rng.randrange(0, 40)], src, dst, ihl=rng.choice([0, 1, 4, 15]))
        if kind == 3:  # options, some of them nonsense
            return ip_packet(u, src, dst, ihl=5 + 2, options=bytes([0x44, 200, 0, 0, 7, 0, 0, 1]))
        if kind == 4:  # UDP length below its header, or past the packet
            return ip_packet(udp_datagram(reply, src, dst, length=rng.choice([0, 7, len(u) + 1, 65535])), src, dst)
        if kind == 5:  # our own xid, but the checksum is wrong: never printed
            return ip_packet(udp_datagram(make_reply(req), src, dst, good_sum=False), src, dst)
        if kind == 6:  # a truncated UDP header
            return ip_packet(u[:rng.randrange(0, 8)], src, dst)
        if kind == 7:  # fragments at random offsets, overlapping, odd sizes
            off = rng.randrange(0, 0x2000)
            return ip_packet(u[:rng.randrange(0, len(u))], src, dst, ident=rng.randrange(1, 9),
                             frag=off | rng.choice([0, 0x2000]))
        if kind == 8:  # a fragment that reaches past the largest packet
            return ip_packet(u[:64], src, dst, frag=0x1fff | 0x2000, ident=7)
        if kind == 9:  # not UDP at all
            return ip_packet(u, src, dst, proto=rng.choice([1, 6, 47]))
        return ip_packet(u, src, dst, ident=rng.randrange(1 << 16))  # a stray, or someone else's

    def flood(self, holder, genuine_at=None, seed=3):
        rng = random.Random(seed)
        with netns.own_name_maps_to(self.CLIENT):
            p = start([self.SERVER])
            t0 = time.monotonic()
            sent = 0
            requests = 0
            deadline = t0 + 20
            while p.poll() is None and time.monotonic() < deadline:
                try:
                    frame = self.link.recv(2048)
                except socket.timeout:
                    continue
                ip = frame[14:]
                if len(ip) < 28 + 300 or ip[9] != 17 or ip[22:24] != b"\x00\x43":
                    continue
                req = ip[28:28 + 300]
                xid = struct.unpack("!I", req[4:8])[0]
                for _ in range(200):
                    self.put(self.hostile(rng, xid, req))
                    sent += 1
                if genuine_at is not None and requests == genuine_at:
                    # Ours, to the address dhcpd would send it to, in pieces.
                    whole = udp_datagram(make_reply(req), self.SERVER, self.OTHER)
                    self.put(ip_packet(whole[160:], self.SERVER, self.OTHER, ident=4242, frag=160 // 8))
                    self.put(ip_packet(whole[:160], self.SERVER, self.OTHER, ident=4242, frag=0x2000))
                requests += 1
            out, err = p.communicate(timeout=20)
            elapsed = time.monotonic() - t0
        self.assertGreaterEqual(p.returncode, 0, "killed by signal %d" % -p.returncode)
        self.assertNotIn("runtime error", err)
        self.assertNotIn("AddressSanitizer", err)
        Hostile.check_output(self, out)
        self.assertGreater(sent, 0)
        return p, out, err, requests, elapsed

    def hold_port(self):
        # As dhclient holds it: all addresses, SO_REUSEADDR.
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 68))
        self.addCleanup(s.close)

    def ours(self, p, out):
        return [l for l in out.splitlines() if l.startswith("Recvd from %s (reply)" % self.SERVER)
                and " xid:%d " % p.pid in l]

    def test_lying_headers_are_dropped_and_a_reply_in_pieces_is_heard(self):
        for name, holder in (("port 68 free", False), ("beside a holder", True)):
            with self.subTest(name):
                if holder:
                    self.hold_port()
                p, out, err, requests, elapsed = self.flood(holder)
                self.assertEqual(p.returncode, 1, err[-300:])
                self.assertEqual(requests, 11)
                self.assertEqual(self.ours(p, out), [])
                p, out, err, requests, elapsed = self.flood(holder, genuine_at=1, seed=4)
                self.assertEqual(p.returncode, 0, err[-300:])
                self.assertEqual(requests, 2)
                self.assertEqual(len(self.ours(p, out)), 1, out[-2000:])

if __name__ == "__main__":
    netns.main()
