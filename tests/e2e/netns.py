"""Shared pieces of the end-to-end tests.

Every test program re-executes itself inside private network, UTS and mount
namespaces (unshare), so that the client and the scripted servers see only
that namespace's loopback, a host name of our choosing and a hosts file that
maps it to a fixed address. Nothing can leave the namespace. TMPDIR is a
private tmpfs there too, on a fresh directory of its own: whatever a test
leaves in it, even when it fails, goes with the namespace, and nothing
already on the machine (a checkout under /tmp) is hidden.
"""

import contextlib
import ctypes
import os
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77  # CTest's SKIP_RETURN_CODE

CLIENT_NAME = "probe-client"
CLIENT_ADDR = "127.0.0.2"  # what ciaddr must hold
SERVER_ADDR = "127.0.0.1"
SERVER_NAME = "bootp-server"  # SERVER_ADDR's name in our hosts file

COOKIE = bytes([99, 130, 83, 99])


def _unshare_fails(*flags):
    """unshare's complaint when it cannot make these namespaces, or None."""
    probe = subprocess.run(["unshare"] + list(flags) + ["true"], capture_output=True, text=True)
    return None if probe.returncode == 0 else (probe.stderr.strip() or "exit %d" % probe.returncode)


PACKAGE_BUILD = ("a package build (debian/rules) makes no namespaces and needs no root: "
                 "this test runs against the installed package under autopkgtest")


def namespace_problem():
    """Why the tests' namespaces cannot be made here, or None."""
    if os.environ.get("CFGPROBE_PACKAGE_BUILD") == "1":
        return PACKAGE_BUILD
    err = _unshare_fails("--net", "--uts")
    if err:
        return "network namespaces are not permitted here (%s)" % err
    err = _unshare_fails("--mount")
    if err:
        return ("network namespaces are permitted, but mount propagation cannot be changed here "
                "(in a chroot, make its root a mount point: mount --bind DIR DIR) (%s)" % err)
    return None


def _scratch_parent():
    # A world-searchable parent, so that the tests that drop to an
    # unprivileged user can reach their copy of the binary.
    if os.path.isdir("/tmp") and os.stat("/tmp").st_mode & 0o1777 == 0o1777:
        return "/tmp"
    return None


def enter_namespace(client_addr=CLIENT_ADDR):
    """Re-exec the calling script inside fresh namespaces, or skip.

    Inside, the host name is CLIENT_NAME and resolves to client_addr, and
    TMPDIR is a private tmpfs on a directory of its own (not all of /tmp,
    which may hold the checkout)."""
    if os.environ.get("CFGPROBE_E2E_NETNS") == "1":
        _setup_inside(client_addr)
        return
    problem = namespace_problem()
    if problem:
        print("SKIP: " + problem)
        sys.exit(SKIP)
    scratch = tempfile.mkdtemp(prefix="cfgprobe-e2e-", dir=_scratch_parent())
    env = dict(os.environ, CFGPROBE_E2E_NETNS="1", CFGPROBE_E2E_SCRATCH=scratch)
    cmd = ["unshare", "--net", "--uts", "--mount", "--fork", "--", sys.executable] + sys.argv
    try:
        rc = subprocess.run(cmd, env=env).returncode
    finally:
        # Only the empty mount point is left out here: its tmpfs went with
        # the namespace.
        try:
            os.rmdir(scratch)
        except OSError:
            pass
    sys.exit(rc)


_hosts_path = None  # our hosts file, bind-mounted on /etc/hosts


def _setup_inside(client_addr):
    global _hosts_path
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    socket.sethostname(CLIENT_NAME)
    # unshare --mount made propagation private: these stay in our namespace.
    scratch = os.environ["CFGPROBE_E2E_SCRATCH"]
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "cfgprobe-tmp", scratch], check=True)
    os.environ["TMPDIR"] = scratch
    tempfile.tempdir = scratch
    fd, _hosts_path = tempfile.mkstemp(prefix="cfgprobe-hosts-")
    os.close(fd)
    _write_hosts(client_addr)
    os.chmod(_hosts_path, 0o644)
    subprocess.run(["mount", "--bind", _hosts_path, "/etc/hosts"], check=True)


def _write_hosts(client_addr):
    with open(_hosts_path, "w") as f:
        f.write("127.0.0.1 localhost %s\n%s %s\n" % (SERVER_NAME, client_addr, CLIENT_NAME))


@contextlib.contextmanager
def own_name_maps_to(addr):
    """For the block, the host name resolves to addr; Debian's installer
    writes 127.0.1.1 there."""
    with open(_hosts_path) as f:
        before = f.read()
    _write_hosts(addr)
    try:
        yield
    finally:
        with open(_hosts_path, "w") as f:
            f.write(before)


def binary_for_anyone():
    """A copy of the binary that an unprivileged user can execute, in the
    private TMPDIR: the checkout may live where only root can reach it (a
    root's home directory is mode 700)."""
    d = tempfile.mkdtemp(prefix="cfgprobe-bin-")
    os.chmod(d, 0o755)
    path = os.path.join(d, "cfgprobe")
    shutil.copy(binary(), path)
    os.chmod(path, 0o755)
    return path


def this_process():
    """This process as the client names a holder of its port: "python3 (pid 42)"."""
    with open("/proc/self/comm") as f:
        return "%s (pid %d)" % (f.read().strip(), os.getpid())


def binary():
    path = os.environ.get("CFGPROBE")
    if not path:
        raise SystemExit("CFGPROBE must name the binary under test")
    return path


def _asan_runtime():
    """The ASan runtime the binary links, or None: it must be loaded before
    any other preloaded library."""
    try:
        out = subprocess.run(["ldd", binary()], capture_output=True, text=True, timeout=30).stdout
    except OSError:
        return None
    for line in out.splitlines():
        parts = line.split()
        if parts and parts[0].startswith("libasan.so") and len(parts) >= 3 and parts[2].startswith("/"):
            return parts[2]
    return None


def sanitizer_build():
    """True when the binary links the ASan runtime, whose malloc comes
    before any the fault library could offer."""
    return _asan_runtime() is not None


def ones_sum(data):
    """The one's-complement sum of data, as IP and UDP checksums use it."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return total


_preloadable = {}


def preloadable(lib):
    """lib at a path LD_PRELOAD can name: it splits at blanks and colons,
    so a checkout under such a path gets a copy in the private TMPDIR."""
    if not any(c in lib for c in " \t:"):
        return lib
    if lib not in _preloadable:
        d = tempfile.mkdtemp(prefix="cfgprobe-preload-")
        os.chmod(d, 0o755)
        _preloadable[lib] = os.path.join(d, os.path.basename(lib))
        shutil.copy(lib, _preloadable[lib])
    return _preloadable[lib]


def fault_env(rules):
    """The environment for a run in which the system calls that rules
    name fail (CFGPROBE_FAULTS, as tests/fault_inject.c reads it), or None
    where the fault library was not built."""
    lib = os.environ.get("CFGPROBE_FAULT_INJECT")
    if not lib or not os.path.exists(lib):
        return None
    preload = [p for p in (_asan_runtime(), preloadable(lib)) if p]
    return dict(os.environ, LD_PRELOAD=":".join(preload), CFGPROBE_FAULTS=rules)


def run(args, timeout=30, program=None, **kw):
    """Run the client to completion; returns CompletedProcess with text."""
    if "stdout" not in kw and "stderr" not in kw:
        kw["capture_output"] = True
    return subprocess.run([program or binary()] + list(args), text=True, timeout=timeout, **kw)


def start(args, **kw):
    return subprocess.Popen([binary()] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, **kw)


def expected_request(xid, ciaddr=CLIENT_ADDR, secs=0, file=b"", vend=None, magic=COOKIE):
    """The request as the client must build it, byte for byte."""
    msg = bytearray(300)
    msg[0] = 1
    struct.pack_into("!IH", msg, 4, xid & 0xffffffff, secs)
    if ciaddr:
        msg[12:16] = socket.inet_aton(ciaddr)
    file = file[:128]
    msg[108:108 + len(file)] = file
    msg[236:240] = magic
    if magic != bytes(4):
        msg[240] = 255
    if vend is not None:
        if len(vend) > 64:
            msg = msg[:236] + vend
        else:
            msg[236:236 + len(vend)] = vend
    return bytes(msg)


def make_reply(request, yiaddr="127.0.0.9", siaddr=SERVER_ADDR, sname=b"", file=b"", vend=COOKIE + b"\xff",
               op=2, xid=None, length=None):
    """A reply to request: op 2, the request's xid and ciaddr, given fields."""
    msg = bytearray(max(300, 236 + len(vend)))
    msg[0] = op
    msg[1:4] = request[1:4]
    msg[4:8] = request[4:8] if xid is None else struct.pack("!I", xid & 0xffffffff)
    msg[12:16] = request[12:16]
    msg[16:20] = socket.inet_aton(yiaddr)
    msg[20:24] = socket.inet_aton(siaddr)
    msg[28:44] = request[28:44]
    msg[44:44 + len(sname)] = sname
    msg[108:108 + len(file)] = file
    msg[236:236 + len(vend)] = vend
    if length is not None:
        msg = (msg + bytes(max(0, length - len(msg))))[:length]
    return bytes(msg)


@contextlib.contextmanager
def _in_netns(path):
    """For the block, this thread is in the network namespace at path; a
    socket made there stays there."""
    if path is None:
        yield
        return
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    with open("/proc/thread-self/ns/net") as home, open(path) as there:
        if libc.setns(there.fileno(), clone_newnet) != 0:
            raise OSError(ctypes.get_errno(), "setns " + path)
        try:
            yield
        finally:
            if libc.setns(home.fileno(), clone_newnet) != 0:
                raise OSError(ctypes.get_errno(), "setns back")


class FakeServer:
    """A scripted BOOTP server on SERVER_ADDR:67.

    handler(index, request, addr) returns a list of (delay, datagram)
    pairs; each datagram is sent to the requester after its delay (seconds,
    counted from the request's arrival)."""

    def __init__(self, handler=None, port=67, addr=SERVER_ADDR, netns_path=None):
        self.handler = handler or (lambda i, req, addr: [])
        self.requests = []  # (arrival time, bytes, sender)
        with _in_netns(netns_path):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, port))
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()

    def _serve(self):
        deadline = time.monotonic() + 60  # no test runs longer
        while not self.stopping and time.monotonic() < deadline:
            try:
                data, addr = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            now = time.monotonic()
            self.requests.append((now, data, addr))
            for delay, datagram in self.handler(len(self.requests) - 1, data, addr):
                wait = now + delay - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                self.sock.sendto(datagram, addr)


def mac_of(dev, ns=None):
    """dev's MAC, here or in the named namespace ns, as ip tells it: /sys is
    the machine's, not this namespace's."""
    cmd = (["ip", "netns", "exec", ns] if ns else []) + ["ip", "-o", "link", "show", "dev", dev]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return bytes.fromhex(out.split("link/ether ")[1].split()[0].replace(":", ""))


def flood_frames(dst_mac, src_mac, to, spoofed, seed):
    """300-byte op-2 datagrams to port 68 at dst_mac: spoofed, 4,096 to the
    address to from sources drawn with seed from 100.64.0.0/10, which to's
    host has no route back to; else 64 to other hosts of to's /24 (.100 on)
    from its .1."""
    rng = random.Random(seed)
    net = struct.unpack("!I", socket.inet_aton(to))[0] & 0xffffff00
    frames = []
    for i in range(4096 if spoofed else 64):
        if spoofed:
            src, dst = struct.pack("!I", 0x64400000 | rng.randrange(1, 1 << 22)), socket.inet_aton(to)
        else:
            src, dst = struct.pack("!I", net | 1), struct.pack("!I", net | (100 + i))
        # Above any process ID, so never a run's xid.
        msg = bytearray(300)
        msg[0] = 2
        msg[4:8] = struct.pack("!I", 0x7000000 + i)
        udp = struct.pack("!HHHH", 67, 68, 308, 0) + bytes(msg)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 328, i, 0, 64, 17, 0, src, dst)
        ip = ip[:10] + struct.pack("!H", ~ones_sum(ip) & 0xffff) + ip[12:]
        frames.append(dst_mac + src_mac + b"\x08\x00" + ip + udp)
    return frames


def flood(dev, seconds, dst_mac, to, kind, seed):
    """A flooder's own process (start_flood): flood_frames from a packet
    socket on dev as fast as it can, until SIGTERM or seconds have passed;
    "ready" once it can send, the count sent at the end."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((dev, 0))
    frames = flood_frames(bytes.fromhex(dst_mac), s.getsockname()[4], to, kind == "spoofed", int(seed))
    done = []
    signal.signal(signal.SIGTERM, lambda *a: done.append(1))
    sent, end = 0, time.monotonic() + float(seconds)
    print("ready", flush=True)
    while not done and time.monotonic() < end:
        for f in frames:
            try:
                s.send(f)
            except OSError:
                pass
        sent += len(frames)
    print(sent, flush=True)


def start_flood(count, seconds, dev, ns, dst_mac, to, spoofed=True, seed=None):
    """count flooders in the named namespace ns, each putting flood_frames
    on dev for at most seconds (flooder i's sources drawn with seed i, or
    all with seed), once every one is ready."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = "import sys; sys.path.insert(0, %r); import netns; netns.flood(*sys.argv[1:])" % here
    procs = []
    try:
        for i in range(count):
            procs.append(subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", code, dev, str(seconds),
                                           dst_mac.hex(), to, "spoofed" if spoofed else "others",
                                           str(i if seed is None else seed)], stdout=subprocess.PIPE, text=True))
        for p in procs:
            readable, _, _ = select.select([p.stdout], [], [], 30)
            if not readable or p.stdout.readline().strip() != "ready":
                raise AssertionError("a flooder did not start")
    except BaseException:
        stop_flood(procs)
        raise
    return procs


def stop_flood(procs):
    """The frames the flooders sent."""
    total = 0
    for p in procs:
        if p.poll() is None:
            p.terminate()
        out, _ = p.communicate(timeout=30)
        total += int(out.split()[-1]) if out.split() else 0
    return total


def main():
    enter_namespace()
    unittest.main(verbosity=2)
