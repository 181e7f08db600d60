"""Checks what the workflows promise about secrets, permissions and order,
since none of them can run here, and the tag check that the release runs
first.

    check_workflow_rules.py SOURCE_DIR

The workflows are read as the lines this project writes them in: two spaces
an indent, one key a line.
"""

import os
import re
import subprocess
import sys
import unittest

JOB = re.compile(r"^  ([\w-]+):\s*$")


def workflows():
    folder = os.path.join(SOURCE, ".github", "workflows")
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), encoding="utf-8") as file:
            yield name, file.read().splitlines()


def indent(line):
    return len(line) - len(line.lstrip(" "))


def parent(lines, at):
    """The line that holds lines[at]: the nearest before it, indented less."""
    for before in reversed(lines[:at]):
        if before.strip() and indent(before) < indent(lines[at]):
            return before.strip()
    return ""


def job_of(lines, at):
    for before in reversed(lines[:at + 1]):
        if JOB.match(before):
            return JOB.match(before)[1]
    return None


class Workflows(unittest.TestCase):
    def test_secrets_reach_a_step_through_its_env_alone(self):
        for name, lines in workflows():
            for at, line in enumerate(lines):
                if "secrets." in line:
                    with self.subTest(name, line=at + 1):
                        self.assertRegex(line, r"^\s+[A-Z0-9_]+: \$\{\{ secrets\.[A-Z0-9_]+ \}\}$")
                        self.assertEqual(parent(lines, at), "env:")

    def test_only_the_publishing_job_can_write(self):
        writers = set()
        for name, lines in workflows():
            with self.subTest(name):
                self.assertIn("permissions:\n  contents: read", "\n".join(lines))
            writers |= {(name, job_of(lines, at)) for at, line in enumerate(lines)
                        if re.search(r":\s*write\s*$", line)}
        self.assertEqual(writers, {("release.yml", "publish")})

    def test_publishing_needs_every_other_job_of_the_release(self):
        lines = dict(workflows())["release.yml"]
        jobs = {JOB.match(line)[1] for line in lines[lines.index("jobs:"):]
                if JOB.match(line)}
        needs = [line for at, line in enumerate(lines)
                 if line.strip().startswith("needs:") and job_of(lines, at) == "publish"]
        self.assertEqual(len(needs), 1)
        self.assertEqual(set(re.findall(r"[\w-]+", needs[0].split(":", 1)[1])),
                         jobs - {"publish"})
        self.assertIn("windows", jobs)


class TagMatchesVersion(unittest.TestCase):
    def test_a_tag_other_than_v_and_the_version_stops_in_one_line(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as file:
            version = re.search(r"^project\(pointer-precision-toggle VERSION (\S+) ",
                                file.read(), re.M)[1]
        for tag, matches in (("v" + version, True), (version, False),
                             ("v" + version + ".1", False), ("v9.9.9", False)):
            with self.subTest(tag):
                checked = subprocess.run(
                    [os.path.join(SOURCE, "tools", "tag-matches-version"), tag],
                    capture_output=True, text=True, timeout=30)
                self.assertEqual(checked.returncode == 0, matches)
                if not matches:
                    self.assertEqual(checked.stderr.splitlines(), [
                        "the tag '%s' is not 'v%s', which CMakeLists.txt's "
                        "version asks for" % (tag, version)])


if __name__ == "__main__":
    SOURCE = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
