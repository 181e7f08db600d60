"""Checks that the Wine backend leaves no session behind when it cannot
start, or when putting the profile back fails on the way out.

    check_wine_session.py EXE HELPERS USER32 PREFIX
"""

import os
import sys
import tempfile
import unittest

from wine_backend import WineBackend


def processes_of(prefix):
    """The command lines of the processes that run in prefix."""
    mark = b"WINEPREFIX=" + os.path.abspath(prefix).encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as file:
                if mark not in file.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as file:
                found.append(file.read().replace(b"\0", b" ").decode(
                    errors="replace").strip())
        except OSError:  # gone, or not ours to read
            continue
    return found


class NoSessionLeftBehind(unittest.TestCase):
    def test_a_start_that_fails_ends_its_session(self):
        with tempfile.TemporaryDirectory() as no_helpers:
            with self.assertRaises(RuntimeError):
                WineBackend(EXE, no_helpers, USER32, PREFIX)
        self.assertEqual(processes_of(PREFIX), [])

    def test_a_close_that_fails_ends_its_session(self):
        backend = WineBackend(EXE, HELPERS, USER32, PREFIX)
        self.assertNotEqual(processes_of(PREFIX), [], "no session to end")
        with tempfile.TemporaryDirectory() as no_helpers:
            backend.helpers = no_helpers
            with self.assertRaises(RuntimeError):
                backend.close()
        self.assertEqual(processes_of(PREFIX), [])


if __name__ == "__main__":
    EXE, HELPERS, USER32, PREFIX = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
