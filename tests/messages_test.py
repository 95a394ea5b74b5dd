"""Every line the program can print is in the manual's MESSAGES, under the
stream it goes to.

The texts come from the sources: the literal of each printf, fprintf, puts,
fputs, perror and report call (a name bound to a literal is followed), with
each format directive standing for any value. The manual page is rendered
with groff, one line per paragraph, and each text must be the whole of one
entry's tag.

  messages_test.py SOURCE-DIR MANUAL-PAGE
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

SRC, PAGE = sys.argv[1], sys.argv[2]

CALL = re.compile(r"\b(?:std::)?(printf|fprintf|puts|fputs|perror|report)\s*\(")
DIRECTIVE = re.compile(r"%[-+ #0]*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|z|j|t|L)?[diouxXcsp]|%%")
# A value never holds ", ": the manual's placeholders are single items.
VALUE = r"[^,]+"


def strip_comments(code):
    """The code without comments, string literals kept whole."""
    out, i = [], 0
    while i < len(code):
        c = code[i]
        if c in "\"'":
            j = i + 1
            while j < len(code) and code[j] != c:
                j += 2 if code[j] == "\\" else 1
            out.append(code[i:j + 1])
            i = j + 1
        elif code.startswith("//", i):
            i = code.find("\n", i)
            i = len(code) if i < 0 else i
        elif code.startswith("/*", i):
            end = code.index("*/", i) + 2
            out.append("\n" * code.count("\n", i, end))  # line numbers stay right
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def arguments(code, start):
    """The top-level arguments of the call whose '(' ends at start."""
    args, depth, i, begin = [], 1, start, start
    while depth > 0:
        c = code[i]
        if c in "\"'":
            i += 1
            while code[i] != c:
                i += 2 if code[i] == "\\" else 1
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 1:
            args.append(code[begin:i].strip())
            begin = i + 1
        i += 1
    args.append(code[begin:i - 1].strip())
    return args


def literal(arg, names):
    """The text of a string literal (adjacent ones joined), of a name bound
    to one, or None for anything else."""
    arg = names.get(arg, arg)
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', arg)
    if not parts or re.sub(r'"(?:[^"\\]|\\.)*"', "", arg).strip():
        return None
    text = "".join(parts)
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def pattern(text):
    """A regular expression for the printed line: directives match a value."""
    out, pos = [], 0
    for m in DIRECTIVE.finditer(text):
        out.append(re.escape(text[pos:m.start()]))
        out.append("%" if m.group() == "%%" else VALUE)
        pos = m.end()
    out.append(re.escape(text[pos:]))
    return "".join(out)


def printed_lines():
    """(stream, text, pattern, where) for every message in the sources."""
    found = []
    for name in sorted(os.listdir(SRC)):
        if not name.endswith(".cpp"):
            continue
        with open(os.path.join(SRC, name)) as f:
            code = strip_comments(f.read())
        names = dict(re.findall(r'\b(\w+)\s*=\s*("(?:[^"\\]|\\.)*"(?:\s*"(?:[^"\\]|\\.)*")*)\s*;', code))
        for m in CALL.finditer(code):
            fn, args = m.group(1), arguments(code, m.end())
            where = "%s:%d" % (name, code.count("\n", 0, m.start()) + 1)
            if fn == "printf":
                stream, text = "stdout", literal(args[0], names)
            elif fn == "fprintf":
                stream, text = args[0].replace("std::", ""), literal(args[1], names)
            elif fn == "puts":
                stream, text = "stdout", literal(args[0], names)
            elif fn == "fputs":
                stream, text = args[1].replace("std::", ""), literal(args[0], names)
            elif fn == "perror":
                stream, text = "stderr", (literal(args[0], names) or "%s") + ": %s"
            else:  # report(level, fmt, ...), printed as "cfgprobe: error(3):  TEXT"
                stream, text = "stderr", literal(args[1], names)
            if text is None:
                continue
            text = " ".join(text.split())
            # A text that is all values says nothing a reader could look up.
            if not re.search(r"[A-Za-z]", DIRECTIVE.sub("", text)):
                continue
            rx = pattern(text)
            if fn == "report":
                rx = VALUE + r": [a-z?]+\(.\): " + rx
            found.append((stream, text, rx, where))
    return found


def manual_tags():
    """stream -> the tag lines of the MESSAGES entries under its heading."""
    page = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=2000n", "-rHY=0", PAGE],
                          capture_output=True, text=True, check=True).stdout
    tags, stream, inside = {"stdout": [], "stderr": []}, None, False
    for line in page.splitlines():
        if line and not line[0].isspace():
            inside = line.strip() == "MESSAGES"
            continue
        if not inside:
            continue
        indent = len(line) - len(line.lstrip())
        if indent == 3:
            heading = line.strip()
            stream = {"On standard output": "stdout", "On standard error": "stderr"}.get(heading)
        elif indent == 7 and stream:
            tags[stream].append(" ".join(line.split()))
    return tags


class Messages(unittest.TestCase):
    def test_every_printed_line_is_in_the_manual(self):
        tags = manual_tags()
        self.assertTrue(tags["stdout"] and tags["stderr"], "no MESSAGES entries found in %s" % PAGE)
        lines = printed_lines()
        self.assertTrue(lines, "no messages found in %s" % SRC)
        missing = ["%s (%s, %s)" % (text, stream, where) for stream, text, rx, where in lines
                   if not any(re.fullmatch(rx, tag) for tag in tags.get(stream, []))]
        self.assertEqual(missing, [], "not in the manual's MESSAGES, under the stream it goes to")


if __name__ == "__main__":
    if shutil.which("groff") is None:
        print("SKIP: groff is not installed (tools/setup test)")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1])
