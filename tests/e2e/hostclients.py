"""The host's own DHCP clients beside the client, inside the namespaces of
netns.py.

The calling process's namespaces are the host: its veth "vc" is configured
by a real DHCP client (dhclient, dhcpcd, systemd-networkd, NetworkManager,
udhcpc) from dnsmasq (or ISC dhcpd) in a server namespace at the other end:

    host side    vc: 52:54:00:12:34:56, no address until its lease
    server side  vs: 198.51.100.1/24, dnsmasq leasing 198.51.100.50 for 120 s
                 (ISC dhcpd: 198.51.100.50 for an hour, and 198.51.100.51 to
                 a BOOTP request)

The DHCP clients rewrite what a host's DHCP client rewrites (resolv.conf,
leases, routes, the host name, /run), so the host here has everything of its
own: a PID namespace (all of it dies with the test, whatever fails), /run a
tmpfs, /etc and /var/lib overlays whose changes stay in a tmpfs, /sys a
read-only sysfs of our network namespace (systemd-networkd and
NetworkManager take that as "no udev" and do not wait for it).
"""

import ctypes
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

import lab
import netns
from netns import SKIP

SERVER = lab.SERVER  # dnsmasq, on vs
LEASED = "198.51.100.50"  # the one address dnsmasq leases
SILENT = "198.51.100.3"  # a server that never answers, on vs too
BOOTP_POOL = "198.51.100.51"  # what ISC dhcpd gives a BOOTP request
MAC = "52:54:00:12:34:56"
LEASE = 120  # dnsmasq's shortest lease; T1 60 s, T2 105 s
SRV_NS = lab.SRV_NS
DEBIAN_HOSTS_ADDR = "127.0.1.1"  # where Debian's installer maps the host name
TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "templates")


def enter(host_addr):
    """Re-exec the caller in a PID namespace of its own (every process a
    test starts ends with it, even on a timeout: unshare kills the PID
    namespace's first process when it dies), then in netns.py's namespaces,
    where the host name resolves to host_addr."""
    if os.environ.get("CFGPROBE_E2E_PIDNS") != "1":
        problem = netns.namespace_problem()
        err = problem or netns._unshare_fails("--pid", "--fork", "--mount-proc")
        if err:
            print("SKIP: " + (problem or "PID namespaces are not permitted here (%s)" % err))
            sys.exit(SKIP)
        env = dict(os.environ, CFGPROBE_E2E_PIDNS="1")
        cmd = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGKILL", "--",
               sys.executable] + sys.argv
        sys.exit(subprocess.run(cmd, env=env).returncode)
    netns.enter_namespace(client_addr=host_addr)
    try:
        _private_host()
    except subprocess.CalledProcessError as e:
        # Without them a DHCP client would rewrite the machine's files: none runs.
        print("SKIP: the host's files cannot be made private here (%s: %s)"
              % (" ".join(e.cmd[:3]), (e.stderr or "").strip() or "status %d" % e.returncode))
        sys.exit(SKIP)


def _mount(*args):
    lab.sh("mount", *args)


def _private_host():
    scratch = tempfile.mkdtemp(prefix="cfgprobe-host-")
    for top in ("etc", "var/lib"):
        upper = os.path.join(scratch, top.replace("/", "-"))
        os.makedirs(upper + "/u")
        os.makedirs(upper + "/w")
        _mount("-t", "overlay", "cfgprobe-" + top.replace("/", "-"),
               "-o", "lowerdir=/%s,upperdir=%s/u,workdir=%s/w" % (top, upper, upper), "/" + top)
    # The overlay shows the machine's hosts file: ours goes on top again.
    _mount("--bind", netns._hosts_path, "/etc/hosts")
    _mount("-t", "tmpfs", "-o", "mode=755", "cfgprobe-run", "/run")
    for d in ("netns", "lock", "dbus"):
        os.makedirs("/run/" + d)
    _mount("-t", "sysfs", "-o", "ro", "cfgprobe-sys", "/sys")


def link_up():
    """The server namespace and the veth link; vc stays without address."""
    lab.sh("ip", "netns", "add", SRV_NS)
    lab.sh("ip", "link", "add", "vc", "address", MAC, "type", "veth", "peer", "name", "vs", "netns", SRV_NS)
    lab.sh("ip", "link", "set", "vc", "up")
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", SERVER + "/24", "dev", "vs"],
                ["ip", "addr", "add", SILENT + "/24", "dev", "vs"], ["ip", "link", "set", "vs", "up"]):
        lab.sh("ip", "netns", "exec", SRV_NS, *cmd)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if "state UP" in lab.sh("ip", "-o", "link", "show", "vc").stdout:
            return
        time.sleep(0.05)


class Log:
    """A program's output, each line stamped with the monotonic clock as it
    arrives (dnsmasq's own stamps are whole seconds)."""

    def __init__(self, stream, path):
        self.lines = []  # (time, text)
        self.path = path
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        with open(self.path, "w") as out:
            for line in iter(stream.readline, ""):
                with self.lock:
                    self.lines.append((time.monotonic(), line.rstrip("\n")))
                out.write(line)
                out.flush()

    def since(self, t0=0.0):
        with self.lock:
            return [(t, ln) for t, ln in self.lines if t >= t0]

    def wait_for(self, pattern, t0=0.0, timeout=10.0):
        """The first (time, line) at or after t0 matching pattern, waiting
        up to timeout seconds for it; None if none."""
        end = time.monotonic() + timeout
        while True:
            for t, ln in self.since(t0):
                if re.search(pattern, ln):
                    return t, ln
            if time.monotonic() >= end:
                return None
            time.sleep(0.1)

    def text(self):
        return "\n".join(ln for _, ln in self.since())

    def events(self):
        """dnsmasq's log without the option-by-option lines."""
        return "\n".join(ln for _, ln in self.since() if not re.search(r"sent size:|requested options:|tags:", ln))


def _stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


class Dnsmasq:
    """dnsmasq in the server namespace, one address for 120 s."""

    def __init__(self, workdir):
        self.dir = workdir

    def __enter__(self):
        # At the lowest priority: udhcpc sends its renewal from a socket
        # bound to the leased address and port 68, and closes it just after;
        # a server that wakes first on the same CPU answers into that socket,
        # and udhcpc never sees its ACK. With both on one CPU it lost 12 of
        # 48 renewals so, with no cfgprobe running (0 of 158 with the
        # server at nice 19): a loaded machine's flake, not ours.
        cmd = ["ip", "netns", "exec", SRV_NS, "nice", "-n", "19", "dnsmasq", "--no-daemon", "--conf-file=/dev/null",
               "--port=0", "--user=root", "--group=root", "--interface=vs", "--bind-interfaces", "--dhcp-authoritative",
               "--log-dhcp", "--dhcp-range=%s,%s,255.255.255.0,%ds" % (LEASED, LEASED, LEASE),
               "--dhcp-option=option:router," + SERVER,
               "--dhcp-leasefile=" + os.path.join(self.dir, "dnsmasq.leases"),
               "--pid-file=" + os.path.join(self.dir, "dnsmasq.pid")]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.log = Log(self.proc.stdout, os.path.join(self.dir, "dnsmasq.log"))
        if not self.log.wait_for(r"DHCP, IP range", timeout=10):
            _stop(self.proc)
            raise lab.ServerFailed("dnsmasq", "did not start", self.log.text())
        return self

    def __exit__(self, *exc):
        _stop(self.proc)

    def acks(self, t0=0.0):
        """Times of dnsmasq's ACKs of LEASED to our MAC (leases and
        renewals, not INFORMs) at or after t0."""
        pat = r"DHCPACK\(vs\) %s %s" % (re.escape(LEASED), MAC)
        return [t for t, ln in self.log.since(t0) if re.search(pat, ln)]


class Dhcpd:
    """ISC dhcpd in the server namespace: LEASED for the DHCP client (by its
    MAC), BOOTP_POOL for a BOOTP request; it answers BOOTP at the link's
    broadcast MAC, to the address it gives."""

    def __init__(self, workdir):
        self.dir = workdir

    def __enter__(self):
        conf = os.path.join(self.dir, "dhcpd.conf")
        with open(conf, "w") as f:
            f.write("ddns-update-style none;\nauthoritative;\nping-check false;\n"
                    "default-lease-time 3600;\nmax-lease-time 3600;\n"
                    "subnet 198.51.100.0 netmask 255.255.255.0 {\n"
                    "  range dynamic-bootp %s %s;\n  option routers %s;\n}\n"
                    "host vc { hardware ethernet %s; fixed-address %s; }\n" % (BOOTP_POOL, BOOTP_POOL, SERVER,
                                                                            MAC, LEASED))
        leases = os.path.join(self.dir, "dhcpd.leases")
        open(leases, "w").close()
        cmd = ["ip", "netns", "exec", SRV_NS, "dhcpd", "-4", "-f", "-d", "-cf", conf, "-lf", leases,
               "-pf", os.path.join(self.dir, "dhcpd.pid"), "vs"]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.log = Log(self.proc.stdout, os.path.join(self.dir, "dhcpd.log"))
        if not self.log.wait_for(r"Server starting service", timeout=10):
            _stop(self.proc)
            raise lab.ServerFailed("dhcpd", "did not start", self.log.text())
        return self

    def __exit__(self, *exc):
        _stop(self.proc)

    def acks(self, t0=0.0):
        pat = r"DHCPACK on %s to %s" % (re.escape(LEASED), MAC)
        return [t for t, ln in self.log.since(t0) if re.search(pat, ln)]


def address_lifetime():
    """vc's valid lifetime of LEASED in seconds (a large number for
    'forever'), or None while vc does not hold it."""
    out = lab.sh("ip", "-o", "-4", "addr", "show", "dev", "vc").stdout
    for line in out.splitlines():
        if " %s/" % LEASED in line:
            m = re.search(r"valid_lft (\d+|forever)", line)
            return 1 << 30 if not m or m.group(1) == "forever" else int(m.group(1))
    return None


def port68_holders():
    """ss's UDP sockets on port 68 in this namespace, one line each, with
    the sharing options each holder set where they can be read."""
    out = subprocess.run(["ss", "-uapnH"], capture_output=True, text=True).stdout
    found = []
    for ln in out.splitlines():
        if len(ln.split()) > 3 and ln.split()[3].endswith(":68"):
            m = re.search(r"pid=(\d+),fd=(\d+)", ln)
            opts = _sharing_options(int(m.group(1)), int(m.group(2))) if m else ""
            found.append(" ".join(ln.split()) + (" " + opts if opts else ""))
    return found


def packet_sockets():
    """The processes with packet sockets open here (which see every DHCP
    datagram on the link, whoever else it goes to)."""
    out = subprocess.run(["ss", "-0apnH"], capture_output=True, text=True).stdout
    return sorted(set(re.findall(r'users:\(\("([^"]+)"', out)))


def _sharing_options(pid, fd):
    """SO_REUSEADDR and SO_REUSEPORT of another process's socket, read from
    a copy of its descriptor (pidfd_getfd, Linux 5.6); "" where that fails."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = libc.syscall(434, pid, 0)  # pidfd_open
    if pidfd < 0:
        return ""
    try:
        copy = libc.syscall(438, pidfd, fd, 0)  # pidfd_getfd
        if copy < 0:
            return ""
        with socket.socket(fileno=copy) as s:
            flags = [name for name, opt in (("SO_REUSEADDR", socket.SO_REUSEADDR), ("SO_REUSEPORT", socket.SO_REUSEPORT))
                     if s.getsockopt(socket.SOL_SOCKET, opt)]
        return "[%s]" % (", ".join(flags) or "no SO_REUSEADDR")
    finally:
        os.close(pidfd)


def processes_here():
    """PIDs of the processes in this PID namespace other than this one and
    its ancestors (the ones this test started, nothing else can be here)."""
    keep = set()
    pid = os.getpid()
    while pid > 0:
        keep.add(pid)
        try:
            with open("/proc/%d/stat" % pid) as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            break
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) not in keep:
            try:
                with open("/proc/%s/stat" % name) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                        found.append(int(name))
            except OSError:
                pass
    return found


def end_leftovers():
    """Stop, by PID, whatever the test started that still runs (daemons that
    forked away from the process we started)."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = processes_here()
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and processes_here():
            time.sleep(0.1)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def read_pid(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            time.sleep(0.1)
    return None


def version(cmd, pattern):
    out = subprocess.run(cmd, capture_output=True, text=True)
    m = re.search(pattern, out.stdout + out.stderr)
    return m.group(1) if m else "?"


class Client:
    """One DHCP client of the host, run as its package runs it.

    A subclass names its programs (what must be installed), writes its
    files in prepare(), gives its command line in argv(), and may name the
    file its daemon writes its PID to."""

    name = ""
    programs = []
    pidfile = None
    foreground = False  # stays the process we start (no fork away)

    def __init__(self, workdir):
        self.dir = workdir
        self.proc = None
        self.extra = []  # other processes it needs (a bus)

    def missing(self):
        gone = [p for p in self.programs if not os.path.exists(p) and shutil.which(p) is None]
        return ("%s is not installed (tools/setup test installs it)" % ", ".join(gone)) if gone else None

    def prepare(self):
        pass

    def argv(self):
        raise NotImplementedError

    def version(self):
        return "?"

    def start(self):
        self.prepare()
        self.out = open(os.path.join(self.dir, self.name + ".out"), "w+")
        self.proc = subprocess.Popen(self.argv(), stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=self.env())

    def env(self):
        return dict(os.environ)

    def daemon_pid(self):
        """The PID of the process that goes on holding the lease."""
        if self.foreground or not self.pidfile:
            return self.proc.pid
        return read_pid(self.pidfile, timeout=5) or self.proc.pid

    def running(self):
        return alive(self.daemon_pid())

    def output(self):
        self.out.flush()
        with open(self.out.name) as f:
            return f.read()

    def stop(self):
        if self.proc:
            pid = self.daemon_pid()
            if alive(pid):
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
            _stop(self.proc)
        for p in self.extra:
            _stop(p)
        if self.proc:
            self.out.close()


def dbus_system_bus(workdir):
    """A private dbus-daemon --system on /run/dbus (our /run): None, or why
    there cannot be one."""
    if shutil.which("dbus-daemon") is None:
        return None, "dbus-daemon is not installed (tools/setup test installs it)"
    log = open(os.path.join(workdir, "dbus.out"), "w")
    proc = subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile", "--nosyslog"], stdout=log,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    log.close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and proc.poll() is None:
        if os.path.exists("/run/dbus/system_bus_socket"):
            return proc, None
        time.sleep(0.05)
    _stop(proc)
    with open(os.path.join(workdir, "dbus.out")) as f:
        return None, "a private dbus-daemon --system did not start: " + (f.read().strip() or "no output")


class Dhclient(Client):
    name = "dhclient"
    programs = ["dhclient"]
    pidfile = "/run/dhclient.vc.pid"

    def argv(self):
        # ifupdown's dhcp method (Debian 12)
        return ["dhclient", "-4", "-v", "-i", "-pf", self.pidfile, "-lf", "/var/lib/dhcp/dhclient.vc.leases",
                "-I", "-df", "/var/lib/dhcp/dhclient6.vc.leases", "vc"]

    def version(self):
        return version(["dhclient", "--version"], r"isc-dhclient-(\S+)")


class Dhcpcd(Client):
    name = "dhcpcd"
    programs = ["dhcpcd"]
    pidfile = "/run/dhcpcd/vc-4.pid"

    def argv(self):
        # ifupdown's dhcp method with dhcpcd, Debian's /etc/dhcpcd.conf
        return ["dhcpcd", "-4", "vc"]

    def version(self):
        return version(["dhcpcd", "--version"], r"dhcpcd (\S+)")


class Udhcpc(Client):
    name = "udhcpc"
    programs = ["udhcpc"]
    pidfile = "/run/udhcpc.vc.pid"

    def __init__(self, workdir, foreground=False):
        super().__init__(workdir)
        self.foreground = foreground
        self.events = os.path.join(workdir, "udhcpc.events")

    def prepare(self):
        # Our own script: the address with its lease's lifetime, each event
        # logged with the time it came.
        self.script = os.path.join(self.dir, "udhcpc.script")
        with open(self.script, "w") as f:
            f.write("""#!/bin/sh
echo "$1 $(cut -d' ' -f1 /proc/uptime)" >>%s
case "$1" in
    deconfig) ip -4 addr flush dev "$interface"; ip link set "$interface" up ;;
    bound|renew) ip addr replace "$ip/${mask:-24}" dev "$interface" valid_lft "${lease:-forever}" \\
                     preferred_lft "${lease:-forever}" ;;
esac
""" % self.events)
        os.chmod(self.script, 0o755)

    def argv(self):
        # ifupdown's dhcp method with udhcpc
        cmd = ["udhcpc", "-n", "-p", self.pidfile, "-i", "vc", "-s", self.script]
        return cmd + (["-f"] if self.foreground else [])

    def version(self):
        return version(["busybox"], r"BusyBox v(\S+)")


class Networkd(Client):
    name = "systemd-networkd"
    programs = ["/lib/systemd/systemd-networkd"]
    foreground = True

    def prepare(self):
        bus, why = dbus_system_bus(self.dir)
        if why:
            raise unittest.SkipTest(why)
        self.extra.append(bus)
        os.makedirs("/run/systemd/network")
        with open("/run/systemd/network/50-vc.network", "w") as f:
            f.write("[Match]\nName=vc\n\n[Network]\nDHCP=ipv4\n")
        # What the unit's RuntimeDirectory= makes for it.
        user = pwd.getpwnam("systemd-network")
        for d in ("/run/systemd/netif", "/run/systemd/netif/links", "/run/systemd/netif/leases",
                  "/run/systemd/netif/lldp"):
            os.makedirs(d, exist_ok=True)
            os.chown(d, user.pw_uid, user.pw_gid)

    def argv(self):
        return ["/lib/systemd/systemd-networkd"]

    def env(self):
        return dict(os.environ, SYSTEMD_LOG_TARGET="console", SYSTEMD_LOG_LEVEL="debug")

    def version(self):
        return version(["/lib/systemd/systemd-networkd", "--version"], r"systemd (\d+)")


class NetworkManager(Client):
    name = "NetworkManager"
    programs = ["NetworkManager"]
    foreground = True

    def prepare(self):
        bus, why = dbus_system_bus(self.dir)
        if why:
            raise unittest.SkipTest(why)
        self.extra.append(bus)
        os.makedirs("/run/NetworkManager/conf.d")
        os.makedirs("/run/NetworkManager/system-connections")
        # Debian's NetworkManager.conf as installed; this namespace's host
        # name and resolv.conf are its own anyway, but it leaves them be.
        with open("/run/NetworkManager/conf.d/50-cfgprobe.conf", "w") as f:
            f.write("[main]\nhostname-mode=none\ndns=none\nno-auto-default=*\n")
        profile = "/run/NetworkManager/system-connections/vc.nmconnection"
        with open(profile, "w") as f:
            f.write("[connection]\nid=vc\ntype=ethernet\ninterface-name=vc\nautoconnect=true\n\n"
                    "[ipv4]\nmethod=auto\n\n[ipv6]\nmethod=disabled\n")
        os.chmod(profile, 0o600)

    def argv(self):
        return ["NetworkManager", "--no-daemon", "--log-level=DEBUG", "--log-domains=DHCP4,IP4,DEVICE,CORE"]

    def version(self):
        return version(["NetworkManager", "--version"], r"(\S+)")


CLIENTS = {"dhclient": Dhclient, "dhcpcd": Dhcpcd, "systemd-networkd": Networkd,
           "NetworkManager": NetworkManager, "udhcpc": Udhcpc}


def wait_lease(client, dnsmasq, timeout=30.0):
    """Wait until vc holds LEASED from dnsmasq's ACK; the ACK's time, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        acks = dnsmasq.acks()
        if acks and address_lifetime() is not None:
            return acks[0]
        if client.proc.poll() is not None and client.proc.returncode != 0:
            return None
        time.sleep(0.1)
    return None


def start_cfgprobe(server, template="dhcp-inform", **kw):
    """A run to server with a template from templates/ (None: the default request)."""
    p = subprocess.Popen([kw.pop("program", None) or netns.binary(), server] +
                         ([os.path.join(TEMPLATES, template + ".bin")] if template else []),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    p.started = time.monotonic()
    return p


def finish_cfgprobe(p, timeout=40):
    """The run's status, output and when it started and ended."""
    out, err = p.communicate(timeout=timeout)
    return types.SimpleNamespace(returncode=p.returncode, stdout=out, stderr=err, started=p.started,
                                 ended=time.monotonic(), pid=p.pid)


def cfgprobe(server, template="dhcp-inform", **kw):
    return finish_cfgprobe(start_cfgprobe(server, template, **kw))
