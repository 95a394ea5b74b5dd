"""A two-host lab for real servers, inside the namespaces of netns.py.

The calling process's own (private) network namespace is the client side;
a named namespace made under a private /run/netns is the server side. A veth
pair joins them:

    client side  vc: 198.51.100.20/24 (own address) and 198.51.100.50/24
                     (the server's one-address pool, so replies sent to
                     yiaddr arrive)
    server side  vs: 198.51.100.1/24

Everything lives and dies with the test's namespaces; nothing leaves them.
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import netns

CLIENT_OWN = "198.51.100.20"
POOL = "198.51.100.50"
SERVER = "198.51.100.1"
SRV_NS = "cfgprobe-srv"
CLIENT_ID = "01:52:54:00:12:34:56"  # option 61: type 1, a made-up MAC


class ServerFailed(Exception):
    """A server that would not start: which one, and its own error lines."""

    def __init__(self, kind, what, log):
        self.kind = kind
        lines = [ln.rstrip() for ln in log.splitlines() if ln.strip()]
        errors = [ln for ln in lines if re.search(r"error|fail|fatal|invalid|unknown|unexpected|expecting|bad |"
                                                  r"not configured|can.t|cannot|refus|\bline \d+", ln, re.I)]
        self.lines = errors or lines[-10:]
        super().__init__("%s %s" % (kind, what))


def sh(*cmd, **kw):
    return subprocess.run(list(cmd), check=True, capture_output=True, text=True, **kw)


def sysctl(name, value=None):
    """A network setting of this namespace (/proc/sys/net is the reader's
    own): its value, after setting it when value is given."""
    path = "/proc/sys/" + name.replace(".", "/")
    if value is not None:
        with open(path, "w") as f:
            f.write(str(value))
    with open(path) as f:
        return f.read().strip()


def enter():
    netns.enter_namespace(client_addr=CLIENT_OWN)


def missing(*programs):
    return [p for p in programs if shutil.which(p) is None]


_netns_dir_mounted = False


def private_netns_dir():
    """A /run/netns of our own mount namespace, so that the names of the
    namespaces we make never appear on the machine (once per process)."""
    global _netns_dir_mounted
    if not _netns_dir_mounted:
        os.makedirs("/run/netns", exist_ok=True)
        sh("mount", "-t", "tmpfs", "cfgprobe-netns", "/run/netns")
        _netns_dir_mounted = True


def up():
    """Make the server namespace and the veth link (idempotent per process)."""
    if os.path.exists("/run/netns/" + SRV_NS):
        return
    private_netns_dir()
    sh("ip", "netns", "add", SRV_NS)
    sh("ip", "link", "add", "vc", "type", "veth", "peer", "name", "vs", "netns", SRV_NS)
    sh("ip", "addr", "add", CLIENT_OWN + "/24", "dev", "vc")
    sh("ip", "addr", "add", POOL + "/24", "dev", "vc")
    sh("ip", "link", "set", "vc", "up")
    sh("ip", "netns", "exec", SRV_NS, "ip", "link", "set", "lo", "up")
    sh("ip", "netns", "exec", SRV_NS, "ip", "addr", "add", SERVER + "/24", "dev", "vs")
    sh("ip", "netns", "exec", SRV_NS, "ip", "link", "set", "vs", "up")
    # Let duplicate address detection and the link settle.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        client = sh("ip", "-o", "link", "show", "vc").stdout
        server = sh("ip", "netns", "exec", SRV_NS, "ip", "-o", "link", "show", "vs").stdout
        if "state UP" in client and "state UP" in server:
            break
        time.sleep(0.05)


def bootp_hook():
    """Kea's BOOTP hook library, wherever this architecture keeps it."""
    found = glob.glob("/usr/lib/*/kea/hooks/libdhcp_bootp.so") + glob.glob("/usr/lib/kea/hooks/libdhcp_bootp.so")
    if not found:
        raise ServerFailed("kea", "cannot start", "Kea's BOOTP hook library (libdhcp_bootp.so) is not installed")
    return found[0]


class Server:
    """A real server started in the server namespace, in the foreground,
    with its files in a temporary directory; stopped by its PID."""

    def __init__(self, kind, **options):
        self.kind = kind
        self.options = options
        self.dir = tempfile.mkdtemp(prefix="cfgprobe-%s-" % kind)
        self.proc = None

    def __enter__(self):
        up()
        try:
            cmd, env = getattr(self, "_" + self.kind)()
        except BaseException:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        self.log = open(os.path.join(self.dir, "log"), "w+")
        self.proc = subprocess.Popen(["ip", "netns", "exec", SRV_NS] + cmd, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=env, cwd=self.dir)
        try:
            self._wait_ready()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        # Should the server have outlived the process we started, its own
        # pid file names it; it is ours if its command line names our files.
        for pidfile in glob.glob(os.path.join(self.dir, "*.pid")):
            try:
                with open(pidfile) as f:
                    pid = int(f.read().split()[0])
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if self.dir.encode() in f.read():
                        os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError, IndexError):
                pass
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def logtext(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def _wait_ready(self):
        # A UDP socket on port 67 in the server namespace means it listens
        # (dhcpd and Kea use raw sockets too, but also bind port 67).
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise ServerFailed(self.kind, "exited at start (status %d)" % self.proc.returncode, self.logtext())
            out = subprocess.run(["ip", "netns", "exec", SRV_NS, "ss", "-uanp"], capture_output=True,
                                 text=True).stdout
            if ":67 " in out:
                time.sleep(0.3)
                return
            time.sleep(0.1)
        raise ServerFailed(self.kind, "did not listen on port 67 within 10 s", self.logtext())

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _dhcpd(self):
        conf = """
ddns-update-style none;
authoritative;
ping-check false;
default-lease-time 3600;
max-lease-time 3600;
subnet 198.51.100.0 netmask 255.255.255.0 {
  range dynamic-bootp %(pool)s %(pool)s;
  option subnet-mask 255.255.255.0;
  option routers 198.51.100.1;
  option domain-name-servers 198.51.100.2, 198.51.100.3;
  option domain-name "example.test";
  option ntp-servers 198.51.100.4;
  server-name "bootsrv";
  next-server 198.51.100.1;
  filename "pxelinux.0";
  # Key on the boot file the client asks for (the request's file field).
  if substring(packet(108, 128), 0, 10) = "custom.img" {
    filename "/srv/tftp/custom.img";
  }
}
""" % {"pool": POOL}
        with open(self._path("dhcpd.conf"), "w") as f:
            f.write(conf + self.options.get("extra", ""))
        open(self._path("dhcpd.leases"), "w").close()
        return (["dhcpd", "-4", "-f", "-d", "-cf", self._path("dhcpd.conf"), "-lf", self._path("dhcpd.leases"),
                 "-pf", self._path("dhcpd.pid"), "vs"], None)

    def _dnsmasq(self):
        return (["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--user=root", "--group=root",
                 "--interface=vs", "--bind-interfaces", "--dhcp-authoritative", "--log-dhcp",
                 "--dhcp-range=%s,%s,255.255.255.0,1h" % (POOL, POOL),
                 "--dhcp-host=id:%s,%s,probe-client" % (CLIENT_ID, POOL),
                 "--dhcp-option=option:router,198.51.100.1",
                 "--dhcp-option=option:dns-server,198.51.100.2",
                 "--dhcp-option=option:domain-name,example.test",
                 "--dhcp-leasefile=" + self._path("leases"), "--pid-file=" + self._path("pid")], None)

    def _kea(self):
        conf = {"Dhcp4": {
            "interfaces-config": {"interfaces": ["vs"], "service-sockets-max-retries": 20,
                                  "service-sockets-retry-wait-time": 250},
            # Nothing persisted, so no lease file: Kea 2.6 refuses one
            # outside its own data directory.
            "lease-database": {"type": "memfile", "persist": False},
            "hooks-libraries": [{"library": bootp_hook()}],
            "valid-lifetime": 3600,
            "host-reservation-identifiers": ["client-id", "hw-address"],
            "subnet4": [{
                "id": 1,  # required from Kea 2.6 on
                "subnet": "198.51.100.0/24",
                "pools": [{"pool": "%s - %s" % (POOL, POOL)}],
                "option-data": [{"name": "routers", "data": "198.51.100.1"},
                                {"name": "domain-name-servers", "data": "198.51.100.2"}],
                "reservations": [{"client-id": CLIENT_ID, "ip-address": CLIENT_OWN, "hostname": "probe-client",
                                  "server-hostname": "bootsrv", "boot-file-name": "pxelinux.0",
                                  "next-server": SERVER}],
            }],
            "loggers": [{"name": "kea-dhcp4", "output_options": [{"output": "stdout"}], "severity": self.options.get("severity", "INFO"), "debuglevel": 50}],
        }}
        with open(self._path("kea.json"), "w") as f:
            json.dump(conf, f, indent=1)
        env = dict(os.environ, KEA_PIDFILE_DIR=self.dir, KEA_LOCKFILE_DIR=self.dir)
        return (["kea-dhcp4", "-c", self._path("kea.json")], env)


class Capture:
    """tshark on the client side of the link, for an independent decode."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="cfgprobe-cap-")
        self.file = os.path.join(self.dir, "x.pcap")

    def __enter__(self):
        self.proc = subprocess.Popen(["tshark", "-q", "-i", "vc", "-f", "udp port 67 or udp port 68", "-w", self.file],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None:
            if os.path.exists(self.file) and os.path.getsize(self.file) > 0:
                break
            time.sleep(0.1)
        time.sleep(0.3)
        return self

    def __exit__(self, *exc):
        time.sleep(0.3)
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()

    def packets(self):
        """tshark's own decode: a list of dicts of the fields we compare."""
        fields = ["dhcp.type", "dhcp.id", "dhcp.secs", "dhcp.ip.client", "dhcp.ip.your", "dhcp.ip.server",
                  "dhcp.server", "dhcp.file", "dhcp.option.type", "frame.len"]
        cmd = ["tshark", "-r", self.file, "-Y", "dhcp", "-T", "fields", "-E", "separator=|", "-E", "occurrence=a",
               "-E", "aggregator=,"]
        for f in fields:
            cmd += ["-e", f]
        out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
        return [dict(zip(fields, line.split("|"))) for line in out.splitlines() if line]
