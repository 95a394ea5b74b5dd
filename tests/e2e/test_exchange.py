"""Request bytes, replies, retries and reply matching, against a fake server."""

import fcntl
import os
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import lab
import netns
from netns import COOKIE, CLIENT_ADDR, FakeServer, SERVER_ADDR, expected_request, make_reply, start

VERSION = "cfgprobe: version 2.4.3\n"



def exchange(args, handler, timeout=20, **server):
    """Run the client against a scripted server; returns (proc result, pid, server, seconds)."""
    with FakeServer(handler, **server) as srv:
        t0 = time.monotonic()
        p = start(args)
        out, err = p.communicate(timeout=timeout)
        elapsed = time.monotonic() - t0
    return p.returncode, out, err, p.pid, srv, elapsed


def reply_at_once(i, req, addr):
    return [(0, make_reply(req))]


def sending(pid, extra="", secs=0, vend="vend-rfc1395", head=""):
    s = " secs:%d" % secs if secs else ""
    return "Sending to %s%s (request) htype:0 hlen:0 xid:%d%s C:%s%s %s\n" % (
        SERVER_ADDR, head, pid, s, CLIENT_ADDR, extra, vend)


class Exchange(unittest.TestCase):
    def test_default_request_and_reply(self):
        def handler(i, req, addr):
            return [(0, make_reply(req, sname=b"srv", file=b"/boot/x",
                                   vend=COOKIE + bytes([1, 4, 255, 255, 255, 0, 12, 3]) + b"abc\xff"))]
        rc, out, err, pid, srv, elapsed = exchange([SERVER_ADDR], handler)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, VERSION + sending(pid) +
                         "Recvd from %s (reply) htype:0 hlen:0 xid:%d C:%s Y:127.0.0.9 S:%s "
                         "sname:\"srv\" file:\"/boot/x\" vend-rfc1395 SM:255.255.255.0 HN:\"abc\"\n"
                         % (SERVER_ADDR, pid, CLIENT_ADDR, SERVER_ADDR))
        self.assertEqual(len(srv.requests), 1)
        self.assertEqual(srv.requests[0][1], expected_request(pid))
        self.assertEqual(srv.requests[0][2], (SERVER_ADDR, 68))
        self.assertTrue(0.9 < elapsed < 2.5, elapsed)  # one quiet second, then done

    def test_vendor_formats(self):
        orb = b"ORB\0" + bytes([1, 0, 0, 0]) + bytes([255, 255, 255, 0, 127, 0, 0, 1]) + bytes(52)
        raw = bytes([0xde, 0xad, 0xbe, 0xef, 0, 7]) + bytes(58)
        rfc = COOKIE + bytes([53, 1, 2, 51, 4, 0, 0, 14, 16, 55, 2, 1, 3, 255])

        def handler(i, req, addr):
            return [(0.1 * k, make_reply(req, vend=v)) for k, v in enumerate([rfc, orb, raw])]
        rc, out, err, pid, srv, _ = exchange([SERVER_ADDR], handler)
        self.assertEqual(rc, 0, err)
        tails = [line.split(" vend", 1)[1] for line in out.splitlines() if line.startswith("Recvd")]
        self.assertEqual(tails, ["-rfc1395 DHCPtype:02 DHCPlease:3600 T55:01.03",
                                 "-orb SM:255.255.255.0 GW:127.0.0.1",
                                 "-unknown.DE.AD.BE.EF.00.07.00..."])

    def test_request_variants(self):
        long_name = b"b" * 129
        cases = [
            # (what, args before server, template bytes, expected request, extra stdout lines, Sending tail)
            ("-f of 129 characters fills file with no NUL", ["-f", long_name.decode()], None,
             lambda pid: expected_request(pid, file=long_name), "",
             " file:\"" + "b" * 128 + "cM-^BScM-^?\"", "vend-rfc1395"),
            ("-f takes a value that looks like an option", ["-f", "-h"], None,
             lambda pid: expected_request(pid, file=b"-h"), "", " file:\"-h\"", "vend-rfc1395"),
            ("-m 0 leaves vend all zero", ["-m", "0"], None,
             lambda pid: expected_request(pid, magic=bytes(4)), "", "", "vend-all-zero"),
            ("-m in dotted form, ORB magic", ["-m", "79.82.66.0"], None,
             lambda pid: expected_request(pid, magic=b"ORB\0"), "", "",
             "vend-orb SM:0.0.0.0"),  # the end tag lands on the mask flag
            ("-m given twice takes the last", ["-m", "1.2.3.4", "-m", "0x63825363"], None,
             lambda pid: expected_request(pid), "", "", "vend-rfc1395"),
            ("empty template", [], b"",
             lambda pid: expected_request(pid), "read 0 bytes of vendor template\n", "", "vend-rfc1395"),
            ("2-byte template overwrites the magic's start", [], b"\x01\x02",
             lambda pid: expected_request(pid, vend=b"\x01\x02"), "read 2 bytes of vendor template\n", "",
             "vend-unknown.01.02.53.63.FF.00..."),
            ("64-byte template: no warning", [], COOKIE + bytes([53, 1, 8, 255]) + bytes(56),
             lambda pid: expected_request(pid, vend=COOKIE + bytes([53, 1, 8, 255]) + bytes(56)),
             "read 64 bytes of vendor template\n", "", "vend-rfc1395 DHCPtype:08"),
            ("65-byte template is extended", [], COOKIE + bytes([53, 1, 8, 255]) + bytes(57),
             lambda pid: expected_request(pid, vend=COOKIE + bytes([53, 1, 8, 255]) + bytes(57)),
             "read 65 bytes of vendor template\nwarning: extended options in use (len > 64)\n",
             "", "vend-rfc1395 DHCPtype:08"),
            ("800-byte template: 788 bytes are read", [], b"\x11" * 800,
             lambda pid: expected_request(pid, vend=b"\x11" * 788),
             "read 788 bytes of vendor template\nwarning: extended options in use (len > 64)\n",
             "", "vend-unknown" + ".11" * 788),
        ]
        for what, opts, template, want, notes, extra, vend in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                args = opts + [SERVER_ADDR]
                if template is not None:
                    path = os.path.join(d, "t.bin")
                    with open(path, "wb") as f:
                        f.write(template)
                    args.append(path)
                rc, out, err, pid, srv, _ = exchange(args, reply_at_once)
                self.assertEqual(rc, 0, err)
                sent = srv.requests[0][1]
                self.assertEqual(sent, want(pid))
                head = "" if len(sent) == 300 else " [len=%d]" % len(sent)
                lines = out.splitlines(True)
                self.assertEqual("".join(lines[:-1]), VERSION + notes + sending(pid, extra, vend=vend, head=head))
                self.assertTrue(lines[-1].startswith("Recvd from %s (reply)" % SERVER_ADDR), lines[-1])

    def test_template_through_a_fifo_is_read_to_the_end(self):
        template = COOKIE + bytes([12, 60]) + b"h" * 60 + bytes([255]) + bytes(9)  # 76 bytes
        with tempfile.TemporaryDirectory() as d:
            fifo = os.path.join(d, "fifo")
            os.mkfifo(fifo)

            def writer():  # in two pieces, a moment apart
                with open(fifo, "wb") as f:
                    f.write(template[:10])
                    f.flush()
                    time.sleep(0.3)
                    f.write(template[10:])
            t = threading.Thread(target=writer)
            t.start()
            rc, out, err, pid, srv, _ = exchange([SERVER_ADDR, fifo], reply_at_once)
            t.join()
        self.assertEqual(rc, 0, err)
        self.assertIn("read 76 bytes of vendor template\n", out)
        self.assertEqual(srv.requests[0][1], expected_request(pid, vend=template))

    def test_replies_within_a_second_are_all_printed(self):
        def handler(i, req, addr):
            return [(0.1, make_reply(req, yiaddr="127.0.0.11")), (0.5, make_reply(req, yiaddr="127.0.0.12"))]
        rc, out, err, pid, srv, elapsed = exchange([SERVER_ADDR], handler)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.count("Recvd from"), 2)
        self.assertIn(" Y:127.0.0.11 ", out)
        self.assertIn(" Y:127.0.0.12 ", out)
        self.assertEqual(len(srv.requests), 1)
        self.assertTrue(1.4 < elapsed < 2.5, elapsed)  # a full quiet second after the second

    def test_short_datagrams_are_not_replies(self):
        def handler(i, req, addr):
            return [(0, make_reply(req, length=299)), (0.1, b""), (0.2, make_reply(req, length=300))]
        rc, out, err, pid, srv, _ = exchange([SERVER_ADDR], handler)
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[2], "received short packet")
        self.assertTrue(lines[3].startswith("Recvd from 127.0.0.1 (reply) htype:0 hlen:0 xid:%d" % pid))
        self.assertEqual(len(lines), 4)

    def test_long_datagram_is_cut_to_1024(self):
        rc, out, err, pid, srv, _ = exchange([SERVER_ADDR], lambda i, req, a: [(0, make_reply(req, length=1500))])
        self.assertEqual(rc, 0, err)
        self.assertIn("Recvd from 127.0.0.1 [len=1024] (reply)", out)

    def test_strays_are_shown_but_do_not_count(self):
        # The first request draws only strays: another client's reply, an
        # echoed request and a reply with a bad op. The re-send still comes
        # one second after the first send, and only the answer to it counts.
        def handler(i, req, addr):
            if i == 0:
                return [(0.2, make_reply(req, xid=12345)),
                        (0.4, make_reply(req, op=1)),
                        (0.6, make_reply(req, op=3))]
            return [(0, make_reply(req))]
        rc, out, err, pid, srv, _ = exchange([SERVER_ADDR], handler)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(srv.requests), 2)
        gap = srv.requests[1][0] - srv.requests[0][0]
        self.assertTrue(0.9 < gap < 1.5, gap)  # a restarted wait would make it 1.6
        self.assertEqual(srv.requests[1][1], expected_request(pid, secs=1))
        lines = out.splitlines()
        self.assertIn(" xid:12345 ", lines[2])
        self.assertTrue(lines[3].startswith("Recvd from 127.0.0.1 (request)"), lines[3])
        self.assertTrue(lines[4].startswith("Recvd from 127.0.0.1 bootp-#3"), lines[4])
        self.assertEqual(lines[5], sending(pid, secs=1).rstrip("\n"))
        self.assertTrue(lines[6].startswith("Recvd from 127.0.0.1 (reply) htype:0 hlen:0 xid:%d " % pid))
        self.assertEqual(len(lines), 7)

    def test_own_hardware_address_is_not_shown(self):
        # Replies are compared with the client's own hardware address, all
        # zero here: an Ethernet reply that echoes it hides its chaddr, one
        # that differs in the sixth byte shows it.
        def handler(i, req, addr):
            same = bytearray(make_reply(req))
            same[1:3] = bytes([1, 6])
            other = bytearray(same)
            other[28 + 5] = 0x01
            return [(0, bytes(same)), (0.05, bytes(other))]
        rc, out, err, pid, srv, _ = exchange([SERVER_ADDR], handler)
        self.assertEqual(rc, 0, err)
        tail = " xid:%d C:%s Y:127.0.0.9 S:%s vend-rfc1395" % (pid, CLIENT_ADDR, SERVER_ADDR)
        self.assertEqual([ln for ln in out.splitlines() if ln.startswith("Recvd")],
                         ["Recvd from %s (reply)%s" % (SERVER_ADDR, tail),
                          "Recvd from %s (reply)00.00.00.00.00.01%s" % (SERVER_ADDR, tail)])

    def test_own_address_and_send_failures(self):
        # ciaddr is the host name's address unless that is loopback and the
        # server is not; then it is the address the route to the server
        # leaves from, and where there is no route, the name's address.
        # (Servers on another link: the interop tests.)
        cases = [
            # (own name maps to, server, request's C:, stderr after the port notes, status)
            ("127.0.1.1", SERVER_ADDR, "127.0.1.1", "", 0),    # Debian's own-name entry
            ("10.1.2.3", SERVER_ADDR, "10.1.2.3", "", 0),      # not loopback: taken as it is
            ("127.0.1.1", "10.9.8.7", "127.0.1.1", "sendto server: Network is unreachable\n", 1),
        ]
        # (Broadcast server addresses: test_sharing.py.)
        for own, server, ciaddr, err_tail, status in cases:
            with self.subTest(own=own, server=server), netns.own_name_maps_to(own):
                rc, out, err, pid, srv, _ = exchange([server], reply_at_once)
                self.assertEqual(rc, status, err)
                self.assertTrue(err.endswith("unknown service -- using port 68\n" + err_tail), err)
                sent = out.splitlines()[1]
                self.assertEqual(sent, "Sending to %s (request) htype:0 hlen:0 xid:%d C:%s vend-rfc1395"
                                 % (server, pid, ciaddr))
                if status == 0:
                    self.assertEqual(srv.requests[0][1], expected_request(pid, ciaddr=ciaddr))
                else:
                    self.assertEqual(len(out.splitlines()), 2)

    def test_server_given_by_host_name(self):
        rc, out, err, pid, srv, _ = exchange([netns.SERVER_NAME], reply_at_once)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines()[1], sending(pid).rstrip("\n"))
        self.assertEqual(srv.requests[0][1], expected_request(pid))

    def test_routed_own_address_towards_a_server_on_another_link(self):
        # The stock Debian host name entry, and a server across a veth link
        # in another namespace: the request names the address on that link.
        lab.up()
        with netns.own_name_maps_to("127.0.1.1"):
            rc, out, err, pid, srv, _ = exchange([lab.SERVER], reply_at_once, addr=lab.SERVER,
                                                 netns_path="/run/netns/" + lab.SRV_NS)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines()[1], "Sending to %s (request) htype:0 hlen:0 xid:%d C:%s vend-rfc1395"
                         % (lab.SERVER, pid, lab.CLIENT_OWN))
        self.assertEqual(srv.requests[0][1], expected_request(pid, ciaddr=lab.CLIENT_OWN))

    def test_reply_queued_behind_a_slow_reader_counts(self):
        # Output to a one-page pipe that nobody reads for 1.6 s: the client
        # blocks printing 60 strays while the reply waits in the socket's
        # queue. It arrived within the first second, so it counts; the
        # client does not re-send. As root a reply read in one batch with
        # strays is taken before them, so it need not be printed last.
        def handler(i, req, addr):
            return [(0, make_reply(req, xid=12345)) for _ in range(60)] + [(0, make_reply(req))]
        r, w = os.pipe()
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
        with FakeServer(handler) as srv:
            p = subprocess.Popen([netns.binary(), SERVER_ADDR], stdout=w, stderr=subprocess.PIPE)
            os.close(w)
            time.sleep(1.6)
            with os.fdopen(r, "rb") as reader:
                out = reader.read().decode()
            err = p.communicate(timeout=20)[1].decode()
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(out.count("Sending to"), 1, out[-500:])
        self.assertEqual(out.count("Recvd from"), 61)
        ours = [ln for ln in out.splitlines() if ln.startswith("Recvd from") and " xid:%d " % p.pid in ln]
        self.assertEqual(len(ours), 1, out[-500:])
        self.assertEqual(len(srv.requests), 1)


if __name__ == "__main__":
    netns.main()
