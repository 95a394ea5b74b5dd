"""Exchanges whose every byte two builds of the client must agree on.

Runs the client named by CFGPROBE (a native build, or a cross build under
an emulator) against a scripted server inside private namespaces, and
prints each request it sent, in hex with the xid zeroed, and its output
with the xid written as {xid}. Two builds are alike when their prints are
equal byte for byte; tools/test-arch compares them. Each case also knows
what must happen (the exit status, the number of requests, the reply lines
printed), so that two builds that are wrong alike, or a client that never
sends, fail here: exit 1, with a "FAIL: " line for each case that went
wrong; exit 77 where namespaces are not permitted.
"""

import os
import sys

import netns
from netns import SERVER_ADDR, FakeServer, make_reply

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATES = os.path.join(HERE, "..", "..", "templates")
sys.path.insert(0, os.path.join(HERE, ".."))
from gen_messages import load_fixture as fixture  # noqa: E402


def as_reply_to(request, stored):
    """A stored reply, given the request's xid so that it counts."""
    return stored[:4] + request[4:8] + stored[8:]


def answer_second(stored):
    """Silent at first: the client re-sends with secs 1, and that is answered."""
    return lambda i, req, addr: [(0, as_reply_to(req, stored))] if i == 1 else []


def answer_at_once(stored):
    return lambda i, req, addr: [(0, as_reply_to(req, stored)), (0.05, make_reply(req, xid=0x11223344))]


# (what, arguments, server, exit status, requests, the start of each reply
# line that must be printed)
CASES = [
    ("default request, answered on the re-send", [SERVER_ADDR], answer_second(fixture("real-dhcpd-bootp")),
     0, 2, ["Recvd from 127.0.0.1 (reply) htype:0 hlen:0 xid:{xid} C:198.51.100.20 Y:198.51.100.50 S:198.51.100.1 "
            'sname:"bootsrv" file:"pxelinux.0" vend-rfc1395 SM:255.255.255.0']),
    ("boot file and an extended template", ["-f", "custom.img", SERVER_ADDR,
                                            os.path.join(TEMPLATES, "bootp-extended.bin")],
     answer_at_once(fixture("real-dnsmasq-offer")),
     0, 1, ["Recvd from 127.0.0.1 [len=320] (reply) htype:0 hlen:0 xid:{xid} Y:198.51.100.50 S:198.51.100.1 "
            "vend-rfc1395 DHCPtype:02",
            "Recvd from 127.0.0.1 (reply) htype:0 hlen:0 xid:287454020 C:127.0.0.2 Y:127.0.0.9"]),
    ("ORB magic and template", ["-m", "79.82.66.0", SERVER_ADDR, os.path.join(TEMPLATES, "orb-mask.bin")],
     answer_at_once(fixture("orb-reply")),
     0, 1, ["Recvd from 127.0.0.1 (reply)52.54.00.12.34.56 xid:{xid} Y:198.51.100.20 vend-orb SM:255.255.255.0"]),
    ("client id template, a long reply", [SERVER_ADDR, os.path.join(TEMPLATES, "bootp-clientid.bin")],
     answer_at_once(fixture("extended-1024-tag-in-last-byte")),
     0, 1, ["Recvd from 127.0.0.1 [len=1024] (reply)52.54.00.12.34.56 xid:{xid} vend-rfc1395 T128:00.00."]),
]


def main():
    netns.enter_namespace()
    failed = 0
    for what, args, handler, status, requests, replies in CASES:
        with FakeServer(handler) as srv:
            p = netns.start(args)
            out, err = p.communicate(timeout=30)
        xid = "%d" % p.pid
        print("== %s: status %d" % (what, p.returncode))
        for _, data, _ in srv.requests:
            print("request " + (data[:4] + bytes(4) + data[8:]).hex())
        lines = [line.replace("xid:" + xid, "xid:{xid}") for line in out.splitlines()]
        for line in lines:
            print(line)
        for line in err.splitlines():
            print("stderr: " + line)
        wrong = []
        if p.returncode != status:
            wrong.append("exit status %d, not %d" % (p.returncode, status))
        if len(srv.requests) != requests:
            wrong.append("%d requests, not %d" % (len(srv.requests), requests))
        wrong += ["no line " + r for r in replies if not any(line.startswith(r) for line in lines)]
        for w in wrong:
            print("FAIL: %s: %s" % (what, w))
        failed += bool(wrong)
    sys.stdout.flush()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
