"""Checks that every relative link in the READMEs and docs/ leads to a file
of the tree, and to a heading of it where the link names one.

    lint_docs.py SOURCE
"""

import glob
import os
import re
import sys
import unittest

LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors(path):
    """The anchors that GitHub gives the headings of a Markdown file."""
    with open(path, encoding="utf-8") as file:
        titles = re.findall(r"^#+ (.+)$", file.read(), re.M)
    return {re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
            for title in titles}


def broken_links(page):
    """(link, why) for each relative link of page that leads nowhere."""
    with open(page, encoding="utf-8") as file:
        links = LINK.findall(file.read())
    found = []
    for link in links:
        if re.match(r"[a-z]+:", link):
            continue  # a URL: out of reach here
        path, _, anchor = link.partition("#")
        target = os.path.normpath(os.path.join(
            os.path.dirname(page), path)) if path else page
        if not os.path.isfile(target):
            found.append((link, "no such file"))
        elif anchor and anchor not in anchors(target):
            found.append((link, "no such heading"))
    return found


class Links(unittest.TestCase):
    def test_every_relative_link_leads_somewhere(self):
        pages = [os.path.join(SOURCE, name) for name in
                 ("README.md", "README.zh-CN.md")]
        pages += sorted(glob.glob(os.path.join(SOURCE, "docs", "*.md")))
        self.assertGreater(len(pages), 2, "no docs/")
        for page in pages:
            with self.subTest(page=os.path.relpath(page, SOURCE)):
                self.assertEqual(broken_links(page), [])

    def test_finds_a_heading_and_a_file_that_are_not_there(self):
        faulty = os.path.join(SOURCE, "tests", "lint", "faulty", "faulty.md")
        self.assertEqual(broken_links(faulty), [("#no-such-heading", "no such heading"),
                                                ("no-such-file.md", "no such file")])


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()
