"""The shipped templates, their builder and the recipe in templates/README.md.

Every template is what its documented builder command makes; the README's
printf recipe runs under sh and makes the same bytes; the builder prints
its usage without arguments (and on stdout for --help), will not write
binary data to a terminal, and names each bad argument in one line, with
what it may be, as its manual does."""

import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
TEMPLATES = os.path.join(TOP, "templates")
MKTEMPLATE = os.path.join(TOP, "tools", "mktemplate")


def readme():
    with open(os.path.join(TEMPLATES, "README.md")) as f:
        return f.read()


def rendered_manual(page):
    """The page's text as groff lays it out, one line per paragraph."""
    with open(os.path.join(TOP, "man", page + ".1.in")) as f:
        source = f.read()
    return subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=2000n", "-rHY=0"], input=source,
                          capture_output=True, text=True, check=True).stdout


def shipped(name):
    with open(os.path.join(TEMPLATES, name), "rb") as f:
        return f.read()


class Templates(unittest.TestCase):
    def test_each_template_is_what_its_command_builds(self):
        rows = re.findall(r"^\| `([\w-]+\.bin)` \| (\d+) \|.*\| `tools/mktemplate ([^`]*)` \|$", readme(), re.M)
        self.assertEqual(sorted(r[0] for r in rows), sorted(f for f in os.listdir(TEMPLATES) if f.endswith(".bin")))
        for name, size, args in rows:
            with self.subTest(name):
                out = subprocess.run([sys.executable, MKTEMPLATE] + args.split(), capture_output=True, check=True).stdout
                self.assertEqual(out, shipped(name))
                self.assertEqual(len(out), int(size))

    def test_printf_recipe_runs_under_sh(self):
        recipe = re.search(r"```sh\n(.*?)```", readme(), re.S).group(1)
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["sh", "-e", "-c", recipe], cwd=d, check=True)
            made = {n: open(os.path.join(d, n), "rb").read() for n in ("inform.bin", "discover.bin", "orb.bin")}
        self.assertEqual(made["inform.bin"], shipped("dhcp-inform.bin"))
        self.assertEqual(made["discover.bin"], shipped("dhcp-discover-clientid.bin"))
        self.assertEqual(made["orb.bin"], shipped("orb-mask.bin"))

    def test_builder_usage_and_terminal(self):
        r = subprocess.run([sys.executable, MKTEMPLATE], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage: cfgprobe-mktemplate", r.stderr)
        self.assertEqual(r.stdout, "")
        for word in ("--help", "-h"):
            with self.subTest(word=word):
                r = subprocess.run([sys.executable, MKTEMPLATE, "53=u8:8", word], capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertTrue(r.stdout.startswith("Build a cfgprobe vendor template"), r.stdout)
                self.assertIn("usage: cfgprobe-mktemplate", r.stdout)
        master, slave = pty.openpty()
        try:
            r = subprocess.run([sys.executable, MKTEMPLATE, "53=u8:8"], stdout=slave, stderr=subprocess.PIPE,
                               text=True)
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "cfgprobe-mktemplate: standard output is a terminal: the template is binary; "
                                   "redirect it to a file\n")
        with open("/dev/full", "wb") as full:
            r = subprocess.run([sys.executable, MKTEMPLATE, "53=u8:8"], stdout=full, stderr=subprocess.PIPE,
                               text=True)
        self.assertEqual((r.returncode, r.stderr),
                         (1, "cfgprobe-mktemplate: standard output: No space left on device\n"))
        for args in (["--help"], ["--pad", "788", "53=u8:8"]):
            with self.subTest(closed_pipe=args):
                reader, writer = os.pipe()
                os.close(reader)  # closed before anything is written
                try:
                    r = subprocess.run([sys.executable, MKTEMPLATE] + args, stdout=writer, stderr=subprocess.PIPE)
                finally:
                    os.close(writer)
                self.assertEqual((r.returncode, r.stderr), (-signal.SIGPIPE, b""))
        manual = rendered_manual("cfgprobe-mktemplate")
        self.assertIn("standard output is a terminal: the template is binary; redirect it to a file", manual)
        self.assertIn("standard output: error", manual)
        status = re.search(r"^EXIT STATUS\n(.*?)^\S", manual, re.M | re.S)
        self.assertIsNotNone(status, "no EXIT STATUS in the manual")
        self.assertEqual(re.findall(r"^ +(\d)\b", status.group(1), re.M), ["0", "1", "2"])

    def test_each_bad_argument_is_one_line_naming_it(self):
        long_text = "12=text:" + "x" * 256
        cases = [
            # (arguments, the one line after "cfgprobe-mktemplate: "); each ends with status 2
            (["-x"], "-x: unknown option (allowed: --pad N, --orb FLAGS, --help)"),
            (["--pads", "53=u8:8"], "--pads: unknown option (allowed: --pad N, --orb FLAGS, --help)"),
            (["53=u8:8", "--pad"], "--pad: takes a number of bytes from 0 to 788"),
            (["--pad", "ten", "53=u8:8"], "--pad ten: takes a number of bytes from 0 to 788"),
            (["--pad", "789", "53=u8:8"], "--pad 789: takes a number of bytes from 0 to 788"),
            (["--orb"], "--orb: takes the flags byte, a number from 0 to 255"),
            (["--orb", "256"], "--orb 256: takes the flags byte, a number from 0 to 255"),
            (["--orb", "1", "53=u8:8"], "53=u8:8: --orb takes no options"),
            (["53"], "53: an option is TAG=KIND:VALUE, such as 53=u8:8"),
            (["53=8"], "53=8: an option is TAG=KIND:VALUE, such as 53=u8:8"),
            (["0=u8:1"], "0=u8:1: the tag is a number from 1 to 254"),
            (["255=u8:1"], "255=u8:1: the tag is a number from 1 to 254"),
            (["dhcp=u8:1"], "dhcp=u8:1: the tag is a number from 1 to 254"),
            (["53=byte:1"], "53=byte:1: the kind is one of u8, u16, u32, ip, text, hex"),
            (["53=u8:300"], "53=u8:300: a u8 value is numbers from 0 to 255, joined by commas"),
            (["53=u8:-1"], "53=u8:-1: a u8 value is numbers from 0 to 255, joined by commas"),
            (["55=u8:1,,3"], "55=u8:1,,3: a u8 value is numbers from 0 to 255, joined by commas"),
            (["57=u16:65536"], "57=u16:65536: a u16 value is numbers from 0 to 65535, joined by commas"),
            (["51=u32:4294967296"],
             "51=u32:4294967296: a u32 value is numbers from -2147483648 to 4294967295, joined by commas"),
            (["50=ip:198.51.100"], "50=ip:198.51.100: an ip value is dotted IPv4 addresses, joined by commas"),
            (["50=ip:1.2.3.4,1.2.3.256"],
             "50=ip:1.2.3.4,1.2.3.256: an ip value is dotted IPv4 addresses, joined by commas"),
            (["61=hex:01:5"], "61=hex:01:5: a hex value is pairs of hexadecimal digits, as 01:52:54 or 015254"),
            (["61=hex:zz"], "61=hex:zz: a hex value is pairs of hexadecimal digits, as 01:52:54 or 015254"),
            ([long_text], long_text + " (256 bytes): a value is at most 255 bytes"),
            (["12=text:" + "x" * 255] * 4, "1033 bytes in all: more than the 788 the client reads"),
        ]
        manual = rendered_manual("cfgprobe-mktemplate")
        for args, line in cases:
            with self.subTest(args=[a[:24] for a in args]):
                r = subprocess.run([sys.executable, MKTEMPLATE] + args, capture_output=True)
                self.assertEqual((r.returncode, r.stderr.decode(), r.stdout), (2, "cfgprobe-mktemplate: %s\n" % line, b""))
                # What the argument may be is said in the manual's words too.
                allowed = line.rsplit(": ", 1)[1]
                self.assertTrue(allowed in manual, "not in the manual's MESSAGES: %s" % allowed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
