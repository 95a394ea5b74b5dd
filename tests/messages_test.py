"""Every line the program can print is in the manual's MESSAGES, under the
stream it goes to.

The texts come from the sources: the literal of each printf, fprintf, puts,
fputs, perror and report call (a name bound to a literal is followed), with
each format directive standing for any value. The manual page is rendered
with groff, one line per paragraph, and each text must be the whole of one
entry's tag. Which lines are headings and tags is read from the page's own
structure (its .SS headings and .TP entries), not from the columns one
groff version puts them in.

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
DIRECTIVE = re.compile(r"%[-+ #0]*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|z|j|t|L)?[diouxXcspfeEgG]|%%")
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
            where = "src/%s:%d" % (name, code.count("\n", 0, m.start()) + 1)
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


STREAMS = {"On standard output": "stdout", "On standard error": "stderr"}


def render(page, *options):
    """The page as groff lays it out for a terminal, one line per paragraph."""
    return subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=2000n", "-rHY=0"] + list(options),
                          input=page, capture_output=True, text=True, check=True).stdout


def structure(page):
    """[(heading, entries)] of the page's MESSAGES, from its source: each
    .SS heading and the number of .TP entries under it."""
    m = re.search(r"^\.SH MESSAGES[ \t]*\n(.*?)(?=^\.SH |\Z)", page, re.M | re.S)
    found = []
    for line in m.group(1).splitlines() if m else []:
        if line.startswith(".SS "):
            found.append([line[4:].strip().strip('"'), 0])
        elif re.match(r"\.TP\b", line) and found:
            found[-1][1] += 1
    return [tuple(h) for h in found]


def manual_tags(page, rendered):
    """stream -> the tag lines of the MESSAGES entries under its heading.

    Where the lines stand is learned from the page, not assumed: a heading
    is a line that reads as one of the source's .SS headings, and a tag
    stands where the first line under the first heading stands (each
    heading is followed by an entry); a tag's paragraph is indented
    further. groff 1.22 puts tags 7 columns in, 1.24 puts them 5 in. The
    entries found under each heading must be as many as the source's .TP
    lines there, or the reading is wrong and says so."""
    wanted = structure(page)
    titles = dict(wanted)
    tags, counts, stream, heading, tag_indent, inside = {"stdout": [], "stderr": []}, {}, None, None, None, False
    for line in rendered.splitlines():
        if line and not line[0].isspace():
            inside = line.strip() == "MESSAGES"
            continue
        if not inside or not line.strip():
            continue
        indent, text = len(line) - len(line.lstrip()), " ".join(line.split())
        if text in titles and (tag_indent is None or indent < tag_indent):
            heading, stream = text, STREAMS.get(text)
            counts[heading] = 0
        elif heading is not None:
            if tag_indent is None:
                tag_indent = indent
            if indent == tag_indent:
                counts[heading] += 1
                if stream:
                    tags[stream].append(text)
    got = [(h, counts.get(h, 0)) for h, _ in wanted]
    if got != wanted:
        raise AssertionError("MESSAGES read wrongly from the rendered page: (heading, entries) %s, "
                             "where its source has %s" % (got, wanted))
    return tags


def missing(tags, lines):
    """The printed lines that are no entry's whole tag under their stream."""
    return ["%s (%s, %s)" % (text, stream, where) for stream, text, rx, where in lines
            if not any(re.fullmatch(rx, tag) for tag in tags.get(stream, []))]


def read_page():
    with open(PAGE) as f:
        return f.read()


def entry(page, tag_start):
    """The source of the MESSAGES entry whose tag line starts with tag_start,
    from its .TP to the next .TP, .SS or .SH."""
    m = re.search(r"^\.TP\n%s.*?(?=^\.(?:TP|SS|SH)\b)" % re.escape(tag_start), page, re.M | re.S)
    if not m:
        raise AssertionError("no entry %r in %s" % (tag_start, PAGE))
    return m.group()


def removed(page, tag_start):
    return page.replace(entry(page, tag_start), "", 1)


def moved_to_stdout(page, tag_start):
    e = entry(page, tag_start)
    page = page.replace(e, "", 1)
    return page.replace(".SS On standard output\n", ".SS On standard output\n" + e, 1)


# Paragraph indentations groff has used for the page (-rIN): 7 up to 1.23,
# 5 from 1.24. The reading must not depend on either.
LAYOUTS = [("as this groff lays it out", []), ("indented by 7", ["-rIN=7n"]), ("indented by 5", ["-rIN=5n"])]


class Messages(unittest.TestCase):
    def test_every_printed_line_is_in_the_manual(self):
        page = read_page()
        tags = manual_tags(page, render(page))
        self.assertTrue(tags["stdout"] and tags["stderr"], "no MESSAGES entries found in %s" % PAGE)
        lines = printed_lines()
        self.assertTrue(lines, "no messages found in %s" % SRC)
        self.assertEqual(missing(tags, lines), [], "not in the manual's MESSAGES, under the stream it goes to")

    def test_the_reading_holds_at_each_indentation(self):
        page = read_page()
        want = manual_tags(page, render(page))
        for what, options in LAYOUTS:
            with self.subTest(layout=what):
                self.assertEqual(manual_tags(page, render(page, *options)), want)

    def test_a_faulty_page_fails_naming_the_message_and_its_place(self):
        lines = printed_lines()
        where = {text: "%s, %s" % (stream, place) for stream, text, rx, place in lines}
        cases = [
            # (what, the page changed, the one line then missing)
            ("an entry removed", lambda p: removed(p, '.B "received short packet"'), "received short packet"),
            ("an entry under the wrong stream", lambda p: moved_to_stdout(p, '.BI "no response from "'),
             "no response from %s"),
        ]
        for what, change, text in cases:
            for layout, options in LAYOUTS[1:]:
                with self.subTest(case=what, layout=layout):
                    page = change(read_page())
                    got = missing(manual_tags(page, render(page, *options)), lines)
                    self.assertEqual(got, ["%s (%s)" % (text, where[text])])
                    self.assertRegex(got[0], r"\(std(out|err), src/[\w-]+\.cpp:\d+\)$")


if __name__ == "__main__":
    if shutil.which("groff") is None:
        print("SKIP: groff is not installed (tools/setup test)")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1])
