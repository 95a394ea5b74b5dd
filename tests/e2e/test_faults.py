"""The fault library itself: which calls each kind of rule fails, and which it lets through.

Each case runs a small Python program with the library preloaded; its
socket calls are the C library's, so they meet the rules as the client's do.
"""

import os
import subprocess
import sys
import unittest

import netns

# Each step is one call; the program prints "ok" or the errno's name for it.
PROGRAM = r"""
import errno, socket, sys
S = socket
def step(code):
    try:
        exec(code, {"S": S, "socket": socket})
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
print(" ".join(step(c) for c in sys.argv[1:]))
"""

UDP = "S.socket(S.AF_INET, S.SOCK_DGRAM)"
SO_ATTACH_FILTER = 26  # Linux; the socket module does not name it
STEPS = {
    "packet": "S.socket(S.AF_PACKET, S.SOCK_RAW)",
    "raw": "S.socket(S.AF_INET, S.SOCK_RAW, S.IPPROTO_UDP)",
    "udp": UDP,
    "filter": UDP + ".setsockopt(S.SOL_SOCKET, %d, b'\\0' * 16)" % SO_ATTACH_FILTER,
    "broadcast": UDP + ".setsockopt(S.SOL_SOCKET, S.SO_BROADCAST, 1)",
    "reuseaddr": UDP + ".setsockopt(S.SOL_SOCKET, S.SO_REUSEADDR, 1)",
    "ttl": UDP + ".setsockopt(S.IPPROTO_IP, S.IP_TTL, 5)",  # number 2, as SO_REUSEADDR is
    "bind68": UDP + ".bind(('127.0.0.1', 68))",
    "bind69": UDP + ".bind(('127.0.0.1', 69))",
    "bind-unix": "S.socket(S.AF_UNIX, S.SOCK_DGRAM).bind('\\0cfgprobe-fault-test')",
    "sendto67": UDP + ".sendto(b'x', ('127.0.0.1', 67))",
    "sendto69": UDP + ".sendto(b'x', ('127.0.0.1', 69))",
    "netlink": "S.socket(S.AF_NETLINK, S.SOCK_RAW, 0)",
    "readlink": "__import__('os').readlink('/proc/self/exe', dir_fd=__import__('os').open('/', 0))",
}


def run_steps(rules, steps):
    lib = netns.preloadable(os.environ.get("CFGPROBE_FAULT_INJECT"))
    env = dict(os.environ, LD_PRELOAD=lib, CFGPROBE_FAULTS=rules)
    r = subprocess.run([sys.executable, "-c", PROGRAM] + [STEPS[s] for s in steps], env=env, capture_output=True,
                       text=True, timeout=30)
    return r.returncode, r.stdout.strip(), r.stderr


class Rules(unittest.TestCase):
    def setUp(self):
        lib = os.environ.get("CFGPROBE_FAULT_INJECT")
        if not lib or not os.path.exists(lib):
            self.skipTest("CFGPROBE_FAULT_INJECT names no fault library (ctest gives it)")

    def test_matches(self):
        cases = [
            # (rules, steps, what each step gives)
            ("socket:AF_PACKET=EPERM", ["packet", "raw", "udp"], "EPERM ok ok"),
            ("socket:AF_INET,SOCK_RAW=EPERM", ["raw", "udp", "packet"], "EPERM ok ok"),
            ("socket:AF_INET,SOCK_DGRAM=EMFILE", ["udp", "raw"], "EMFILE ok"),  # SOCK_CLOEXEC aside
            ("setsockopt:SO_ATTACH_FILTER=EPERM", ["filter", "broadcast"], "EPERM ok"),
            ("setsockopt:SO_BROADCAST=EACCES;setsockopt:SO_REUSEADDR=ENOPROTOOPT",
             ["broadcast", "reuseaddr", "filter", "ttl"], "EACCES ENOPROTOOPT EINVAL ok"),
            ("setsockopt:IP_TTL=ENOPROTOOPT", ["ttl", "reuseaddr"], "ENOPROTOOPT ok"),
            ("bind:68=EADDRINUSE", ["bind68", "bind69", "bind-unix"], "EADDRINUSE ok ok"),
            ("bind:AF_UNIX=EPERM", ["bind-unix", "bind68"], "EPERM ok"),
            ("sendto:67=ENETUNREACH", ["sendto67", "sendto69"], "ENETUNREACH ok"),
            ("sendto=EMSGSIZE", ["sendto69", "bind69"], "EMSGSIZE ok"),
            ("socket:AF_NETLINK=EMFILE", ["netlink", "udp"], "EMFILE ok"),
            ("readlinkat=EACCES", ["readlink", "udp"], "EACCES ok"),
            # The Nth matching call only, or the Nth and every later one.
            ("socket:AF_PACKET=EPERM@2", ["packet", "udp", "packet", "packet"], "ok ok EPERM ok"),
            ("socket:AF_PACKET=EPERM@2+", ["packet", "udp", "packet", "packet"], "ok ok EPERM EPERM"),
            ("", ["packet", "raw", "filter", "bind68", "sendto67"], "ok ok EINVAL ok ok"),
        ]
        for rules, steps, want in cases:
            with self.subTest(rules=rules):
                rc, out, err = run_steps(rules, steps)
                self.assertEqual((rc, out, err), (0, want, ""))

    def test_rules_that_cannot_be_read(self):
        cases = [
            ("sokcet=EPERM", "unknown call"),
            ("socket:AF_PACKET", "no '=ERRNO'"),
            ("socket:AF_PACKET=EWHAT", "unknown errno"),
            ("setsockopt:SO_NOSUCH=EPERM", "bad match"),
            ("bind:70000=EPERM", "bad match"),
            ("socket=EPERM@0", "bad @N"),
        ]
        for rules, why in cases:
            with self.subTest(rules=rules):
                rc, out, err = run_steps(rules, ["udp"])
                self.assertEqual((rc, out, err), (125, "", "fault-inject: %s in rule: %s\n" % (why, rules)))


if __name__ == "__main__":
    netns.main()
