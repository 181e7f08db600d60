"""Checks what make does before it builds anything, in a clone of the tree:
make alone lists the targets, and make dist refuses uncommitted changes
unless ALLOW_DIRTY is 1.

    test_make.py SOURCE
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

from fixtures import committed_copy, git

DIRTY = ("make dist: the tree has uncommitted changes, which the release would "
         "carry under the commit's version; commit them, or set ALLOW_DIRTY=1\n")


class BeforeAnyBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="toggle-make-")
        cls.clone = os.path.join(cls.folder.name, "clone")
        committed_copy(SOURCE, cls.clone)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def make(self, *args):
        env = {name: value for name, value in os.environ.items()
               if not name.startswith(("MAKE", "MFLAGS", "GIT_", "ALLOW_DIRTY"))}
        return subprocess.run(["make", *args], cwd=self.clone, env=env,
                              capture_output=True, text=True, timeout=60)

    def test_make_alone_lists_the_targets_and_builds_nothing(self):
        finished = self.make()
        self.assertEqual(finished.returncode, 0, finished.stderr)
        self.assertEqual(finished.stderr, "")
        targets = [line.split()[1] for line in finished.stdout.splitlines()
                   if line.startswith("make ")]
        self.assertEqual(targets, ["help", "run", "test", "dist", "manifests",
                                   "release-notes", "verify", "bench"])
        self.assertFalse(os.path.exists(os.path.join(self.clone, "build")))

    def test_only_allow_dirty_1_lets_uncommitted_changes_through(self):
        readme = os.path.join(self.clone, "README.md")
        with open(readme, "a", encoding="utf-8") as file:
            file.write("\nnot committed\n")
        try:
            for value in (None, "", "0", "no", "yes"):
                with self.subTest(ALLOW_DIRTY=value):
                    finished = self.make("dist", *([] if value is None else
                                                   ["ALLOW_DIRTY=" + value]))
                    self.assertEqual((finished.returncode, finished.stdout),
                                     (2, ""))
                    self.assertRegex(finished.stderr, r"\A%smake: \*\*\* "
                                     r"\[Makefile:\d+: dist\] Error 1\n\Z"
                                     % re.escape(DIRTY))
                    self.assertFalse(os.path.exists(
                        os.path.join(self.clone, "build")))
        finally:
            git(self.clone, "checkout", "--quiet", "README.md")


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()
