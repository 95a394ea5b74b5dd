"""The shipped templates, their builder and the recipe in templates/README.md.

Every template is what its documented builder command makes; the README's
printf recipe runs under sh and makes the same bytes; the builder prints
its usage without arguments and will not write binary data to a terminal."""

import os
import pty
import re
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
        # Eight bytes make the same area: the client's own bytes behind them are zero.
        self.assertEqual(made["orb.bin"] + bytes(56), shipped("orb-mask.bin"))

    def test_builder_usage_and_terminal(self):
        r = subprocess.run([sys.executable, MKTEMPLATE], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage: cfgprobe-mktemplate", r.stderr)
        self.assertEqual(r.stdout, "")
        master, slave = pty.openpty()
        try:
            r = subprocess.run([sys.executable, MKTEMPLATE, "53=u8:8"], stdout=slave, stderr=subprocess.PIPE,
                               text=True)
        finally:
            os.close(slave)
            os.close(master)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("redirect it to a file", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
