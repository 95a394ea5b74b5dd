"""A server that never answers, while strays keep arriving: eleven sends a
second apart with secs 0..10, each exactly the request whatever length the
strays had, then "no response" and status 1."""

import os
import resource
import time
import unittest

import netns
from netns import FakeServer, SERVER_ADDR, expected_request, make_reply, start


class SilentServer(unittest.TestCase):
    def test_retries_then_gives_up(self):
        def handler(i, req, addr):  # three strays a quarter second apart, never a real reply
            return [(0.25 * k, make_reply(req, xid=0x5a5a, length=300 + 250 * k)) for k in (1, 2, 3)]
        with FakeServer(handler) as srv:
            cpu0 = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.monotonic()
            p = start([SERVER_ADDR])
            out, err = p.communicate(timeout=30)
            elapsed = time.monotonic() - t0
            cpu1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.assertEqual(p.returncode, 1)
        self.assertTrue(err.endswith("no response from %s\n" % SERVER_ADDR), err)
        self.assertEqual([r[1] for r in srv.requests], [expected_request(p.pid, secs=s) for s in range(11)])
        gaps = [b[0] - a[0] for a, b in zip(srv.requests, srv.requests[1:])]
        self.assertTrue(all(0.9 < g < 1.5 for g in gaps), gaps)  # a restarted wait: 1.75
        self.assertTrue(10.5 < elapsed < 13.5, elapsed)
        self.assertEqual(out.count("Sending to"), 11)
        self.assertEqual(out.count("Recvd from"), 33)
        self.assertIn(" secs:10 ", out)
        # It sleeps while it waits: a wait that returned at once would spin
        # through the eleven seconds at full speed, printing the same lines.
        cpu = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
        if os.environ.get("CFGPROBE_UNDER_VALGRIND") != "1":
            self.assertLess(cpu, 0.5, "the client used %.2f s of CPU in %.1f s" % (cpu, elapsed))


if __name__ == "__main__":
    netns.main()
