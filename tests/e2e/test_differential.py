"""The kernel as the reference for what a root run hears at the link.

Seeded cases put frames on the client's links from veth peers: valid
replies and their mutations (MACs, VLAN tags, IP options, TTL, martian
sources and destinations, lengths, checksums, fragments in any order with
pieces of other datagrams between them, missing pieces, pieces late by more
than a second, copies on a second link). A UDP socket on 0.0.0.0:68 in the
client's namespace records what the kernel delivers; the run, with the port
free and beside that socket as the port's holder, must print exactly those
datagrams, once each, plus the replies to our request sent to an address
the host does not hold, at our MAC or the broadcast MAC, that the kernel
would deliver were they addressed to the host (each case has a twin so
addressed, which it is held against). Every datagram carries its case in
its file field; a disagreement names the case.

Each run of the cases meets a fresh host: the client's links are made anew
in namespaces of their own, so the kernel's fragment queues, its counts of
pieces per source and its settings are a new host's, at the kernel's
default bounds (ipfrag_time 30, ipfrag_high_thresh 4 MiB, ipfrag_max_dist
64), and every case's datagrams have ids of their own. A disagreement
fails the first time; only a case whose broadcast a macvlan hands up later,
from a workqueue (a race in the kernel itself), is run again, and fails
when it repeats. Where the run differs from the kernel on purpose, a scene
of its own shows the difference as an expected row (EXPECTED); another
raises ipfrag_high_thresh, past what a store of the default's size holds.

CFGPROBE_DIFF_CASES sets the number of cases (300), CFGPROBE_DIFF_SEED the
seed; tools/test runs a longer pass.
"""

import collections
import contextlib
import os
import random
import re
import socket
import struct
import sys
import subprocess
import threading
import time
import unittest

import lab
import netns

PEER_NS = "cfgprobe-diff-peer"
CLIENT_NS = "cfgprobe-diff-client"
KERNEL_FRAG_DEFAULTS = {"net.ipv4.ipfrag_time": "30", "net.ipv4.ipfrag_high_thresh": "4194304",
                        "net.ipv4.ipfrag_max_dist": "64"}
HAS_VLAN = [False]  # whether this kernel could make d0.7
SERVER = "198.51.100.1"  # the requests go here; nothing answers them
OWN = "198.51.100.20"
OWN2 = "198.51.100.21"
SUBNET_BCAST = "198.51.100.255"
YIADDR = "198.51.100.77"  # on the link, not the host's
VLAN_OWN = "10.7.0.20"  # on d0.7
OTHER_OWN = "203.0.113.20"  # on e0, the second link
BRIDGE_OWN = "10.8.0.20"  # on br0, whose port b0 is the third link
MACVLAN_OWN = "198.51.100.30"  # on m0, a macvlan on d0
ETH_P_IP, ETH_P_8021Q = 0x0800, 0x8100
MARK = re.compile(rb"(case|twin)-(\d{5})-(\d)")
PRINTED = re.compile(r'^Recvd from \S+ .*file:"((?:case|twin)-\d{5}-\d)"', re.M)


def sh(*cmd):
    return lab.sh(*cmd)


def peer(*cmd):
    return sh("ip", "netns", "exec", PEER_NS, *cmd)


def csum(data):
    return ~netns.ones_sum(data) & 0xffff


def udp_bytes(payload, src, dst, dport, length=None, sum_mode="good"):
    ulen = 8 + len(payload)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 17, ulen)
    good = csum(pseudo + struct.pack("!HHHH", 67, dport, ulen, 0) + payload) or 0xffff
    value = {"good": good, "zero": 0, "bad": good ^ 0x5a5a}[sum_mode]
    return struct.pack("!HHHH", 67, dport, ulen if length is None else length, value) + payload


def ip_header(src, dst, ident, frag, data_len, options=b"", ttl=64, tos=0, total=None, ihl=None, good_sum=True):
    hl = ihl if ihl is not None else 5 + len(options) // 4
    hdr = bytearray(struct.pack("!BBHHHBBH4s4s", 0x40 | hl, tos, total if total is not None else 20 + len(options) +
                                data_len, ident, frag, ttl, 17, 0, socket.inet_aton(src), socket.inet_aton(dst)) +
                    options)
    struct.pack_into("!H", hdr, 10, csum(bytes(hdr[:min(len(hdr), hl * 4)])) ^ (0 if good_sum else 0x0101))
    return bytes(hdr)


def ether(dst_mac, src_mac, vlan, packet):
    tag = struct.pack("!HH", ETH_P_8021Q, vlan) if vlan is not None else b""
    return dst_mac + src_mac + tag + struct.pack("!H", ETH_P_IP) + packet


OPTIONS = {
    "none": b"",
    "nops": b"\x01\x01\x01\x01",
    "router alert": b"\x94\x04\x00\x00",
    "record route": b"\x07\x07\x04" + bytes(4) + b"\x00",
    "bad length": b"\x07\x01\x00\x00",
    "loose source route": b"\x83\x07\x04\x0a\x00\x00\x01\x00",
    "loose source route, used up": b"\x83\x07\x08\x0a\x00\x00\x01\x00",
    "strict source route, used up": b"\x89\x07\x08\x0a\x00\x00\x01\x00",
    # The host's own second address left: delivered there, and summed so.
    "loose source route through the host": b"\x83\x07\x04" + socket.inet_aton(OWN2) + b"\x00",
    "timestamp full, overflowed": b"\x44\x04\x05\xf0",
}

# The source routes a host may take, more often than the rest.
TAKEN_ROUTES = ["loose source route, used up", "strict source route, used up", "loose source route through the host"]


class Case:
    """One datagram the cases put on a link, and how."""

    def __init__(self, rng, index, xid, link):
        self.index = index
        self.link = link
        self.ours = rng.random() < 0.55
        self.op = 2 if rng.random() < 0.93 else 1
        self.length = rng.choice([300, 300, 320, 548, 600, 1100, 299, 124])  # the mark ends at 120
        self.dst_kind = rng.choice(["own", "own", "own2", "subnet broadcast", "broadcast", "yiaddr", "yiaddr",
                                    "all-hosts", "unjoined group", "zero", "loopback", "vlan own", "macvlan own"])
        self.mac = rng.choice(["ours", "ours", "broadcast", "broadcast", "other host", "multicast", "macvlan"])
        self.vlan = rng.choice([None] * 8 + [7, 9, 0])
        self.src = rng.choice([SERVER] * 8 + ["127.0.0.1", "0.0.0.0", "224.1.1.1", "255.255.255.255", OWN,
                                             "10.99.0.1", "198.51.100.2"])
        self.options = rng.choice(list(OPTIONS) + TAKEN_ROUTES * 2 + ["none"] * 10)
        self.ttl = rng.choice([64] * 6 + [0, 1, 255])
        self.tos = rng.choice([0] * 6 + [2, 3])
        self.sum_mode = rng.choice(["good"] * 10 + ["bad", "zero"])
        self.ip_sum_good = rng.random() > 0.04
        self.length_lie = rng.choice([None] * 14 + ["udp short", "udp long", "ip short", "ip long", "ihl"])
        self.dport = 68 if rng.random() > 0.05 else rng.choice([67, 69])
        self.xid = xid if self.ours else rng.randrange(1, 1 << 31)
        self.fragments = None
        if rng.random() < 0.3:
            self.fragments = {"pieces": rng.choice([2, 3, 4]), "order": rng.random(), "junk": rng.choice([0, 0, 2, 6]),
                              "lose": rng.random() < 0.15, "copy": rng.random() < 0.1, "overlap": rng.random() < 0.08,
                              "late": rng.random() < 0.06}
        self.second_link = rng.random() < 0.1
        # A macvlan hands its broadcasts up later, from a workqueue: which
        # copies of pieces make a datagram whole is then a race in the
        # kernel itself. Fragments at a broadcast MAC go on the other links.
        if self.fragments and self.link == "d" and self.mac in ("broadcast", "multicast"):
            self.link = "e"
        if self.fragments and self.second_link and self.mac in ("broadcast", "multicast"):
            self.second_link = False
        # Case ids below 0x4000, pieces of nothing at or above it, twins at
        # or above 0x8000: no piece lands in another case's datagram.
        # Late pieces from the cases' usual sources meet the host's
        # ipfrag_max_dist: 64 pieces of others from the source between two
        # of a datagram's restart it.
        self.ident = (index * 13 + 1) & 0x3fff

    def dst(self, twin):
        own = {"d": OWN, "e": OTHER_OWN, "b": BRIDGE_OWN}[self.link]
        if twin:
            return VLAN_OWN if self.vlan == 7 else MACVLAN_OWN if self.mac == "macvlan" and self.link == "d" else own
        return {"own": own, "own2": OWN2, "subnet broadcast": SUBNET_BCAST, "broadcast": "255.255.255.255",
                "yiaddr": YIADDR, "all-hosts": "224.0.0.1", "unjoined group": "224.0.0.9", "zero": "0.0.0.0",
                "loopback": "127.0.0.1", "vlan own": VLAN_OWN, "macvlan own": MACVLAN_OWN}[self.dst_kind]

    def wants_twin(self):
        """A reply to us sent to an address the host does not hold."""
        elsewhere = self.dst_kind == "yiaddr" or (self.dst_kind == "vlan own" and not HAS_VLAN[0])
        return self.ours and self.op == 2 and elsewhere and self.length >= 8

    def payload(self, twin):
        msg = bytearray(max(self.length, 116))
        msg[0] = self.op
        struct.pack_into("!I", msg, 4, self.xid & 0xffffffff)
        mark = b"%s-%05d-%d" % (b"twin" if twin else b"case", self.index, 0)
        msg[108:108 + len(mark)] = mark
        msg[236:241] = bytes([99, 130, 83, 99, 255])[:max(0, min(5, len(msg) - 236))]
        return bytes(msg[:self.length])

    def frames(self, macs, twin=False):
        """[(link, delay, frame)] for this case, or its twin."""
        dst = self.dst(twin)
        link = self.link
        own_mac, peer_mac = macs[link]
        dst_mac = {"ours": own_mac, "broadcast": b"\xff" * 6, "other host": b"\x02\x00\x00\x00\x00\x99",
                   "multicast": bytes.fromhex("01005e000001"), "macvlan": macs["m"][0]}[self.mac]
        payload = self.payload(twin)
        ulen_lie = {"udp short": 8 + len(payload) - 4, "udp long": 8 + len(payload) + 4}.get(self.length_lie)
        # A source route's last address is where the host delivers it.
        sum_dst = OWN2 if self.options == "loose source route through the host" else dst
        udp = udp_bytes(payload, self.src, sum_dst, self.dport, length=ulen_lie, sum_mode=self.sum_mode)
        if self.length_lie == "udp short":
            # The checksum over the UDP length the header claims.
            ulen = ulen_lie
            pseudo = socket.inet_aton(self.src) + socket.inet_aton(sum_dst) + struct.pack("!BBH", 0, 17, ulen)
            body = udp[:6] + b"\0\0" + udp[8:ulen]
            good = csum(pseudo + body) or 0xffff
            value = {"good": good, "zero": 0, "bad": good ^ 0x5a5a}[self.sum_mode]
            udp = udp[:6] + struct.pack("!H", value) + udp[8:]
        opts = OPTIONS[self.options]
        ident = self.ident | (0x8000 if twin else 0)
        out = []
        if not self.fragments:
            total = {"ip short": 20 + len(opts) + len(udp) - 3, "ip long": 20 + len(opts) + len(udp) + 3}.get(
                self.length_lie)
            ihl = 4 if self.length_lie == "ihl" else None
            packet = ip_header(self.src, dst, ident, 0x4000, len(udp), opts, self.ttl, self.tos, total, ihl,
                               self.ip_sum_good) + udp
            out.append((link, 0.0, ether(dst_mac, peer_mac, self.vlan, packet)))
        else:
            f = self.fragments
            size = max(8, (len(udp) // f["pieces"]) // 8 * 8)
            cuts = list(range(0, len(udp), size))
            pieces = []
            for i, off in enumerate(cuts):
                end = cuts[i + 1] if i + 1 < len(cuts) else len(udp)
                if f["overlap"] and i == 1:
                    off -= 8
                more = 0x2000 if end < len(udp) else 0
                data = udp[off:end]
                pieces.append(ip_header(self.src, dst, ident, more | off // 8, len(data), opts if off == 0 else b"",
                                        self.ttl, self.tos, None, None, self.ip_sum_good) + data)
            rng = random.Random(self.index * 7919)  # the twin's pieces go as its case's
            if f["lose"] and len(pieces) > 1:
                pieces.pop(rng.randrange(len(pieces)))
            if f["copy"]:
                pieces.append(pieces[rng.randrange(len(pieces))])
            if f["order"] < 0.4:
                pieces.reverse()
            elif f["order"] < 0.7:
                rng.shuffle(pieces)
            frames = []
            for j, p in enumerate(pieces):
                frames.append(p)
                for k in range(f["junk"] if j == 0 else 0):
                    junk = bytes([0xaa]) * 64
                    jid = (ident * 31 + k + 1) & 0x3fff | 0x4000
                    frames.append(ip_header(SERVER, OWN, jid, 0x2000 | (k * 8), len(junk)) + junk)
            for j, p in enumerate(frames):
                late = 1.3 if f["late"] and j == len(frames) - 1 and len(frames) > 1 else 0.0
                out.append((link, late, ether(dst_mac, peer_mac, self.vlan, p)))
        if self.second_link:
            other = "e" if link != "e" else "d"
            o_mac, o_peer = macs[other]
            out += [(other, delay, frame.replace(own_mac, o_mac, 1).replace(peer_mac, o_peer, 1))
                    for _, delay, frame in list(out)]
        return out


def recorder(sock, got, stop):
    """What the kernel delivers to a socket on 0.0.0.0:68."""
    sock.settimeout(0.1)
    while not stop.is_set():
        try:
            data = sock.recv(4096)
        except socket.timeout:
            continue
        except OSError:
            return
        got.append(data)


class Differential(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        lab.private_netns_dir()

    @contextlib.contextmanager
    def fresh_lab(self, settings=()):
        """The client's three links, in a client namespace and a peer
        namespace both new; the block runs in the client's. Yields the
        links' MACs and the peer's sockets that put frames on them."""
        sh("ip", "netns", "add", CLIENT_NS)
        sh("ip", "netns", "add", PEER_NS)
        inject = {}
        try:
            with netns._in_netns("/run/netns/" + CLIENT_NS):
                macs = self.build_links()
                for name, value in KERNEL_FRAG_DEFAULTS.items():
                    self.assertEqual(lab.sysctl(name), value, "a new namespace's %s" % name)
                for name, value in settings:
                    lab.sysctl(name, value)
                with netns._in_netns("/run/netns/" + PEER_NS):
                    for link, dev in (("d", "d1"), ("e", "e1"), ("b", "b1")):
                        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
                        s.bind((dev, 0))
                        inject[link] = s
                yield macs, inject
        finally:
            for s in inject.values():
                s.close()
            sh("ip", "netns", "del", CLIENT_NS)
            sh("ip", "netns", "del", PEER_NS)

    def build_links(self):
        sh("ip", "link", "set", "lo", "up")
        peer("ip", "link", "set", "lo", "up")
        sh("ip", "link", "add", "br0", "type", "bridge")
        for own, other, addrs in (("d0", "d1", [OWN + "/24", OWN2 + "/24"]), ("e0", "e1", [OTHER_OWN + "/24"]),
                                  ("b0", "b1", [])):
            sh("ip", "link", "add", own, "type", "veth", "peer", "name", other, "netns", PEER_NS)
            for a in addrs:
                sh("ip", "addr", "add", a, "dev", own)
            sh("ip", "link", "set", own, "up")
            peer("ip", "link", "set", other, "up")
        sh("ip", "link", "set", "b0", "master", "br0")
        sh("ip", "addr", "add", BRIDGE_OWN + "/24", "dev", "br0")
        sh("ip", "link", "set", "br0", "up")
        sh("ip", "link", "add", "link", "d0", "name", "m0", "type", "macvlan", "mode", "bridge")
        sh("ip", "addr", "add", MACVLAN_OWN + "/24", "dev", "m0")
        sh("ip", "link", "set", "m0", "up")
        # Not every kernel has 802.1Q (this one may not): a tagged frame is
        # then one that no device takes, as VLAN 9 is.
        HAS_VLAN[0] = False
        if subprocess.run(["ip", "link", "add", "link", "d0", "name", "d0.7", "type", "vlan", "id", "7"],
                          capture_output=True).returncode == 0:
            sh("ip", "addr", "add", VLAN_OWN + "/24", "dev", "d0.7")
            sh("ip", "link", "set", "d0.7", "up")
            HAS_VLAN[0] = True
        # Nothing answers the requests: a fixed neighbour, no ARP.
        sh("ip", "neigh", "replace", SERVER, "lladdr", "02:00:00:00:00:01", "dev", "d0", "nud", "permanent")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not all(
                "state UP" in sh("ip", "-o", "link", "show", d).stdout for d in ("d0", "e0", "br0")):
            time.sleep(0.05)
        mac = netns.mac_of
        return {"d": (mac("d0"), mac("d1", PEER_NS)), "e": (mac("e0"), mac("e1", PEER_NS)),
                "b": (mac("br0"), mac("b1", PEER_NS)), "m": (mac("m0"), None)}

    def cases(self, xid, seed, count):
        rng = random.Random(seed)
        return [Case(rng, i, xid, rng.choice("ddddddeebb")) for i in range(count)]

    def run_cases(self, held, settings, seed, count):
        with self.fresh_lab(settings) as (self.macs, self.inject):
            return self.run_cases_here(held, seed, count)

    def run_cases_here(self, held, seed, count):
        rec = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rec.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Room for every case: the reference must lose nothing itself.
        rec.setsockopt(socket.SOL_SOCKET, 33, 32 << 20)  # SO_RCVBUFFORCE
        got, stop = [], threading.Event()
        if held:
            rec.bind(("0.0.0.0", 68))
        p = netns.start([SERVER])
        try:
            # The run has bound the port (or found it held) once it sends.
            line = p.stdout.readline() + p.stdout.readline()
            self.assertIn("Sending to", line)
            if not held:
                rec.bind(("0.0.0.0", 68))
            t = threading.Thread(target=recorder, args=(rec, got, stop), daemon=True)
            t.start()
            # Its output is read as it comes: a full pipe would stop the run.
            out_lines = []
            reader = threading.Thread(target=lambda: out_lines.extend(p.stdout), daemon=True)
            reader.start()
            cases = self.cases(p.pid, seed, count)
            frames = []
            for c in cases:
                frames += c.frames(self.macs)
                if c.wants_twin():
                    frames += c.frames(self.macs, twin=True)
            # Then 64 pieces of nothing from each source, so that every
            # late piece meets ipfrag_max_dist in the kernel and in the run
            # alike: the kernel also counts pieces the run does not hear
            # (first pieces to other ports), which near the bound would
            # tell them apart (EXPECTED).
            for src in sorted({c.src for c in cases}):
                frames += [("d", 0.0, piece_of_nothing(self.macs, 0xc000 + k, src=src)) for k in range(64)]
            start = time.monotonic()
            late = []
            for i, (link, delay, frame) in enumerate(frames):
                if delay:
                    late.append((link, delay, frame))
                else:
                    self.inject[link].send(frame)
                if i % 64 == 63:
                    # A busy link's pace, not a flood: this checks the rules,
                    # not which of two buffers a loaded machine fills first.
                    time.sleep(0.001)
            # Replies to us keep the run going while the late pieces wait.
            keep = [Case(random.Random(1), 90000 + i, p.pid, "d") for i in range(4)]
            for i, k in enumerate(keep):
                k.ours, k.op, k.length, k.dst_kind, k.mac, k.vlan, k.src = True, 2, 300, "own", "ours", None, SERVER
                k.options, k.ttl, k.tos, k.sum_mode, k.ip_sum_good, k.length_lie = "none", 64, 0, "good", True, None
                k.dport, k.xid, k.fragments, k.second_link = 68, p.pid, None, False
                cases.append(k)
            sent_keep = 0
            for link, delay, frame in sorted(late, key=lambda x: x[1]) + [(None, 1.6, None)]:
                while time.monotonic() < start + delay:
                    if sent_keep < len(keep) and time.monotonic() > start + 0.4 * (sent_keep + 1):
                        for ln, _, fr in keep[sent_keep].frames(self.macs):
                            self.inject[ln].send(fr)
                        sent_keep += 1
                    time.sleep(0.01)
                if frame is not None:
                    self.inject[link].send(frame)
            p.wait(timeout=30)
            reader.join(10)
            out, err = "".join(out_lines), p.stderr.read()
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
            p.stdout.close()
            p.stderr.close()
            time.sleep(0.2)
            stop.set()
            rec.close()
        return cases[:sent_keep + count], out, err, got

    def disagreements(self, held, settings, seed, count):
        """Each case the run printed otherwise than the kernel delivered (its
        line, and whether the macvlan's race may explain it), and the number
        delivered."""
        cases, out, err, got = self.run_cases(held, settings, seed, count)
        by_mark = {"case-%05d-0" % c.index: c for c in cases}
        kernel, kernel_short = collections.Counter(), collections.Counter()
        for data in got:
            m = MARK.search(data[108:124])
            mark = m.group(0).decode() if m else "?"
            (kernel if len(data) >= 300 else kernel_short)[mark] += 1
        want, want_short = collections.Counter(kernel), sum(kernel_short.values())
        for c in cases:
            # The twin went where the case went at the link layer; only at a
            # multicast MAC is a reply to us sent elsewhere not taken (the
            # host takes a unicast address there).
            # A source route through the host is taken only from a datagram
            # to one of its addresses: a reply sent elsewhere must have its
            # route used up (the twin would be delivered at the route's end).
            if c.wants_twin() and c.mac != "multicast" and c.options != "loose source route through the host":
                twin = "twin-%05d-0" % c.index
                want["case-%05d-0" % c.index] += kernel[twin]
                want_short += kernel_short[twin]
        printed = collections.Counter(PRINTED.findall(out))
        disagree = {}
        for mark in sorted(set(want) | set(printed)):
            if want[mark] != printed[mark]:
                c = by_mark.get(mark.replace("twin", "case"))
                disagree[mark] = ("%s: kernel %d, printed %d (%s)" % (mark, want[mark], printed[mark],
                                                                       describe(c) if c else "?"),
                                  c is not None and macvlan_race(c))
        short = out.count("received short packet")
        if short != want_short:
            disagree["short"] = ("short datagrams: kernel %d, printed %d" % (want_short, short), False)
        self.assertGreater(sum(want.values()), count // 40, "too few cases delivered: the lab is wrong")
        routed = sum(want["case-%05d-0" % c.index] for c in cases if "source route" in c.options)
        return disagree, sum(printed.values()), routed

    def compare(self, held, settings, seed, count, what):
        first, printed, routed = self.disagreements(held, settings, seed, count)
        failed = [line for line, race in first.values() if not race]
        racing = sorted(m for m, (_, race) in first.items() if race)
        if racing and not failed:
            # The macvlan's copy of a broadcast comes from a workqueue, on
            # another CPU: only such a case runs again, on a fresh host, and
            # fails when it repeats.
            again = self.disagreements(held, settings, seed, count)[0]
            failed = [first[m][0] for m in racing if m in again]
            once = [first[m][0] for m in racing if m not in again]
            if once:
                sys.stderr.write("a macvlan's broadcast race, not repeated in a second run: %s\n" % "; ".join(once))
        self.assertEqual(failed, [], "%s, seed %d: %d disagreements" % (what, seed, len(failed)))
        return printed, routed

    def test_the_run_prints_what_the_kernel_delivers(self):
        count = int(os.environ.get("CFGPROBE_DIFF_CASES", "300"))
        seed = int(os.environ.get("CFGPROBE_DIFF_SEED", "20261225"))
        source_routes_off = [("net.ipv4.conf.all.accept_source_route", 0)]
        # Taken where the device's setting and all's are set: not on e0.
        source_routes_on = [("net.ipv4.conf.all.accept_source_route", 1)] + [
            ("net.ipv4.conf.%s.accept_source_route" % dev, 1) for dev in ("d0", "m0", "br0")] + [
            ("net.ipv4.conf.e0.accept_source_route", 0)]
        # Both paths under every rp_filter value, source routes taken on each.
        for held, rp_filter, routes in ((False, 0, source_routes_on), (True, 2, source_routes_off),
                                        (False, 1, source_routes_off), (True, 0, source_routes_on),
                                        (True, 1, source_routes_off), (False, 2, source_routes_off)):
            what = "port %s, rp_filter %d, source routes %s" % ("held" if held else "free", rp_filter,
                                                                "taken" if routes is source_routes_on else "refused")
            with self.subTest(what):
                settings = [("net.ipv4.conf.all.rp_filter", rp_filter)] + routes
                printed, routed = self.compare(held, settings, seed + rp_filter + (3 if held else 0), count, what)
                print("%s: %d cases, %d datagrams delivered and printed, %d of them source-routed" % (
                    what, count, printed, routed))
                # The kernel's setting is the lab's: none taken where it is off.
                if routes is source_routes_off:
                    self.assertEqual(routed, 0, "a source route taken with accept_source_route off")
                elif count >= 300:
                    self.assertGreater(routed, 0, "no source route taken with accept_source_route on")

    def run_scene(self, frames_for, settings=()):
        """The run beside the kernel's socket on a fresh host, the port free,
        as frames_for(xid, macs) puts frames on link d (a number among them
        is a pause): how many datagrams marked case-99999-0 the kernel
        delivered and the run printed."""
        with self.fresh_lab(settings) as (macs, inject):
            rec = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rec.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            got, stop = [], threading.Event()
            p = netns.start([SERVER])
            try:
                self.assertIn("Sending to", p.stdout.readline() + p.stdout.readline())
                rec.bind(("0.0.0.0", 68))
                t = threading.Thread(target=recorder, args=(rec, got, stop), daemon=True)
                t.start()
                for n, item in enumerate(frames_for(p.pid, macs)):
                    if isinstance(item, float):
                        time.sleep(item)
                    else:
                        inject["d"].send(item)
                        if n % 64 == 63:
                            time.sleep(0.001)
                out, _ = p.communicate(timeout=30)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.communicate()
                time.sleep(0.2)
                stop.set()
                rec.close()
        kernel = sum(1 for data in got if b"case-99999-0" in data[108:124])
        return kernel, PRINTED.findall(out).count("case-99999-0")

    def test_expected_differences(self):
        """Each deliberate difference from the kernel, in a scene of its own:
        what the kernel delivers, what the run prints, and why."""
        for name, scene, kernel, printed, why in EXPECTED:
            with self.subTest(name):
                got = self.run_scene(scene)
                self.assertEqual(got, (kernel, printed), "%s: kernel %d, printed %d, expected %d and %d (%s)" % (
                    name, got[0], got[1], kernel, printed, why))

    def test_a_raised_memory_bound(self):
        """A host whose ipfrag_high_thresh is raised holds more datagrams in
        pieces than a store of the default bound's size: the run's store
        follows the host's bound, and both put the reply after them
        together."""
        settings = [("net.ipv4.ipfrag_high_thresh", RAISED_THRESH)]
        self.assertEqual(self.run_scene(many_queues, settings), (1, 1),
                         "ipfrag_high_thresh %d: kernel, printed" % RAISED_THRESH)


def macvlan_race(c):
    """A case whose broadcasts the macvlan on d0 hands up late."""
    links = {c.link} | ({"e" if c.link != "e" else "d"} if c.second_link else set())
    return "d" in links and c.mac in ("broadcast", "multicast")


def reply_pieces(xid, macs, ident):
    """Our reply, marked case-99999-0, to our address in two pieces."""
    msg = bytearray(300)
    msg[0] = 2
    struct.pack_into("!I", msg, 4, xid)
    msg[108:120] = b"case-99999-0"
    udp = udp_bytes(bytes(msg), SERVER, OWN, 68)
    own_mac, peer_mac = macs["d"]
    return [ether(own_mac, peer_mac, None, ip_header(SERVER, OWN, ident, more | off // 8, end - off) + udp[off:end])
            for off, end, more in ((0, 200, 0x2000), (200, len(udp), 0))]


def piece_of_nothing(macs, ident, protocol=17, src=SERVER):
    """A first piece, 64 bytes, whose rest never comes: UDP to port 68, or
    another protocol's."""
    own_mac, peer_mac = macs["d"]
    data = struct.pack("!HHHH", 67, 68, 1000, 0) + bytes(56)
    hdr = bytearray(ip_header(src, OWN, ident, 0x2000, len(data)))
    hdr[9] = protocol
    struct.pack_into("!H", hdr, 10, 0)
    struct.pack_into("!H", hdr, 10, csum(bytes(hdr)))
    return ether(own_mac, peer_mac, None, bytes(hdr) + data)


def frag_memory():
    with open("/proc/net/sockstat") as f:
        return int(re.search(r"^FRAG: inuse \d+ memory (\d+)", f.read(), re.M).group(1))


def memory_full(xid, macs):
    # Pieces of nothing until the host's count passes its 4 MiB: each is
    # the buffer that holds it to the kernel, its bytes to the run.
    for ident in range(1, 30000):
        yield piece_of_nothing(macs, ident)
        if ident % 512 == 0:
            yield 0.05
            if frag_memory() > 4 << 20:
                break
    yield 0.3
    yield from reply_pieces(xid, macs, 40000)


RAISED_THRESH = 16 << 20


def many_queues(xid, macs):
    # 12,000 datagrams in pieces, more than the 8,192 queues of the default
    # bound's store, fewer than the raised bound holds in the kernel's
    # buffers; then the reply.
    for ident in range(1, 12001):
        yield piece_of_nothing(macs, ident)
        if ident % 1024 == 0:
            yield 0.05
    yield 0.3
    if frag_memory() >= RAISED_THRESH:
        raise AssertionError("the kernel's fragment memory reached its bound: the scene shows nothing")
    yield from reply_pieces(xid, macs, 40000)


def other_protocols_between(xid, macs):
    # 64 pieces of another protocol's datagrams from the reply's source
    # between its two: the kernel counts them against ipfrag_max_dist; the
    # run never sees them.
    first, last = reply_pieces(xid, macs, 40000)
    yield first
    for ident in range(1, 65):
        yield piece_of_nothing(macs, ident, protocol=1)
    yield 0.2
    yield last


# The run's deliberate differences from the kernel: (scene, the kernel's
# count, the run's, why).
EXPECTED = [
    ("the host's fragment memory full", memory_full, 0, 1,
     "the run counts a piece's bytes against ipfrag_high_thresh, the kernel its buffer (about 1 KiB for 64 bytes), "
     "so that the run never gives up first"),
    ("other protocols' pieces between a reply's", other_protocols_between, 0, 1,
     "the run hears UDP alone (and a first piece only to port 68), so only those pieces count against "
     "ipfrag_max_dist"),
]


def describe(c):
    parts = ["link %s" % c.link, "dst %s" % c.dst_kind, "mac %s" % c.mac, "src %s" % c.src,
             "op %d" % c.op, "ours" if c.ours else "another's", "len %d" % c.length]
    for name in ("vlan", "options", "length_lie", "fragments"):
        v = getattr(c, name)
        if v not in (None, "none"):
            parts.append("%s %s" % (name, v))
    if c.ttl != 64:
        parts.append("ttl %d" % c.ttl)
    if c.tos:
        parts.append("tos %d" % c.tos)
    if c.sum_mode != "good":
        parts.append("udp sum %s" % c.sum_mode)
    if not c.ip_sum_good:
        parts.append("ip sum bad")
    if c.dport != 68:
        parts.append("port %d" % c.dport)
    if c.second_link:
        parts.append("and on the second link")
    return ", ".join(parts)


if __name__ == "__main__":
    lab.enter()
    unittest.main(verbosity=2)
