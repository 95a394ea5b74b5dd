"""The real client against real servers (ISC dhcpd, dnsmasq, Kea), in the
two-namespace lab, with tshark's decode of the same exchange as a check.

  test_interop.py dhcpd|dnsmasq|kea
"""

import os
import re
import sys
import time
import unittest

import lab
import netns
from lab import CLIENT_OWN, POOL, SERVER

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "templates")
KIND = sys.argv[1] if len(sys.argv) > 1 else ""
PROGRAMS = {"dhcpd": ["dhcpd"], "dnsmasq": ["dnsmasq"], "kea": ["kea-dhcp4"]}

# Printed option names -> tags, for comparing with tshark's option list.
TAGS = {"SM": 1, "TZ": 2, "GW": 3, "DNS": 6, "HN": 12, "DNAM": 15, "IP-bcast1": 28, "NTPSRV": 42,
        "DHCPreq": 50, "DHCPlease": 51, "DHCPtype": 53, "DHCPSid": 54}


def template(name):
    return os.path.join(TEMPLATES, name + ".bin")


def probe(args, capture=True):
    """Run the client in the lab; returns (result, pid, tshark packets)."""
    cap = lab.Capture() if capture else None
    if cap:
        cap.__enter__()
    try:
        t0 = time.monotonic()
        p = netns.start(args)
        out, err = p.communicate(timeout=40)
        p.elapsed = time.monotonic() - t0
        p.out, p.err = out, err
    finally:
        if cap:
            cap.__exit__(None, None, None)
    return p, (cap.packets() if cap else [])


def line_fields(line):
    """What our decode says, in tshark's terms."""
    f = {}
    for key, pat in [("xid", r" xid:(-?\d+)"), ("secs", r" secs:(\d+)"), ("ciaddr", r" C:(\S+)"),
                     ("yiaddr", r" Y:(\S+)"), ("siaddr", r" S:(\S+)"), ("sname", r' sname:"([^"]*)"'),
                     ("file", r' file:"([^"]*)"')]:
        m = re.search(pat, line)
        f[key] = m.group(1) if m else None
    vend = line.split(" vend-rfc1395", 1)[1] if " vend-rfc1395" in line else ""
    f["options"] = [TAGS[n] if n in TAGS else int(n[1:]) for n in re.findall(r" (T\d+|[A-Za-z][\w-]*):", vend)]
    return f


def shark_fields(pkt):
    opts = [int(x) for x in pkt["dhcp.option.type"].split(",") if x and int(x) not in (0, 255)]
    return {"xid": str(int(pkt["dhcp.id"], 16)), "secs": pkt["dhcp.secs"] if pkt["dhcp.secs"] != "0" else None,
            "ciaddr": None if pkt["dhcp.ip.client"] == "0.0.0.0" else pkt["dhcp.ip.client"],
            "yiaddr": None if pkt["dhcp.ip.your"] == "0.0.0.0" else pkt["dhcp.ip.your"],
            "siaddr": None if pkt["dhcp.ip.server"] == "0.0.0.0" else pkt["dhcp.ip.server"],
            "sname": pkt["dhcp.server"] or None, "file": pkt["dhcp.file"] or None, "options": opts}


class Interop(unittest.TestCase):
    # A fresh server per test: a lease granted in one test must not decide
    # what the next one sees.
    def setUp(self):
        self.server = lab.Server(KIND)
        self.server.__enter__()

    def tearDown(self):
        self.server.__exit__(None, None, None)

    def answered(self, args, reply_line, extra_out="", request_line=None):
        """The client gets a reply, prints exactly reply_line for it (and
        request_line for its request, when given), ends with status 0, and
        tshark agrees with both decoded lines."""
        p, packets = probe(args)
        self.assertEqual(p.returncode, 0, p.out + p.err + self.server.logtext()[-2000:])
        lines = p.out.splitlines()
        sent = [ln for ln in lines if ln.startswith("Sending to")]
        recvd = [ln for ln in lines if ln.startswith("Recvd from")]
        if request_line is not None:
            self.assertEqual(sent[0], request_line.format(pid=p.pid))
        self.assertEqual(recvd[0], reply_line.format(pid=p.pid))
        if extra_out:
            self.assertIn(extra_out, p.out)
        self.assertTrue(p.elapsed < 4, p.elapsed)
        requests = [pk for pk in packets if pk["dhcp.type"] == "1"]
        replies = [pk for pk in packets if pk["dhcp.type"] == "2"]
        self.assertEqual(line_fields(sent[0]), shark_fields(requests[0]))
        self.assertEqual(line_fields(recvd[0]), shark_fields(replies[0]))
        return p

    def unanswered(self, args, short=False):
        p, _ = probe(args, capture=False)
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.err.endswith("no response from %s\n" % SERVER), p.err)
        self.assertNotIn("Recvd from", p.out)
        self.assertEqual(p.out.count("received short packet"), 11 if short else 0)
        return p


R = "Recvd from " + SERVER + " (reply) htype:0 hlen:0 xid:{pid} "
S = "Sending to " + SERVER + " (request) htype:0 hlen:0 xid:{pid} C:" + CLIENT_OWN + " vend-rfc1395"
# Debian's installer maps the host name to 127.0.1.1: the request must still
# name the address the client sends from on the server's link.
STOCK_HOST = "127.0.1.1"
DHCPD_OPTS = "SM:255.255.255.0 GW:198.51.100.1 DNS:198.51.100.2,198.51.100.3 NTPSRV:198.51.100.4 DNAM:\"example.test\""
DHCPD_FIXED = "C:%s Y:%s S:%s sname:\"bootsrv\" file:\"pxelinux.0\" vend-rfc1395 " % (CLIENT_OWN, POOL, SERVER)


class Dhcpd(Interop):
    def test_default_request(self):
        self.answered([SERVER], R + DHCPD_FIXED + DHCPD_OPTS)

    def test_default_request_from_a_stock_host(self):
        with netns.own_name_maps_to(STOCK_HOST):
            self.answered([SERVER], R + DHCPD_FIXED + DHCPD_OPTS, request_line=S)

    def test_boot_file_request(self):
        # The server keys on the file asked for and answers with its path.
        p = self.answered(["-f", "custom.img", SERVER],
                          R + DHCPD_FIXED.replace('"pxelinux.0"', '"/srv/tftp/custom.img"') + DHCPD_OPTS)
        self.assertIn(' file:"custom.img" ', p.out.splitlines()[1])

    def test_inform(self):
        self.answered([SERVER, template("dhcp-inform")],
                      R + "C:%s S:%s sname:\"bootsrv\" file:\"pxelinux.0\" vend-rfc1395 DHCPtype:05 "
                      "DHCPSid:198.51.100.1 " % (CLIENT_OWN, SERVER) + DHCPD_OPTS)

    def test_discover_with_client_id(self):
        self.answered([SERVER, template("dhcp-discover-clientid")],
                      R + DHCPD_FIXED + "DHCPtype:02 DHCPSid:198.51.100.1 DHCPlease:3600 " + DHCPD_OPTS)

    def test_bootp_with_client_id(self):
        self.answered([SERVER, template("bootp-clientid")], R + DHCPD_FIXED + DHCPD_OPTS)

    def test_extended_template(self):
        self.answered([SERVER, template("bootp-extended")],
                      R + DHCPD_FIXED + "SM:255.255.255.0 GW:198.51.100.1 DNS:198.51.100.2,198.51.100.3 "
                      "DNAM:\"example.test\" NTPSRV:198.51.100.4",
                      extra_out="warning: extended options in use (len > 64)\n")


DNSMASQ_OPTS = ("SM:255.255.255.0 IP-bcast1:C6.33.64.FF DNAM:\"example.test\" DNS:198.51.100.2 "
                "GW:198.51.100.1")


class Dnsmasq(Interop):
    def test_inform(self):
        self.answered([SERVER, template("dhcp-inform")],
                      R + "C:%s S:%s vend-rfc1395 DHCPtype:05 DHCPSid:198.51.100.1 " % (CLIENT_OWN, SERVER)
                      + DNSMASQ_OPTS)

    def test_inform_from_a_stock_host(self):
        # With C:127.0.1.1 the server could place the client in no subnet
        # and left out the mask and broadcast address.
        with netns.own_name_maps_to(STOCK_HOST):
            self.answered([SERVER, template("dhcp-inform")],
                          R + "C:%s S:%s vend-rfc1395 DHCPtype:05 DHCPSid:198.51.100.1 " % (CLIENT_OWN, SERVER)
                          + DNSMASQ_OPTS, request_line=S + " DHCPtype:08")

    def test_discover_with_client_id(self):
        self.answered([SERVER, template("dhcp-discover-clientid")],
                      R.replace("(reply)", "[len=320] (reply)") + "Y:%s S:%s vend-rfc1395 DHCPtype:02 "
                      "DHCPSid:198.51.100.1 DHCPlease:3600 T58:00.00.07.08 T59:00.00.0C.4E SM:255.255.255.0 "
                      "IP-bcast1:C6.33.64.FF HN:\"probe-client\" DNAM:\"example.test\" DNS:198.51.100.2 "
                      "GW:198.51.100.1" % (POOL, SERVER))

    def test_default_request_is_not_answered(self):
        self.unanswered([SERVER])

    def test_bootp_with_client_id_is_not_answered(self):
        # A reservation for the id is not enough: plain BOOTP gets nothing.
        self.unanswered([SERVER, template("bootp-clientid")])


KEA_BOOTP = (R + "C:%s Y:%s S:%s sname:\"bootsrv\" file:\"pxelinux.0\" vend-rfc1395 SM:255.255.255.0 "
             "GW:198.51.100.1 DNS:198.51.100.2 HN:\"probe-client\"" % (CLIENT_OWN, CLIENT_OWN, SERVER))


class Kea(Interop):
    def test_bootp_with_client_id(self):
        self.answered([SERVER, template("bootp-clientid")], KEA_BOOTP)

    def test_bootp_with_client_id_from_a_stock_host(self):
        # With C:127.0.1.1 the reply went to 127.0.1.1 and never came back.
        with netns.own_name_maps_to(STOCK_HOST):
            self.answered([SERVER, template("bootp-clientid")], KEA_BOOTP,
                          request_line=S + " T61:01.52.54.00.12.34.56")

    def test_extended_template(self):
        self.answered([SERVER, template("bootp-extended")], KEA_BOOTP,
                      extra_out="warning: extended options in use (len > 64)\n")

    def test_dhcp_reply_is_short(self):
        # Kea's DHCP OFFER is not padded to 300 bytes: the client shows it as
        # short, never counts it, and gives up after eleven seconds.
        self.unanswered([SERVER, template("dhcp-discover-clientid")], short=True)

    def test_request_without_identity_is_dropped(self):
        self.unanswered([SERVER])


def main():
    classes = {"dhcpd": Dhcpd, "dnsmasq": Dnsmasq, "kea": Kea}
    if KIND not in classes:
        sys.exit("usage: test_interop.py dhcpd|dnsmasq|kea")
    need = PROGRAMS[KIND] + ["tshark", "ip", "ss"]
    if lab.missing(*need):
        print("SKIP: %s not installed (tools/setup installs it)" % " ".join(lab.missing(*need)))
        sys.exit(netns.SKIP)
    lab.enter()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(classes[KIND])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
