"""A hostile server: thousands of random and crafted datagrams, in bursts
faster than the client's one-second wait. The client must not crash, must
print nothing raw (each line stays one printable line), must end within the
bound that reply matching gives, and with the status it gives."""

import random
import struct
import time
import unittest

import netns
from netns import COOKIE, FakeServer, SERVER_ADDR, expected_request, make_reply, start

PREFIXES = ("cfgprobe: version ", "Sending to ", "Recvd from ", "received short packet")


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


if __name__ == "__main__":
    netns.main()
