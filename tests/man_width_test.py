"""The manual pages fit an 80-column terminal: no line of them, as man
shows them at MANWIDTH=80, is longer. Filled text is broken to fit; what
can run over is text that is not filled (the examples, the grammar).

Each page is rendered as groff lays it out for man at that width (a line
length of 78), with the paragraph indentation of each groff the supported
releases ship (7 columns up to 1.23, 5 from 1.24), and by man itself where
it is installed.

  man_width_test.py PAGE...
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

PAGES = sys.argv[1:]
WIDTH = 80
# man-db formats for an 80-column terminal with groff's own line length.
LAYOUTS = [("indented by 7", ["-rIN=7n"]), ("indented by 5", ["-rIN=5n"])]


def plain(text):
    """The text without the overstrikes or escape sequences of bold and
    underline (groff 1.24 writes the latter unless told not to)."""
    return re.sub(r"\x1b\[[0-9;]*m", "", re.sub(r".\x08", "", text))


def groff(page, options):
    with open(page, "rb") as f:
        source = f.read()
    return plain(subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=78n"] + options, input=source,
                                capture_output=True, check=True).stdout.decode())


def man(page):
    env = dict(os.environ, MANWIDTH=str(WIDTH), LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat")
    env.pop("MAN_KEEP_FORMATTING", None)
    return plain(subprocess.run(["man", "-l", page], env=env, capture_output=True, check=True).stdout.decode())


def too_wide(text):
    return ["%d: %s" % (len(line), line) for line in text.splitlines() if len(line) > WIDTH]


class Width(unittest.TestCase):
    def test_every_line_fits_80_columns(self):
        for page in PAGES:
            renderings = [(what, lambda p, o=options: groff(p, o)) for what, options in LAYOUTS]
            if shutil.which("man"):
                renderings.append(("by man", man))
            for what, render in renderings:
                with self.subTest(page=os.path.basename(page), layout=what):
                    text = render(page)
                    self.assertIn("NAME", text)
                    self.assertEqual(too_wide(text), [])

    def test_a_long_line_is_found(self):
        # The check itself: a line the width of the terminal passes, one
        # more column does not.
        self.assertEqual(too_wide("x" * WIDTH), [])
        self.assertEqual(too_wide("ok\n" + "y" * (WIDTH + 1)), ["81: " + "y" * 81])
        self.assertEqual(too_wide("\u2010" * WIDTH), [])  # a character, not a byte, is a column
        self.assertEqual(plain("\x1b[4mCFGPROBE\x1b[24m(1) b\x08bo\x08o_\x08l"), "CFGPROBE(1) bol")


if __name__ == "__main__":
    if shutil.which("groff") is None:
        print("SKIP: groff is not installed (tools/setup test)")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1])
