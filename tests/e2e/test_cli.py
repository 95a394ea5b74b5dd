"""Command line, start-up failures and hardware-address mode, end to end."""

import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import netns
from netns import FakeServer, SERVER_ADDR, make_reply, run

VERSION = "cfgprobe: version 2.4.3\n"
USAGE = "cfgprobe [-h] server-name [vendor-data-template-file]\n"
HELD_LINE = "(the line a run as root prints beside a holder)"
PORT_NOTES = ("udp/bootps: unknown service -- using port 67\n"
              "udp/bootpc: unknown service -- using port 68\n")


class CommandLine(unittest.TestCase):
    def test_usage_errors(self):
        cases = [
            ([], VERSION + "missing server name.\n" + USAGE),
            (["-f"], VERSION + USAGE),
            (["-m"], VERSION + USAGE),
            (["-"], VERSION + USAGE),
            (["-x", SERVER_ADDR], VERSION + USAGE),
            (["--", SERVER_ADDR], VERSION + USAGE),
            (["-h"], VERSION + "missing server name.\n" + USAGE),
            # The rest of an option word is ignored; -fboot still takes a value.
            (["-fboot", "x.bin"], VERSION + "missing server name.\n" + USAGE),
            (["-hx", "-f", "a", "-m", "1.2.3.4"], VERSION + "missing server name.\n" + USAGE),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.stdout, out)
                self.assertEqual(r.stderr, "")
                self.assertEqual(r.returncode, 1)

    def test_version_line_names_the_program_as_invoked(self):
        with open(netns.binary(), "rb") as f:
            if f.read(4) != b"\x7fELF":
                self.skipTest("the client runs through a wrapper, which does not pass argv[0] on")
        for argv0, name in [("probe-renamed", "probe-renamed"), ("/opt/tools/bootp-check", "bootp-check")]:
            with self.subTest(argv0=argv0):
                r = subprocess.run([argv0], executable=netns.binary(), capture_output=True, text=True, timeout=30)
                self.assertEqual(r.stdout, "%s: version 2.4.3\nmissing server name.\n" % name + USAGE)
                self.assertEqual(r.returncode, 1)

    def test_invalid_vendor_magic_is_rejected(self):
        # inet_aton alone would take "1.2.3.4 junk" as 1.2.3.4.
        for value in ["bogus", "1.2.3.4.5", "256.0.0.1", "", "1.2.3.4 junk", "1.2.3.4\t"]:
            with self.subTest(value=value):
                r = run(["-m", value, SERVER_ADDR])
                self.assertEqual(r.stdout, VERSION)
                self.assertEqual(r.stderr, "%s: invalid vendor magic\n" % value)
                self.assertEqual(r.returncode, 1)

    def test_unknown_hosts(self):
        # A digit-led typo is looked up as a name, never turned into all ones.
        # Text after a blank is part of the name too: nothing goes to 127.0.0.1.
        for name in ["10.0.0.300", "1.2.3.4x", "no-such-host.invalid", SERVER_ADDR + " junk"]:
            with self.subTest(name=name), FakeServer() as srv:
                r = run([name])
                self.assertEqual(r.stdout, VERSION)
                self.assertEqual(r.stderr, PORT_NOTES.splitlines(True)[0] + "%s: unknown host\n" % name)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(srv.requests, [])

    def test_own_name_that_does_not_resolve(self):
        old = socket.gethostname()
        socket.sethostname("unlisted-name")
        try:
            with FakeServer() as srv:
                r = run([SERVER_ADDR])
        finally:
            socket.sethostname(old)
        self.assertEqual(r.stdout, VERSION + "Can not get my IP address\n")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(srv.requests, [])

    def test_own_name_lookup_that_cannot_be_made(self):
        # With no descriptor left to read the hosts file the name is not
        # missing from it: the run says what failed, not "edit /etc/hosts".
        # LeakSanitizer (the sanitizer build) would need a descriptor at exit.
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        # As root the UDP socket, the route socket and the packet socket take
        # 3 to 5 (test_descriptors_used_up has each of them at the limit);
        # the lookup is the next to need one.
        for limit in (6,):
            with self.subTest(limit=limit), FakeServer() as srv:
                r = run([SERVER_ADDR], env=env,
                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
                self.assertEqual(r.stdout, VERSION)
                self.assertEqual(r.stderr, PORT_NOTES + "Can not look up my host name %s: Too many open files\n"
                                 % netns.CLIENT_NAME)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(srv.requests, [])

    def test_template_that_cannot_be_read(self):
        with tempfile.TemporaryDirectory() as d:
            missing = os.path.join(d, "missing")
            cases = [(d, "Is a directory"), (missing, "No such file or directory"),
                     ("-h", "No such file or directory")]  # -h after the name is a path
            for path, why in cases:
                with self.subTest(path=path), FakeServer() as srv:
                    r = run([SERVER_ADDR, path])
                    self.assertEqual(r.stdout, VERSION)
                    self.assertEqual(r.stderr, PORT_NOTES + "%s: %s\n" % (path, why))
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(srv.requests, [])

    def test_bad_local_input(self):
        long = "n" * 4096
        bootps_note = PORT_NOTES.splitlines(True)[0]
        cases = [
            # (args, full stderr); each ends with status 1 after the version line
            (["", SERVER_ADDR], bootps_note + ": unknown host\n"),  # an empty word is the server name
            ([long], bootps_note + long + ": unknown host\n"),
            ([SERVER_ADDR, ""], PORT_NOTES + "No such file or directory\n"),  # perror of ""
        ]
        for args, err in cases:
            with self.subTest(args=[a[:20] for a in args]):
                r = run(args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, VERSION)
                self.assertEqual(r.stderr, err)

    def test_odd_templates_and_long_names(self):
        reply = lambda i, req, addr: [(0, netns.make_reply(req))]  # noqa: E731
        cases = [
            (["/dev/zero"], "read 788 bytes of vendor template\nwarning: extended options in use (len > 64)\n",
             1024, " [len=1024] (request) htype:0 hlen:0 xid:"),
            (["/dev/null"], "read 0 bytes of vendor template\n", 300, " (request) htype:0 hlen:0 xid:"),
        ]
        for tail, notes, size, head in cases:
            with self.subTest(tail=tail), FakeServer(reply) as srv:
                r = run([SERVER_ADDR] + tail)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith(VERSION + notes + "Sending to " + SERVER_ADDR + head),
                                r.stdout[:300])
                self.assertEqual(len(srv.requests[0][1]), size)
        with FakeServer(reply) as srv:
            r = run(["-f", "b" * 4096, "-f", "", "-f", "b" * 4096, SERVER_ADDR])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(srv.requests[0][1][108:236], b"b" * 128)
        self.assertEqual(len(srv.requests[0][1]), 300)

    def test_unreadable_template(self):
        # Unprivileged, so that file permissions apply; the namespace lets
        # anyone bind port 68.
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as f:
            f.write("0")
        try:
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "secret.bin")
                with open(path, "wb") as f:
                    f.write(b"\x63\x82\x53\x63\xff")
                os.chmod(path, 0)
                os.chmod(d, 0o755)
                r = run([SERVER_ADDR, path], program=netns.binary_for_anyone(),
                        preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)))
        finally:
            with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as f:
                f.write("1024")
        self.assertEqual(r.stdout, VERSION)
        self.assertEqual(r.stderr, PORT_NOTES + "%s: Permission denied\n" % path)
        self.assertEqual(r.returncode, 1)

    def test_client_port_held_refused_without_raw_sockets(self):
        # Unprivileged, the run cannot send beside the holder: it names it
        # where it can see it (its own user's process), says what root
        # could do, and sends nothing.
        as_nobody = lambda: (os.setgid(65534), os.setuid(65534))
        root_holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        cases = [
            ("root's", lambda: root_holder.bind(("0.0.0.0", 68)),
             "Port 68 is held by another program, usually a DHCP or BOOTP client running on this host\n"),
            ("its own user's", None, "Port 68 is held by python3 (pid %d)\n"),
        ]
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as f:
            f.write("0")
        try:
            for whose, hold, hint in cases:
                with self.subTest(holder=whose), FakeServer() as srv:
                    holder = None
                    if hold:
                        hold()
                    else:
                        holder = subprocess.Popen(
                            [sys.executable, "-c", "import socket, sys, time\n"
                             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "s.bind(('0.0.0.0', 68)); print('bound', flush=True); time.sleep(30)"],
                            stdout=subprocess.PIPE, text=True, preexec_fn=as_nobody, cwd="/")
                        self.assertEqual(holder.stdout.readline(), "bound\n")
                        hint = hint % holder.pid
                    try:
                        r = run([SERVER_ADDR], program=netns.binary_for_anyone(), preexec_fn=as_nobody)
                    finally:
                        if holder:
                            holder.kill()
                            holder.wait()
                        root_holder.close()
                    self.assertEqual(r.stdout, VERSION)
                    self.assertEqual(r.stderr, PORT_NOTES + "bind BOOTPC port: Address already in use\n" + hint +
                                     "Sharing port 68 with it needs root (CAP_NET_RAW)\n")
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(srv.requests, [])
        finally:
            root_holder.close()
            with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as f:
                f.write("1024")

    def test_a_holder_that_is_another_run_is_named_as_one(self):
        # A run is known by its executable, not by its process name: a copy
        # under another name (cfgprobe-cap) is another run too. Each line
        # word for word, with the holder's own pid.
        as_nobody = lambda: (os.setgid(65534), os.setuid(65534))  # noqa: E731
        program = netns.binary_for_anyone()
        renamed = os.path.join(os.path.dirname(program), "cfgprobe-cap")
        shutil.copy(program, renamed)
        refused = ("bind BOOTPC port: Address already in use\n"
                   "Port 68 is held by another run of cfgprobe (pid {pid})\n"
                   "Sharing port 68 with it needs root (CAP_NET_RAW)\n")
        cases = [
            # (what, the holder's program, the run's user, the run's status, its lines after the port notes)
            ("the same file", program, as_nobody, 1, refused),
            ("a copy named cfgprobe-cap", renamed, as_nobody, 1, refused),
            ("beside it as root", renamed, None, 0,
             "cfgprobe: port 68 is held by cfgprobe-cap (pid {pid}): sending from it through a raw socket, "
             "listening at the link\n"),
        ]
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as f:
            f.write("0")
        try:
            for what, holder_program, user, status, lines in cases:
                holder = []
                answer = lambda i, req, addr: ([(0, make_reply(req))] if holder and  # noqa: E731
                                               struct.unpack("!I", req[4:8])[0] != holder[0].pid else [])
                with self.subTest(holder=what), FakeServer(answer) as srv:
                    holder.append(subprocess.Popen([holder_program, SERVER_ADDR], preexec_fn=as_nobody, cwd="/",
                                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                    try:
                        deadline = time.monotonic() + 10  # it holds the port once it has sent
                        while time.monotonic() < deadline and not srv.requests:
                            time.sleep(0.02)
                        r = run([SERVER_ADDR], program=program, preexec_fn=user)
                    finally:
                        holder[0].kill()
                        holder[0].wait()
                    self.assertEqual(r.stderr, PORT_NOTES + lines.format(pid=holder[0].pid))
                    self.assertEqual(r.returncode, status)
        finally:
            with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as f:
                f.write("1024")

    def test_client_port_needs_privilege(self):
        r = run([SERVER_ADDR], program=netns.binary_for_anyone(),
                preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)))
        self.assertEqual(r.stdout, VERSION)
        self.assertEqual(r.stderr, PORT_NOTES + "bind BOOTPC port: Permission denied\n"
                         "You need to run this as root\n")
        self.assertEqual(r.returncode, 1)

    def test_output_that_cannot_be_written_fails_the_run(self):
        with FakeServer(lambda i, req, addr: [(0, netns.make_reply(req))]) as srv, \
                open("/dev/full", "w") as full:
            r = run([SERVER_ADDR], stdout=full, stderr=subprocess.PIPE)
        self.assertEqual(len(srv.requests), 1)
        self.assertEqual(r.stderr, PORT_NOTES + "standard output: No space left on device\n")
        self.assertEqual(r.returncode, 1)


class FailedSystemCalls(unittest.TestCase):
    """Calls that do not fail on a test machine, made to fail (tests/fault_inject.c)."""

    def faulty_run(self, rules, args, **server):
        env = netns.fault_env(rules)
        if env is None:
            self.skipTest("CFGPROBE_FAULT_INJECT names no fault library (ctest gives it)")
        with FakeServer(**server) as srv:
            r = run(args, env=env)
        return r, srv

    def test_each_failure_is_named_and_ends_the_run(self):
        cases = [
            # (rules, args, stdout after the version line, stderr, requests sent)
            ("socket:AF_INET,SOCK_DGRAM=EMFILE@1", [SERVER_ADDR], "", "socket: Too many open files\n", 0),
            ("uname=EFAULT", [SERVER_ADDR], "", "cfgprobe: can't get hostname\n", 0),
            ("ioctl:SIOCGIFCONF=EINVAL", ["-h", SERVER_ADDR], "No interface for %s\n" % SERVER_ADDR,
             PORT_NOTES + "cfgprobe: error(3):  ioctl SIOCGIFCONF\n", 0),
            # The first wait for a reply: the run ends as one without a reply.
            ("ppoll=ENOMEM@1", [SERVER_ADDR], None,
             PORT_NOTES + "poll: Cannot allocate memory\nno response from %s\n" % SERVER_ADDR, 1),
        ]
        for rules, args, out, err, sent in cases:
            with self.subTest(rules=rules):
                r, srv = self.faulty_run(rules, args)
                self.assertEqual(r.stderr, err)
                if out is not None:
                    self.assertEqual(r.stdout, VERSION + out)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(len(srv.requests), sent)

    def test_link_layer_sockets_refused(self):
        # As root the run opens a packet socket to listen at the link and,
        # beside a holder of port 68, a raw socket to send. Without the
        # packet socket it is an unprivileged run; a filter or a raw socket
        # refused ends it before anything is sent.
        reply = lambda i, req, addr: [(0, make_reply(req))]  # noqa: E731
        held = "bind BOOTPC port: Address already in use\nPort 68 is held by %s\n" % netns.this_process()
        held_line = ("cfgprobe: port 68 is held by %s: sending from it through a raw socket, listening at the link\n"
                     % netns.this_process())
        cases = [
            # (rules, hold the port, stderr, status, requests sent)
            ("socket:AF_PACKET=EPERM", False, PORT_NOTES, 0, 1),
            ("socket:AF_PACKET=EPERM", True, PORT_NOTES + held + "Sharing port 68 with it needs root (CAP_NET_RAW)\n",
             1, 0),
            # Descriptors used up: an error, not taken for a missing privilege.
            ("socket:AF_PACKET=EMFILE", False, PORT_NOTES + "packet socket: Too many open files\n", 1, 0),
            ("socket:AF_PACKET=EMFILE", True, PORT_NOTES + "packet socket: Too many open files\n", 1, 0),
            ("setsockopt:SO_ATTACH_FILTER=ENOMEM@1", False, PORT_NOTES + "packet socket: Cannot allocate memory\n", 1, 0),
            # The UDP socket only holds the port: it queues nothing.
            ("setsockopt:SO_ATTACH_FILTER=ENOMEM@2", False, PORT_NOTES + "socket filter: Cannot allocate memory\n", 1, 0),
            ("socket:AF_INET,SOCK_RAW=EPERM", True, PORT_NOTES + "raw socket: Operation not permitted\n", 1, 0),
            ("setsockopt:SO_ATTACH_FILTER=ENOMEM@3", True, PORT_NOTES + "raw socket: Cannot allocate memory\n", 1, 0),
            # The raw socket that hears the host's own broadcasts, before
            # the request, on both paths.
            ("socket:AF_INET,SOCK_RAW=EPERM", False, PORT_NOTES + "raw socket: Operation not permitted\n", 1, 0),
            ("setsockopt:SO_ATTACH_FILTER=ENOMEM@3", False, PORT_NOTES + "raw socket: Cannot allocate memory\n", 1, 0),
            ("setsockopt:SO_ATTACH_FILTER=ENOMEM@4", True,
             PORT_NOTES + HELD_LINE + "raw socket: Cannot allocate memory\n", 1, 0),
            # Once the request has gone: the host's addresses and devices,
            # which the link's rules need.
            ("socket:AF_NETLINK=EMFILE@2", False, PORT_NOTES + "address list: Too many open files\n", 1, 1),
            ("sendto:AF_NETLINK=ENOBUFS@2", True, PORT_NOTES + HELD_LINE + "address list: No buffer space available\n",
             1, 1),
            # The filter renewed for them only spares the rules work: refused
            # (a small optmem_max), a shorter one or none does, and the run
            # goes on.
            ("setsockopt:SO_ATTACH_FILTER=ENOMEM@4", False, PORT_NOTES, 0, 1),
            ("setsockopt:SO_ATTACH_FILTER=ENOMEM@4+", False, PORT_NOTES, 0, 1),
        ]
        for rules, hold, err, status, sent in cases:
            with self.subTest(rules=rules, held=hold):
                holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    if hold:
                        holder.bind(("0.0.0.0", 68))
                    r, srv = self.faulty_run(rules, [SERVER_ADDR], handler=reply)
                finally:
                    holder.close()
                self.assertEqual(r.stderr, err.replace(HELD_LINE, held_line))
                self.assertEqual(r.returncode, status)
                self.assertEqual(len(srv.requests), sent)
                self.assertEqual(r.stdout.count("Recvd from %s (reply)" % SERVER_ADDR), sent if status == 0 else 0)

    def test_a_holder_that_cannot_be_told(self):
        # The scan reads each process's descriptors; where that fails, the
        # holder is another program, and the run goes on beside it.
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            holder.bind(("0.0.0.0", 68))
            reply = lambda i, req, addr: [(0, make_reply(req))]  # noqa: E731
            for rules, named in (("", netns.this_process()), ("readlinkat=EACCES", "another program")):
                with self.subTest(rules=rules):
                    r, srv = self.faulty_run(rules, [SERVER_ADDR], handler=reply)
                    self.assertEqual(r.stderr, PORT_NOTES + "cfgprobe: port 68 is held by %s: sending from it through "
                                     "a raw socket, listening at the link\n" % named)
                    self.assertEqual(r.returncode, 0)
                    self.assertEqual(len(srv.requests), 1)
        finally:
            holder.close()

    def test_descriptors_used_up(self):
        # Each socket a root run needs, at the limit: the call's own error,
        # never a run that goes on as if it lacked the privilege, and
        # nothing sent. (0, 1, 2, then the UDP socket, the route socket,
        # the packet socket; the raw socket for the host's own broadcasts
        # comes after the host name's lookup, and the news of the host's
        # addresses after the send, which fault injection shows.)
        cases = [(4, "route probe: Too many open files\n"), (5, "packet socket: Too many open files\n")]
        # LeakSanitizer (the sanitizer build) would need a descriptor at exit.
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        for limit, err in cases:
            with self.subTest(limit=limit), FakeServer() as srv:
                r = run([SERVER_ADDR], env=env,
                        preexec_fn=lambda n=limit: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n)))
                self.assertEqual("".join(ln for ln in r.stderr.splitlines(True) if "unknown service" not in ln), err)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(srv.requests, [])

    def test_buffers_that_cannot_be_allocated(self):
        # The send buffer, then the receive buffer: the first two of 1024 bytes.
        if netns.sanitizer_build():
            self.skipTest("the ASan runtime's malloc takes the client's calls before the fault library")
        for rules in ["malloc:1024=ENOMEM@1", "malloc:1024=ENOMEM@2"]:
            with self.subTest(rules=rules):
                r, srv = self.faulty_run(rules, [SERVER_ADDR])
                self.assertEqual(r.stdout, VERSION + "malloc failed\n")
                self.assertEqual(r.stderr, "")
                self.assertEqual(r.returncode, 1)
                self.assertEqual(srv.requests, [])

    def test_broadcast_permission_refused(self):
        # A server address that is this link's broadcast: the kernel's
        # route lookup says so, and the socket needs SO_BROADCAST to send;
        # refused, nothing is sent. A route lookup that cannot be made
        # ends the run too, before anything is sent.
        netns_sh = lambda *a: subprocess.run(["ip"] + list(a), check=True)  # noqa: E731
        netns_sh("link", "add", "bc0", "type", "veth", "peer", "name", "bc1")
        try:
            netns_sh("addr", "add", "172.30.0.1/24", "brd", "+", "dev", "bc0")
            netns_sh("link", "set", "bc0", "up")
            netns_sh("link", "set", "bc1", "up")
            bootps_note = PORT_NOTES.splitlines(True)[0]
            cases = [
                ("setsockopt:SO_BROADCAST=EPERM@1", bootps_note + "broadcast: Operation not permitted\n"),
                ("socket:AF_NETLINK=EMFILE@1", bootps_note + "route probe: Too many open files\n"),
                ("sendto:AF_NETLINK=ENOBUFS@1", bootps_note + "route probe: No buffer space available\n"),
            ]
            for rules, err in cases:
                with self.subTest(rules=rules):
                    r, _ = self.faulty_run(rules, ["172.30.0.255"])
                    self.assertEqual(r.stderr, err)
                    self.assertEqual(r.returncode, 1)
        finally:
            netns_sh("link", "del", "bc0")

    def test_a_rule_that_cannot_be_read_stops_the_run(self):
        r, srv = self.faulty_run("sokcet=EPERM", [SERVER_ADDR])
        self.assertEqual(r.stderr, "fault-inject: unknown call in rule: sokcet=EPERM\n")
        self.assertEqual(r.returncode, 125)
        self.assertEqual(srv.requests, [])


class Descriptors(unittest.TestCase):
    """Whatever descriptors the parent leaves open or closed, the run is the same."""

    def answered_run(self, preexec, **kw):
        with FakeServer(lambda i, req, addr: [(0, netns.make_reply(req))]) as srv:
            r = run([SERVER_ADDR], preexec_fn=preexec, **kw)
        return r, srv

    def test_closed_standard_descriptors(self):
        # Closed, stdout's number went to the socket and every line to the network.
        for closed in [(1,), (0, 1, 2)]:
            with self.subTest(closed=closed):
                r, srv = self.answered_run(lambda: [os.close(fd) for fd in closed],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([len(q[1]) for q in srv.requests], [300])
                if 2 not in closed:
                    self.assertEqual(r.stderr, PORT_NOTES)

    def test_socket_above_fd_setsize(self):
        # A parent that leaks descriptors: the socket becomes 1200.
        def leak():
            resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
            null = os.open("/dev/null", os.O_RDONLY)
            os.set_inheritable(null, True)
            for fd in range(3, 1200):
                if fd != null:
                    os.dup2(null, fd)
        r, srv = self.answered_run(leak, close_fds=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count("Recvd from"), 1)
        self.assertEqual(len(srv.requests), 1)


class HardwareAddressMode(unittest.TestCase):
    def test_ends_before_sending(self):
        cases = [
            (SERVER_ADDR, "Can not get ether addr for lo\n"),  # lo holds 127.0.0.1
            ("10.9.8.7", "No interface for 10.9.8.7\n"),      # nothing shares its first byte
        ]
        for server, msg in cases:
            with self.subTest(server=server), FakeServer() as srv:
                r = run(["-h", server])
                self.assertEqual(r.stdout, VERSION + msg)
                self.assertEqual(r.stderr, PORT_NOTES)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(srv.requests, [])

    def test_no_interface_with_an_ipv4_address(self):
        # A fresh namespace with loopback down: the interface list is empty.
        r = subprocess.run(["unshare", "--net", "--", netns.binary(), "-h", SERVER_ADDR], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.stdout, VERSION + "No interface for %s\n" % SERVER_ADDR)
        self.assertEqual(r.stderr, PORT_NOTES + "cfgprobe: error(3):  ioctl SIOCGIFCONF\n")
        self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    netns.main()
