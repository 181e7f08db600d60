"""What a run of the checks measured of the system, and how each check
ended, kept as JSON for the facts page of a Windows job: only where
CHECKS_RECORD names the file, as the Windows build's tests do.
"""

import json
import os
import platform
import sys
import unittest

MEASURED = {}


def measured(fact, value):
    """Keeps what a check measured: a fact of Windows that the page shows."""
    MEASURED[fact] = value


def first_line(text):
    lines = str(text).strip().splitlines()
    return lines[0] if lines else ""


def why(err):
    """The first line of why a check failed: an assertion's message, or
    another error's type and message."""
    kind, error, _ = err
    if issubclass(kind, AssertionError):
        return first_line(error)
    return first_line("%s: %s" % (kind.__name__, error))


def name_of(test):
    """A check's name, or a case's, without its module: Class.method, and
    the case's parameters."""
    check = getattr(test, "test_case", test)
    prefix = "%s.%s" % (type(check).__module__, type(check).__qualname__)
    return type(check).__name__ + test.id()[len(prefix):]


class RecordingResult(unittest.TextTestResult):
    """Keeps each check's end, and each of its cases', by name."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.ends = {}

    def keep(self, test, result, reason=""):
        self.ends[name_of(test)] = {"result": result, "why": reason}

    def addSuccess(self, test):
        super().addSuccess(test)
        self.keep(test, "passed")

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.keep(test, "failed", why(err))

    def addError(self, test, err):
        super().addError(test, err)
        self.keep(test, "failed", why(err))

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self.keep(test, "skipped", reason)

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        self.keep(subtest, "passed" if err is None else "failed",
                  "" if err is None else why(err))


def where_it_ran():
    """The Windows that ran the checks, and what built them, as CMake told
    the test."""
    found = {"built with": os.environ.get("CHECKS_BUILT_WITH")}
    if sys.platform == "win32":
        version = sys.getwindowsversion()
        found["windows"] = "%s %s" % (platform.system(), platform.release())
        found["build"] = "%d.%d.%d" % (version.major, version.minor, version.build)
    return found


def write(ends):
    path = os.environ.get("CHECKS_RECORD")
    if not path:
        return
    with open(path, "w", encoding="utf-8") as file:
        json.dump({"ran on": where_it_ran(), "checks": ends, "measured": MEASURED},
                  file, indent=2, ensure_ascii=False)
        file.write("\n")
