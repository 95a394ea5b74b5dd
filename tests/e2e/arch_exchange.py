"""Exchanges whose every byte two builds of the client must agree on.

Runs the client named by CFGPROBE (a native build, or a cross build under
an emulator) against a scripted server inside private namespaces, and
prints each request it sent, in hex with the xid zeroed, and its output
with the xid written as {xid}. Two builds are alike when their prints are
equal byte for byte; tools/test-arch compares them.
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


CASES = [
    ("default request, answered on the re-send", [SERVER_ADDR], answer_second(fixture("real-dhcpd-bootp"))),
    ("boot file and an extended template", ["-f", "custom.img", SERVER_ADDR,
                                            os.path.join(TEMPLATES, "bootp-extended.bin")],
     answer_at_once(fixture("real-dnsmasq-offer"))),
    ("ORB magic and template", ["-m", "79.82.66.0", SERVER_ADDR, os.path.join(TEMPLATES, "orb-mask.bin")],
     answer_at_once(fixture("orb-reply"))),
    ("client id template, a long reply", [SERVER_ADDR, os.path.join(TEMPLATES, "bootp-clientid.bin")],
     answer_at_once(fixture("extended-1024-tag-in-last-byte"))),
]


def main():
    netns.enter_namespace()
    for what, args, handler in CASES:
        with FakeServer(handler) as srv:
            p = netns.start(args)
            out, err = p.communicate(timeout=30)
        xid = "%d" % p.pid
        print("== %s: status %d" % (what, p.returncode))
        for _, data, _ in srv.requests:
            print("request " + (data[:4] + bytes(4) + data[8:]).hex())
        for line in out.splitlines():
            print(line.replace("xid:" + xid, "xid:{xid}"))
        for line in err.splitlines():
            print("stderr: " + line)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
