"""The README's examples are what a user sees.

Each run the README quotes is made again in the demo's lab (tests/e2e/lab.py,
its client side holding only its own address, as a real host does), as root
or as a user with a copy of the binary that has the package's capability
only, and must print the quoted lines; the run's xid and a holder's pid are
put back as the README has them. Every quoted output block has a run here,
so that a new one cannot go unchecked. The table of which request each
server answers is run as it reads, as root and without root, for each
server installed. The manual's monitoring check counts the replies to its
own request only.

  examples_test.py SOURCE-DIR
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOP = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
import lab  # noqa: E402
import netns  # noqa: E402
import test_sharing  # noqa: E402
from netns import FakeServer, make_reply  # noqa: E402

SERVER = lab.SERVER
SRV_NETNS = "/run/netns/" + lab.SRV_NS
TEMPLATES = os.path.join(TOP, "templates")
NOBODY = 65534
XID, PID = "9051", "412"  # the README's xid and holder pid
NOTES = ("udp/bootps: unknown service -- using port 67", "udp/bootpc: unknown service -- using port 68")
PROGRAMS = {"dhcpd": "dhcpd", "dnsmasq": "dnsmasq", "kea": "kea-dhcp4"}
NAMES = {"ISC dhcpd": "dhcpd", "dnsmasq": "dnsmasq", "Kea": "kea"}
TEMPLATE_NAMES = sorted(f[:-4] for f in os.listdir(TEMPLATES) if f.endswith(".bin"))


def readme():
    with open(os.path.join(TOP, "README.md")) as f:
        return f.read()


def words(text):
    """Text with its line breaks and runs of blanks as single blanks."""
    return " ".join(text.split())


def text_blocks(text):
    """The README's quoted output: its ```text blocks, as lists of lines."""
    return [b.splitlines() for b in re.findall(r"^```text\n(.*?)^```$", text, re.M | re.S)]


def server_version(kind):
    """The installed server's version, as its maker numbers its series."""
    cmd = {"dhcpd": ["dhcpd", "--version"], "dnsmasq": ["dnsmasq", "--version"], "kea": ["kea-dhcp4", "-v"]}[kind]
    out = subprocess.run(cmd, capture_output=True, text=True)
    m = re.search(r"(?:isc-dhcpd-|version |^)(\d+\.\d+)", out.stdout + out.stderr, re.M)
    return m.group(1) if m else "unknown"


def capable_copy():
    """A copy of the binary with the package's capability, runnable by nobody."""
    path = netns.binary_for_anyone()
    lab.sh("setcap", "cap_net_bind_service=+ep", path)
    return path


def as_nobody():
    os.setgid(NOBODY)
    os.setuid(NOBODY)


class Run:
    """One finished run: its status, its lines (both streams, in the order
    written), its stderr lines without the two port notes, and its pid."""

    def __init__(self, args, program=None, user=None):
        p = subprocess.Popen([program or netns.binary()] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, preexec_fn=user)
        self.pid = p.pid
        self.out, self.err = p.communicate(timeout=40)
        self.status = p.returncode

    def answered(self):
        return self.status == 0 and any(ln.startswith("Recvd from %s " % SERVER) and " (reply) " in ln
                                        and " xid:%d " % self.pid in ln for ln in self.out.splitlines())

    def errors(self):
        return [ln for ln in self.err.splitlines() if ln not in NOTES]


def merged(args):
    """The lines of a run as a terminal shows them: both streams in one, in
    the order written (each line is written when it is complete), the xid
    as the README has it."""
    p = subprocess.Popen([netns.binary()] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out, _ = p.communicate(timeout=40)
    return p.returncode, out.replace("xid:%d " % p.pid, "xid:%s " % XID).splitlines()


def holder(name, user=None):
    """A process of that name holding port 68 (bound by root, as a DHCP
    client binds it), running as user."""
    return test_sharing.holder_process("0.0.0.0", name=name.encode(), user=user)


class WideRange(lab.Server):
    """dnsmasq with free addresses in its range besides the reserved one."""

    def _dnsmasq(self):
        cmd, env = super()._dnsmasq()
        narrow = "--dhcp-range=%s,%s," % (lab.POOL, lab.POOL)
        return [c.replace(narrow, "--dhcp-range=%s,198.51.100.60," % lab.POOL) for c in cmd], env


def installed(kind):
    if lab.missing(PROGRAMS[kind]):
        raise unittest.SkipTest("%s is not installed (tools/setup test installs it where the release has it)"
                                % PROGRAMS[kind])


class QuotedRuns(unittest.TestCase):
    """Each quoted block, made again."""

    @classmethod
    def setUpClass(cls):
        cls.capable = capable_copy()
        cls.readme = readme()
        cls.blocks = text_blocks(cls.readme)

    def block(self, first):
        found = [b for b in self.blocks if b and b[0].startswith(first)]
        self.assertEqual(len(found), 1, "README.md: no single ```text block starting %r" % first)
        return found[0]

    def test_every_quoted_block_is_made_here(self):
        made = ["cfgprobe: version", "cfgprobe: port 68 is held by", "bind BOOTPC port:", "no response from"]
        self.assertEqual([b[0] for b in self.blocks if not any(b[0].startswith(m) for m in made)], [])

    def test_the_exchange_with_isc_dhcpd(self):
        installed("dhcpd")
        with lab.Server("dhcpd"):
            status, lines = merged([SERVER])
        self.assertEqual(status, 0)
        self.assertEqual(lines, self.block("cfgprobe: version"))
        out = subprocess.run(["dhcpd", "--version"], capture_output=True, text=True)
        version = re.search(r"isc-dhcpd-(\d+\.\d+\.\d+)", out.stdout + out.stderr).group(1)
        self.assertIn("`cfgprobe %s`, as root, against ISC dhcpd %s" % (SERVER, version), words(self.readme))

    def test_beside_the_hosts_dhcp_client(self):
        # The host's client runs as root: as root the run names it and sends
        # beside it; without root it cannot see whose socket it is.
        cases = [
            ("as root", None, None, 0, "cfgprobe: port 68 is held by"),
            ("without root", self.capable, as_nobody, 1, "bind BOOTPC port:"),
        ]
        for what, program, user, status, first in cases:
            with self.subTest(what), holder("dhclient") as h, \
                    FakeServer(lambda i, req, addr: [(0, make_reply(req))], addr=SERVER, netns_path=SRV_NETNS):
                r = Run([SERVER], program=program, user=user)
                self.assertEqual(r.status, status, r.err)
                self.assertEqual([ln.replace("(pid %d)" % h.pid, "(pid %s)" % PID) for ln in r.errors()],
                                 self.block(first))

    def test_another_run_without_root(self):
        # The capability hides the first run from its own user too.
        with FakeServer(addr=SERVER, netns_path=SRV_NETNS) as silent:
            first = subprocess.Popen([self.capable, SERVER], preexec_fn=as_nobody, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 10  # it holds the port once it has sent
                while time.monotonic() < deadline and not silent.requests:
                    time.sleep(0.02)
                r = Run([SERVER], program=self.capable, user=as_nobody)
            finally:
                first.kill()
                first.wait()
        self.assertEqual(r.status, 1)
        self.assertEqual(r.errors(), self.block("bind BOOTPC port:"))
        self.assertIn("A second run without root while a first one runs gets the same three lines", words(self.readme))

    def test_no_response_without_root_beside_a_late_holder(self):
        # A silent server, and the host's DHCP client (root's, so nobody
        # cannot name it) binding the port one second into the run.
        with FakeServer(addr=SERVER, netns_path=SRV_NETNS) as silent:
            run = subprocess.Popen([self.capable, SERVER], preexec_fn=as_nobody, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
            try:
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and len(silent.requests) < 2:
                    time.sleep(0.02)
                with holder("dhclient"):
                    _, err = run.communicate(timeout=30)
            finally:
                if run.poll() is None:
                    run.kill()
                    run.communicate()
        self.assertEqual(run.returncode, 1)
        self.assertEqual([ln for ln in err.splitlines() if ln not in NOTES], self.block("no response from"))

    def test_the_limited_broadcast_without_a_default_route(self):
        r = Run(["255.255.255.255"])
        self.assertEqual((r.status, r.errors()), (1, ["sendto server: Network is unreachable"]))
        self.assertIn("`sendto server: Network is unreachable` otherwise", words(self.readme))

    def test_a_closed_output_pipe(self):
        # cfgprobe SERVER | head -1: the run is killed by SIGPIPE at its next line.
        with FakeServer(addr=SERVER, netns_path=SRV_NETNS):
            p = subprocess.Popen([netns.binary(), SERVER], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            first = p.stdout.readline()
            p.stdout.close()
            p.wait(20)
        self.assertEqual((first, p.returncode), (b"cfgprobe: version 2.4.3\n", -signal.SIGPIPE))
        self.assertIn("| killed by SIGPIPE (141 in a shell) | its output pipe closed early, as `cfgprobe SERVER \\| "
                      "head -1` does", words(self.readme))


def table_claims(text):
    """server kind -> (the versions its row names, {"root": requests, "nobody": requests})
    from the README's table of which request each server answers."""
    section = re.search(r"^### Which request each server answers\n(.*?)^#", text, re.M | re.S).group(1)
    claims = {}
    for row in re.findall(r"^\| (.+) \|$", section, re.M)[1:]:
        server, root, nobody = [c.strip() for c in row.split(" | ")]
        name = next(n for n in NAMES if server.startswith(n))
        versions = re.findall(r"\b\d+\.\d+\b", server)

        def requests(cell):
            found = set(re.findall(r"`([\w-]+)\.bin`", cell))
            if "the default request" in cell:
                found.add("default")
            if "`-f NAME`" in cell:
                found.add("boot file")
            if "every template" in cell:
                found.update(TEMPLATE_NAMES)
            return found
        said = {"root": requests(root)}
        said["nobody"] = said["root"] if nobody.startswith("the same") else requests(nobody)
        claims[NAMES[name]] = (versions, said)
    return claims


def templates_for_anyone():
    """The templates where an unprivileged user can read them, in the
    private TMPDIR: the checkout may be where only root can (/root)."""
    d = tempfile.mkdtemp(prefix="cfgprobe-templates-")
    os.chmod(d, 0o755)
    for name in TEMPLATE_NAMES:
        shutil.copy(os.path.join(TEMPLATES, name + ".bin"), d)
        os.chmod(os.path.join(d, name + ".bin"), 0o644)
    return d


def args_for(request, templates):
    if request == "default":
        return [SERVER]
    if request == "boot file":
        return ["-f", "custom.img", SERVER]
    return [SERVER, os.path.join(templates, request + ".bin")]


class ServerTable(unittest.TestCase):
    """The table, run as it reads: what a row says is answered, as root and
    without root, is answered (a reply with our xid counted, status 0);
    what ISC dhcpd answers only as root gets "no response" without."""

    @classmethod
    def setUpClass(cls):
        cls.capable = capable_copy()
        cls.claims = table_claims(readme())
        cls.templates = templates_for_anyone()

    def test_the_table_names_every_server(self):
        self.assertEqual(sorted(self.claims), sorted(PROGRAMS))
        self.assertTrue(all(said["root"] for _, said in self.claims.values()), self.claims)

    def check_server(self, kind):
        installed(kind)
        versions, said = self.claims[kind]
        self.assertIn(server_version(kind), versions, "README.md's table does not name this %s" % kind)
        users = {"root": (None, None), "nobody": (self.capable, as_nobody)}
        for who, requests in said.items():
            for request in sorted(requests):
                with self.subTest(who=who, request=request), lab.Server(kind):
                    r = Run(args_for(request, self.templates), *users[who])
                    self.assertTrue(r.answered(), r.out + r.err)
        return said

    def test_isc_dhcpd(self):
        said = self.check_server("dhcpd")
        # Its replies but the INFORM's go to the address it assigns: without
        # root, never heard. Two of them, run through (11 s each).
        for request in ("default", "dhcp-discover-clientid"):
            self.assertNotIn(request, said["nobody"])
            with self.subTest(who="nobody", request=request), lab.Server("dhcpd"):
                r = Run(args_for(request, self.templates), self.capable, as_nobody)
                self.assertEqual(r.status, 1)
                self.assertIn("no response from %s" % SERVER, r.err.splitlines())

    def test_dnsmasq(self):
        self.check_server("dnsmasq")
        # "a free address of its range": a DISCOVER whose client id has no
        # reservation, to a range with room.
        d = tempfile.mkdtemp()
        os.chmod(d, 0o755)
        path = os.path.join(d, "unreserved.bin")
        with open(path, "wb") as f:
            f.write(subprocess.run([sys.executable, os.path.join(TOP, "tools", "mktemplate"), "53=u8:1",
                                    "61=hex:01:aa:bb:cc:dd:ee:ff"], capture_output=True, check=True).stdout)
        with WideRange("dnsmasq"):
            r = Run([SERVER, path])
        shutil.rmtree(d)
        self.assertTrue(r.answered(), r.out + r.err)
        self.assertRegex(r.out, r"DHCPtype:02")

    def test_kea(self):
        self.check_server("kea")


def monitoring_check():
    """The manual's monitoring check, as sh reads it."""
    with open(os.path.join(TOP, "man", "cfgprobe.1.in")) as f:
        page = f.read()
    src = re.search(r"^A monitoring check.*?^\.nf\n(.*?)^\.fi$", page, re.M | re.S).group(1)
    for troff, char in [(r"\-", "-"), (r"\(aq", "'"), (r"\(dq", '"'), (r"\e", "\\")]:
        src = src.replace(troff, char)
    return src


class MonitoringCheck(unittest.TestCase):
    def run_check(self, server, handler=None):
        d = tempfile.mkdtemp()
        try:
            os.symlink(netns.binary(), os.path.join(d, "cfgprobe"))
            script = monitoring_check().replace("192.0.2.10", server)
            env = dict(os.environ, PATH=d + ":" + os.environ["PATH"])
            with FakeServer(handler, addr=SERVER, netns_path=SRV_NETNS):
                r = subprocess.run(["sh", "-c", script], capture_output=True, text=True, env=env, timeout=40)
        finally:
            shutil.rmtree(d)
        return r.returncode, r.stdout

    def test_counts_its_own_replies_only(self):
        # Two strays (replies to other requests) and the reply.
        def answer(i, req, addr):
            return [(0, make_reply(req, xid=1)), (0, make_reply(req, xid=77)), (0, make_reply(req))]
        self.assertEqual(self.run_check(SERVER, answer), (0, "OK - 1 replies\n"))

    def test_says_what_failed(self):
        self.assertEqual(self.run_check("255.255.255.255"), (2, "CRITICAL - sendto server: Network is unreachable\n"))


if __name__ == "__main__":
    if os.environ.get("CFGPROBE_E2E_NETNS") != "1":
        missing = lab.missing("ip", "ss", "setcap")
        if missing:
            print("SKIP: %s not installed (tools/setup test)" % " ".join(missing))
            sys.exit(netns.SKIP)
    lab.enter()
    lab.up()
    # A real host holds its own address only: not the pool's that dhcpd
    # assigns (the lab gives it that too, for the runs that need it).
    subprocess.run(["ip", "addr", "del", lab.POOL + "/24", "dev", "vc"], check=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
