"""The relative links of the project's documents resolve: the file or
directory each names exists, and an anchor names a heading of its target
(GitHub's rule: the heading's text in lower case, punctuation dropped,
blanks as hyphens, a repeated one numbered -1, -2, ...).

  links_test.py SOURCE-DIR
"""

import os
import re
import sys
import unittest

TOP = os.path.abspath(sys.argv[1])
DOCUMENTS = ["README.md", "HACKING.md", "templates/README.md"]

FENCE = re.compile(r"^(```|~~~).*?^\1[ \t]*$", re.M | re.S)
CODE = re.compile(r"(`+).+?\1", re.S)
INLINE = re.compile(r"!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[([^\]]+)\]:\s*<?(\S+?)>?(?:\s+.*)?$", re.M)
HEADING = re.compile(r"^ {0,3}#{1,6}[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$", re.M)


def prose(text):
    """The text without code: no link is written in a code block or span."""
    text = FENCE.sub(lambda m: "\n" * m.group().count("\n"), text)
    return CODE.sub(lambda m: " " * len(m.group()), text)


def anchors(text):
    """The anchors GitHub makes for the headings of a Markdown text."""
    seen, out = {}, set()
    for title in HEADING.findall(FENCE.sub("", text)):
        title = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", title)  # a link's text only
        title = re.sub(r"<[^>]+>|[`*]", "", title)
        slug = re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else "%s-%d" % (slug, n))
    return out


def links(path):
    """(line, target) for every link of a Markdown file."""
    with open(path) as f:
        text = prose(f.read())
    found = [(text.count("\n", 0, m.start()) + 1, m.group(2)) for m in INLINE.finditer(text)]
    found += [(text.count("\n", 0, m.start()) + 1, m.group(2)) for m in REFERENCE.finditer(text)]
    return found


def problem(document, target):
    """What is wrong with a link of document to target, or None."""
    if re.match(r"[a-z][a-z0-9+.-]*:", target, re.I) or target.startswith("//"):
        return None  # not relative
    path, _, anchor = target.partition("#")
    here = os.path.dirname(os.path.join(TOP, document))
    full = os.path.normpath(os.path.join(here, path)) if path else os.path.join(TOP, document)
    if path.startswith("/") or not full.startswith(TOP + os.sep):
        return "leaves the checkout"
    if not os.path.exists(full):
        return "no such file"
    if anchor and full.endswith(".md"):
        with open(full) as f:
            if anchor not in anchors(f.read()):
                return "no heading with this anchor in %s" % os.path.relpath(full, TOP)
    return None


class Links(unittest.TestCase):
    def test_relative_links_resolve(self):
        broken, count = [], 0
        for document in DOCUMENTS:
            if not os.path.exists(os.path.join(TOP, document)):
                broken.append("%s: missing" % document)
                continue
            for line, target in links(os.path.join(TOP, document)):
                count += 1
                why = problem(document, target)
                if why:
                    broken.append("%s:%d: %s: %s" % (document, line, target, why))
        self.assertEqual(broken, [])
        self.assertGreater(count, 0, "no links found: the parser no longer sees them")

    def test_anchors_follow_headings(self):
        # GitHub's own anchors for headings of the kinds these documents use.
        sample = {
            "## Running it against a server": "running-it-against-a-server",
            "## Exit status": "exit-status",
            "### `tools/test-arch`: other architectures": "toolstest-arch-other-architectures",
            "## Exit status ": "exit-status-1",
        }
        self.assertEqual(anchors("\n\n".join(sample)), set(sample.values()))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
