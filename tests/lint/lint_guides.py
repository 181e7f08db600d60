"""Holds the READMEs to what their readers need: the users' part of each,
which ships as the zip's guide, fits in 120 lines; the Chinese never breaks
a line between two Han characters, which a browser may show as a space in
the middle of a phrase; and each error message that a README quotes is one
that the tool writes.

    lint_guides.py SOURCE
"""

import os
import re
import sys
import unittest

import cases
from common import USERS_PART_ENDS, WINGET_STABLE_READS_IT_FROM

READMES = ("README.md", "README.zh-CN.md")
MOST_LINES = 120
HAN = re.compile(r"[\u3400-\u9fff]")
# What the tool writes before the error code, and what follows the code.
MESSAGES = {(message.decode("gbk") + "N)") for message in
            (cases.READ_FAILED, cases.WRITE_FAILED)}


def read(name):
    with open(os.path.join(SOURCE, name), encoding="utf-8") as file:
        return file.read()


def prose(markdown):
    """The lines of markdown outside its code blocks, each with its number;
    a block counts as an empty line, which ends a paragraph."""
    lines, in_code = [], False
    for number, line in enumerate(markdown.splitlines(), 1):
        if line.startswith("```"):
            in_code = not in_code
            line = ""
        lines.append((number, "" if in_code else line))
    return lines


def han_breaks(markdown):
    """The numbers of the lines that end in a Han character and go on, in
    the same paragraph, with one."""
    lines = prose(markdown)
    return [number for (number, line), (_, after) in zip(lines, lines[1:])
            if line and HAN.fullmatch(line[-1:])
            and HAN.match(re.sub(r"^\s*(?:[-*]|\d+\.)?\s*", "", after))]


def fits(readme):
    """Whether the users' part of readme, which must have one, fits."""
    return (USERS_PART_ENDS in readme
            and len(readme.split(USERS_PART_ENDS)[0].splitlines()) <= MOST_LINES)


def message_faults(markdown):
    """The error messages that markdown quotes and the tool does not write,
    and those it writes that markdown does not quote."""
    quoted = set(re.findall(r"`([^`]*无法[^`]*)`", markdown))
    return sorted(quoted ^ MESSAGES)


class Guides(unittest.TestCase):
    def test_the_users_part_of_each_fits_in_120_lines(self):
        for name in READMES:
            with self.subTest(name):
                self.assertTrue(fits(read(name)))
        for lines, fitting in ((120, True), (121, False)):
            self.assertIs(fits("line\n" * lines + USERS_PART_ENDS), fitting,
                          "the check itself")
        self.assertFalse(fits("line\n"), "the check itself")

    def test_no_line_breaks_between_two_han_characters(self):
        self.assertEqual(han_breaks(read("README.zh-CN.md")), [])
        self.assertEqual(han_breaks("一个\n选项\n\n一个\n- 选项\n\n```\n开关\n选项\n```\n"),
                         [1, 4], "the check itself")

    def test_each_error_message_quoted_is_one_that_the_tool_writes(self):
        for name in READMES:
            with self.subTest(name):
                self.assertEqual(message_faults(read(name)), [])
        one, other = sorted(MESSAGES)
        for guide in ("`%s`" % one, "`%s` `%s` `无法读取`" % (one, other)):
            self.assertNotEqual(message_faults(guide), [], "the check itself")


    def test_each_names_the_first_stable_winget_that_reads_the_manifests(self):
        version = ".".join(map(str, WINGET_STABLE_READS_IT_FROM))
        for name in READMES:
            with self.subTest(name):
                self.assertIn("winget（%s" % version if "zh" in name else
                              "winget %s" % version, read(name))


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()
