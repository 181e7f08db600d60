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


class Links(unittest.TestCase):
    def test_every_relative_link_leads_somewhere(self):
        pages = [os.path.join(SOURCE, name) for name in
                 ("README.md", "README.zh-CN.md")]
        pages += sorted(glob.glob(os.path.join(SOURCE, "docs", "*.md")))
        self.assertGreater(len(pages), 2, "no docs/")
        for page in pages:
            with open(page, encoding="utf-8") as file:
                links = LINK.findall(file.read())
            for link in links:
                if re.match(r"[a-z]+:", link):
                    continue  # a URL: out of reach here
                with self.subTest(page=os.path.relpath(page, SOURCE), link=link):
                    path, _, anchor = link.partition("#")
                    target = os.path.normpath(os.path.join(
                        os.path.dirname(page), path)) if path else page
                    self.assertTrue(os.path.isfile(target), "no such file")
                    if anchor:
                        self.assertIn(anchor, anchors(target), "no such heading")


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()
