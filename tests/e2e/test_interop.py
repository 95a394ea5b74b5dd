"""The real client against real servers (ISC dhcpd, dnsmasq, Kea), in the
two-namespace lab, with tshark's decode of the same exchange as a check.

  test_interop.py dhcpd|dnsmasq|kea

Every request is sent to every server, and what each server version does
with it is recorded below: the exact line of its reply, or that it does not
answer. A version with no record, or one that now behaves otherwise, fails.
With CFGPROBE_INTEROP_RECORD=1 the program prints what the installed
version does instead, in the form of the table, to record a new version.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

import lab
import netns
from lab import CLIENT_OWN, POOL, SERVER

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "templates")
KIND = sys.argv[1] if len(sys.argv) > 1 else ""
PROGRAMS = {"dhcpd": ["dhcpd"], "dnsmasq": ["dnsmasq"], "kea": ["kea-dhcp4"]}
PACKAGES = {"dhcpd": "isc-dhcp-server", "dnsmasq": "dnsmasq", "kea": "kea-dhcp4-server"}
NAMES = {"dhcpd": "ISC dhcpd", "dnsmasq": "dnsmasq", "kea": "Kea"}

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



NO_ANSWER = "no answer"


def short_only(n):
    """Status 1 after n datagrams shorter than 300 bytes, none counted."""
    return "short replies only (%d)" % n


def release():
    """The release as tools/setup names it: testing by its codename."""
    info = {}
    try:
        with open("/etc/os-release") as f:
            for ln in f:
                key, _, value = ln.strip().partition("=")
                info[key] = value.strip('"')
    except OSError:
        pass
    return "%s %s" % (info.get("ID", "unknown"), info.get("VERSION_ID") or info.get("VERSION_CODENAME", ""))


def release_lacks(package):
    """Whether apt, with package lists to go by, has no candidate for it."""
    if shutil.which("apt-cache") is None or not glob.glob("/var/lib/apt/lists/*_Packages*"):
        return False
    out = subprocess.run(["apt-cache", "policy", package], capture_output=True, text=True).stdout
    m = re.search(r"^\s*Candidate:\s*(\S+)", out, re.M)
    return m is None or m.group(1) == "(none)"


def server_version(kind):
    """The installed server's version, as its maker numbers its series."""
    if kind == "dhcpd":
        out = subprocess.run(["dhcpd", "--version"], capture_output=True, text=True)
        m = re.search(r"isc-dhcpd-(\d+\.\d+)", out.stdout + out.stderr)
    elif kind == "dnsmasq":
        out = subprocess.run(["dnsmasq", "--version"], capture_output=True, text=True)
        m = re.search(r"version (\d+\.\d+)", out.stdout)
    else:
        out = subprocess.run(["kea-dhcp4", "-v"], capture_output=True, text=True)
        m = re.match(r"(\d+\.\d+)", out.stdout.strip())
    return m.group(1) if m else "unknown"


# The requests, as (options before the server, template after it).
REQUESTS = {
    "default": ([], None),
    "boot file": (["-f", "custom.img"], None),
    "dhcp-inform": ([], "dhcp-inform"),
    "dhcp-discover-clientid": ([], "dhcp-discover-clientid"),
    "bootp-clientid": ([], "bootp-clientid"),
    "bootp-param-request": ([], "bootp-param-request"),
    "bootp-extended": ([], "bootp-extended"),
}


def request_args(name):
    before, tmpl = REQUESTS[name]
    return before + [SERVER] + ([template(tmpl)] if tmpl else [])


R = "Recvd from " + SERVER + " (reply) htype:0 hlen:0 xid:{pid} "
S = "Sending to " + SERVER + " (request) htype:0 hlen:0 xid:{pid} C:" + CLIENT_OWN + " vend-rfc1395"
# Debian's installer maps the host name to 127.0.1.1: the request must still
# name the address the client sends from on the server's link.
STOCK_HOST = "127.0.1.1"

DHCPD_OPTS = "SM:255.255.255.0 GW:198.51.100.1 DNS:198.51.100.2,198.51.100.3 NTPSRV:198.51.100.4 DNAM:\"example.test\""
DHCPD_FIXED = "C:%s Y:%s S:%s sname:\"bootsrv\" file:\"pxelinux.0\" vend-rfc1395 " % (CLIENT_OWN, POOL, SERVER)
DHCPD_4_4 = {
    "default": R + DHCPD_FIXED + DHCPD_OPTS,
    # The server keys on the file asked for and answers with its path.
    "boot file": R + DHCPD_FIXED.replace('"pxelinux.0"', '"/srv/tftp/custom.img"') + DHCPD_OPTS,
    "dhcp-inform": R + "C:%s S:%s sname:\"bootsrv\" file:\"pxelinux.0\" vend-rfc1395 DHCPtype:05 "
                   "DHCPSid:198.51.100.1 " % (CLIENT_OWN, SERVER) + DHCPD_OPTS,
    "dhcp-discover-clientid": R + DHCPD_FIXED + "DHCPtype:02 DHCPSid:198.51.100.1 DHCPlease:3600 " + DHCPD_OPTS,
    "bootp-clientid": R + DHCPD_FIXED + DHCPD_OPTS,
    "bootp-param-request": R + DHCPD_FIXED + "SM:255.255.255.0 GW:198.51.100.1 DNS:198.51.100.2,198.51.100.3 "
                           "DNAM:\"example.test\" NTPSRV:198.51.100.4",
    "bootp-extended": R + DHCPD_FIXED + "SM:255.255.255.0 GW:198.51.100.1 DNS:198.51.100.2,198.51.100.3 "
                      "DNAM:\"example.test\" NTPSRV:198.51.100.4",
}

DNSMASQ_OPTS = ("SM:255.255.255.0 IP-bcast1:C6.33.64.FF DNAM:\"example.test\" DNS:198.51.100.2 "
                "GW:198.51.100.1")
DNSMASQ_2_90 = {
    "default": NO_ANSWER,
    "boot file": NO_ANSWER,
    "dhcp-inform": R + "C:%s S:%s vend-rfc1395 DHCPtype:05 DHCPSid:198.51.100.1 " % (CLIENT_OWN, SERVER)
                   + DNSMASQ_OPTS,
    "dhcp-discover-clientid": R.replace("(reply)", "[len=320] (reply)") + "Y:%s S:%s vend-rfc1395 DHCPtype:02 "
                              "DHCPSid:198.51.100.1 DHCPlease:3600 T58:00.00.07.08 T59:00.00.0C.4E SM:255.255.255.0 "
                              "IP-bcast1:C6.33.64.FF HN:\"probe-client\" DNAM:\"example.test\" DNS:198.51.100.2 "
                              "GW:198.51.100.1" % (POOL, SERVER),
    # A reservation for the id is not enough: plain BOOTP gets nothing.
    "bootp-clientid": NO_ANSWER,
    "bootp-param-request": NO_ANSWER,
    "bootp-extended": NO_ANSWER,
}

KEA_BOOTP = (R + "C:%s Y:%s S:%s sname:\"bootsrv\" file:\"pxelinux.0\" vend-rfc1395 SM:255.255.255.0 "
             "GW:198.51.100.1 DNS:198.51.100.2 HN:\"probe-client\"" % (CLIENT_OWN, CLIENT_OWN, SERVER))
KEA_2_2 = {
    # No hardware address and no client id: nothing to find a lease by.
    "default": NO_ANSWER,
    "boot file": NO_ANSWER,
    "dhcp-inform": NO_ANSWER,
    # Kea's DHCP OFFER is not padded to 300 bytes: shown as short, never
    # counted.
    "dhcp-discover-clientid": short_only(11),
    "bootp-clientid": KEA_BOOTP,
    "bootp-param-request": NO_ANSWER,
    "bootp-extended": KEA_BOOTP,
}
# Kea 2.6 answers what 2.2 dropped: a request with neither a hardware
# address nor a client id gets a 300-byte reply with our xid, every address
# zero and a vendor area of only the cookie and end tag. It counts: op 2
# and our xid. Its answer to an INFORM is shorter than 300 bytes.
KEA_EMPTY_REPLY = R + "vend-rfc1395"
KEA_2_6 = dict(KEA_2_2, **{
    "default": KEA_EMPTY_REPLY,
    "boot file": KEA_EMPTY_REPLY,
    "dhcp-inform": short_only(11),
    "bootp-param-request": KEA_EMPTY_REPLY,
})

EXPECTED = {
    "dhcpd": {"4.4": DHCPD_4_4},
    "dnsmasq": {"2.90": DNSMASQ_2_90},
    "kea": {"2.2": KEA_2_2, "2.6": KEA_2_6},
}
# Versions measured to answer every request exactly as an earlier one.
SAME_AS = {
    "dnsmasq": {"2.91": "2.90", "2.93": "2.90"},
    "kea": {"3.0": "2.6"},
}


def expected(kind, version):
    """The table for this version: its own, or that of the one it behaves as."""
    return EXPECTED[kind].get(SAME_AS.get(kind, {}).get(version, version), {})


# The request each server answers, tried again from a stock Debian host.
STOCK_CASE = {"dhcpd": "default", "dnsmasq": "dhcp-inform", "kea": "bootp-clientid"}


def outcome(p):
    """What one run shows, in the table's terms."""
    lines = p.out.splitlines()
    recvd = [ln for ln in lines if ln.startswith("Recvd from")]
    if recvd:
        return recvd[0].replace("xid:%d " % p.pid, "xid:{pid} ").replace("xid:%d" % p.pid, "xid:{pid}")
    shorts = p.out.count("received short packet")
    return short_only(shorts) if shorts else NO_ANSWER


class Interop(unittest.TestCase):
    expected = {}
    version = ""

    # A fresh server per test: a lease granted in one test must not decide
    # what the next one sees.
    def setUp(self):
        self.server = lab.Server(KIND)
        self.server.__enter__()

    def tearDown(self):
        self.server.__exit__(None, None, None)

    def check(self, name, request_line=None):
        if name not in self.expected:
            self.fail("%s %s: no behaviour recorded for this version (CFGPROBE_INTEROP_RECORD=1 prints it)"
                      % (KIND, self.version))
        want = self.expected[name]
        args = request_args(name)
        if want == NO_ANSWER or want.startswith("short"):
            p, _ = probe(args, capture=False)
            self.assertEqual(outcome(p), want, p.out + p.err)
            self.assertEqual(p.returncode, 1)
            self.assertTrue(p.err.endswith("no response from %s\n" % SERVER), p.err)
            return
        p, packets = probe(args)
        self.assertEqual(p.returncode, 0, p.out + p.err + self.server.logtext()[-2000:])
        lines = p.out.splitlines()
        sent = [ln for ln in lines if ln.startswith("Sending to")]
        recvd = [ln for ln in lines if ln.startswith("Recvd from")]
        if request_line is not None:
            self.assertEqual(sent[0], request_line.format(pid=p.pid))
        self.assertEqual(recvd[0], want.format(pid=p.pid))
        if REQUESTS[name][1] == "bootp-extended":
            self.assertIn("warning: extended options in use (len > 64)\n", p.out)
        self.assertTrue(p.elapsed < 4, p.elapsed)
        # tshark's own decode of the same exchange agrees with both lines.
        requests = [pk for pk in packets if pk["dhcp.type"] == "1"]
        replies = [pk for pk in packets if pk["dhcp.type"] == "2"]
        self.assertEqual(line_fields(sent[0]), shark_fields(requests[0]))
        self.assertEqual(line_fields(recvd[0]), shark_fields(replies[0]))

    def test_from_a_stock_host(self):
        # With C:127.0.1.1 a server elsewhere can place the client in no
        # subnet, and a reply to ciaddr never comes back.
        name = STOCK_CASE[KIND]
        tmpl = REQUESTS[name][1]
        request_line = S + {"dhcp-inform": " DHCPtype:08", "bootp-clientid": " T61:01.52.54.00.12.34.56"}.get(tmpl, "")
        with netns.own_name_maps_to(STOCK_HOST):
            self.check(name, request_line=request_line)


class ServerThatDoesNotStart(unittest.TestCase):
    def test_is_named_with_its_own_error_lines(self):
        # What tools/demo prints: which server, and the server's own words.
        srv = lab.Server("dhcpd", extra="no-such-statement on;\n")
        with self.assertRaises(lab.ServerFailed) as failed:
            srv.__enter__()
        self.assertEqual(failed.exception.kind, "dhcpd")
        self.assertTrue(str(failed.exception).startswith("dhcpd exited at start"), str(failed.exception))
        self.assertTrue(any("dhcpd.conf line" in ln for ln in failed.exception.lines), failed.exception.lines)
        self.assertFalse(os.path.exists(srv.dir))  # nothing of it is left


def _add_case(name):
    def test(self):
        self.check(name)
    test.__doc__ = "%s: %s" % (KIND, name)
    setattr(Interop, "test_" + re.sub(r"\W+", "_", name), test)


for _name in REQUESTS:
    _add_case(_name)


def record():
    """Print what the installed version does with each request."""
    print("    # %s %s, measured by test_interop.py with CFGPROBE_INTEROP_RECORD=1" % (KIND, Interop.version))
    for name in REQUESTS:
        with lab.Server(KIND):
            p, _ = probe(request_args(name), capture=False)
        print("    %r: %r," % (name, outcome(p)), flush=True)


def main():
    if KIND not in EXPECTED:
        sys.exit("usage: test_interop.py dhcpd|dnsmasq|kea")
    need = PROGRAMS[KIND] + ["tshark", "ip", "ss"]
    if lab.missing(*PROGRAMS[KIND]) and release_lacks(PACKAGES[KIND]):
        print("SKIP: %s not installed: %s has no %s (apt has no installation candidate for %s)"
              % (" ".join(lab.missing(*PROGRAMS[KIND])), release(), NAMES[KIND], PACKAGES[KIND]))
        sys.exit(netns.SKIP)
    if lab.missing(*need):
        print("SKIP: %s not installed (tools/setup installs it)" % " ".join(lab.missing(*need)))
        sys.exit(netns.SKIP)
    Interop.version = server_version(KIND)
    Interop.expected = expected(KIND, Interop.version)
    lab.enter()
    print("%s %s" % (KIND, Interop.version))
    if os.environ.get("CFGPROBE_INTEROP_RECORD") == "1":
        record()
        return
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Interop)
    if KIND == "dhcpd":
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(ServerThatDoesNotStart))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
