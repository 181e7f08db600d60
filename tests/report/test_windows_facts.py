"""Checks the facts page of a Windows job here, from stand-ins for what the
checks and the benchmark keep there: every fact they measured is shown, in
the page and the JSON, and a fact they did not measure is shown as not
measured, never guessed, and makes the writer fail.

    test_windows_facts.py
"""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import checks_record
from clean_env import clean_env

WRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "windows_facts.py")


def broadcast(wparams):
    heard = {"status": 0, "wParams": wparams, "mouse": wparams.count(4)}
    return {"exe": heard, "control": dict(heard)}


PROFILE = {"MouseSpeed": "1", "MouseThreshold1": "6", "MouseThreshold2": "10"}


def record(broadcast_wparams):
    return {"ran on": {"windows": "Windows 2025Server", "build": "10.0.26100",
                       "built with": "Visual Studio 18 2026, MSVC 19.50.35717.0, "
                                     "CMake 4.2.1"},
            "checks": {"CaseTable.test_each_case [found 1]": {"result": "passed", "why": ""},
                       "ScreensShowChinese.test_report_and_error_lines_on_each_screen"
                       " [on becomes off]":
                           {"result": "failed", "why": "Lists differ: ['开关\"提高指针精确度\"选项', "
                                                       "'', '系统设置值: 1 - 已启用']"},
                       "CaseTable.test_each_case [read fails]":
                           {"result": "skipped", "why": "not run: needs our user32.dll"}},
            "measured": {
                "setting can change": {"set": [6, 10, 0], "read back": [6, 10, 0],
                                       "changed": True},
                "broadcast": broadcast(broadcast_wparams),
                "profile": {"before": dict(PROFILE), "after": dict(PROFILE),
                            "started from": [6, 10, 1], "run left": [6, 10, 0]},
                "start value 2": {"set": [6, 10, 2], "accepted": True,
                                  "read back": [6, 10, 1]},
                "start value -1": {"set": [6, 10, -1], "accepted": False,
                                   "why": "mouse-record set: status 1"},
                "start value -2147483648": {"set": [1, 2, -2147483648],
                                            "accepted": True, "read back": [1, 2, 1]}}}


BENCH = {"programs": {"pointer-precision-toggle": {"runs": 40, "median ms": 31.5,
                                                   "spread ms": 2.25},
                      "empty": {"runs": 40, "median ms": 20.0, "spread ms": 1.5},
                      "floor": {"runs": 40, "median ms": 30.0, "spread ms": 2.0},
                      "PowerShell": {"runs": 40, "median ms": 630.0, "spread ms": 40.0}},
         "setting before": [6, 10, 0], "setting after": [6, 10, 0],
         "setting restored": True,
         "ratios": {"exe / empty": 1.57, "exe / floor": 1.05, "PowerShell / exe": 20.0}}


class FactsPage(unittest.TestCase):
    def write(self, msvc, shipped, bench, **env):
        folder = tempfile.TemporaryDirectory(prefix="toggle-facts-")
        self.addCleanup(folder.cleanup)
        paths = []
        for name, data in (("msvc.json", msvc), ("shipped.json", shipped),
                           ("bench.json", bench)):
            paths.append(os.path.join(folder.name, name))
            if data is not None:
                with open(paths[-1], "w", encoding="utf-8") as file:
                    json.dump(data, file)
        out, summary = (os.path.join(folder.name, name) for name in ("facts.json", "summary"))
        with open(summary, "w", encoding="utf-8") as file:
            file.write("before\n")
        finished = subprocess.run([sys.executable, WRITER, *paths, out],
                                  env=clean_env(GITHUB_STEP_SUMMARY=summary, **env),
                                  capture_output=True, encoding="utf-8", timeout=60)
        with open(summary, encoding="utf-8") as file:
            page = file.read()
        with open(out, encoding="utf-8") as file:
            return finished, page, json.load(file)

    def test_every_fact_measured_is_shown_whatever_the_code_page(self):
        # Windows' Python writes a pipe in the ANSI code page, such as 1252.
        for encoding in (None, "cp1252"):
            with self.subTest(encoding=encoding):
                finished, page, facts = self.write(
                    record([4]), record([]), BENCH,
                    **({"PYTHONIOENCODING": encoding} if encoding else {}))
                self.assertEqual(finished.returncode, 0, finished.stderr)
                self.assertEqual(finished.stdout, page[len("before\n"):])
                self.assert_shows_every_fact(page, facts)

    def assert_shows_every_fact(self, page, facts):
        self.assertTrue(page.startswith("before\n## What Windows showed\n"), page)
        for shown in ("| build | 10.0.26100 |", "Visual Studio 18 2026",
                      "| broadcast | exe heard 1 time(s), wParams [4]; control heard 1 "
                      "time(s), wParams [4] | exe heard 0 time(s), wParams []; control "
                      "heard 0 time(s), wParams [] |",
                      "| start value 2 | accepted: set [6, 10, 2], read back [6, 10, 1] |",
                      "refused: set [6, 10, -1]: mouse-record set: status 1",
                      "| start value -2147483648 | accepted: set [1, 2, -2147483648], "
                      "read back [1, 2, 1] |",
                      "| setting can change | yes: set [6, 10, 0], read back [6, 10, 0] |",
                      "| profile | unchanged by a run from [6, 10, 1]: MouseSpeed 1, "
                      "MouseThreshold1 6, MouseThreshold2 10 |",
                      "| ScreensShowChinese.test_report_and_error_lines_on_each_screen "
                      "[on becomes off] | failed: Lists differ: ['开关\"提高指针精确度\"选项', "
                      "'', '系统设置值: 1 - 已启用'] |",
                      "skipped: not run: needs our user32.dll",
                      "| PowerShell | 630.0 | 40.0 | 40 |", "- PowerShell / exe: 20.0",
                      "- the setting ended as it began: yes"):
            self.assertIn(shown, page)
        self.assertNotIn("not measured", page.lower())
        self.assertEqual(facts["not measured"], [])
        self.assertEqual(facts["MSVC exe"]["broadcast"], broadcast([4]))
        self.assertEqual(facts["benchmark"], BENCH)
        self.assertEqual(facts["runner"]["build"], "10.0.26100")

    def test_what_changed_is_shown_beside_what_it_was(self):
        saved = copy.deepcopy(record([4]))
        saved["measured"]["profile"]["after"]["MouseSpeed"] = "0"
        not_restored = dict(BENCH, **{"setting after": [6, 10, 1],
                                      "setting restored": False})
        finished, page, facts = self.write(record([4]), saved, not_restored)
        self.assertEqual(finished.returncode, 0, finished.stderr)
        for shown in ("| profile | unchanged by a run from [6, 10, 1]: MouseSpeed 1, "
                      "MouseThreshold1 6, MouseThreshold2 10 | changed by a run from "
                      "[6, 10, 1]: MouseSpeed 1, MouseThreshold1 6, MouseThreshold2 10 "
                      "before, MouseSpeed 0, MouseThreshold1 6, MouseThreshold2 10 after |",
                      "- the setting ended as it began: no: [6, 10, 0] before, "
                      "[6, 10, 1] after"):
            self.assertIn(shown, page)
        self.assertIs(facts["benchmark"]["setting restored"], False)

    def test_a_fact_not_measured_is_never_guessed_and_fails_the_writer(self):
        no_checks = dict(record([4]), checks={})
        without = copy.deepcopy(record([4]))
        del without["measured"]["broadcast"]
        del without["ran on"]["build"]
        for name, (msvc, shipped, bench), missing in (
                ("a fact left out", (without, record([4]), BENCH),
                 ["build", "MSVC exe: broadcast"]),
                ("no benchmark", (record([4]), record([4]), None), ["benchmark"]),
                ("no record of the shipped exe's checks", (record([4]), None, BENCH),
                 ["shipped exe: %s" % fact for fact in (
                     "setting can change", "broadcast", "profile", "start value 2",
                     "start value -1", "start value -2147483648", "checks")]),
                # The runner's facts, "built with" among them, are the MSVC
                # build's: the shipped exe's record does not stand in.
                ("no record of the MSVC exe's checks", (None, record([4]), BENCH),
                 ["windows", "build", "built with"] + ["MSVC exe: %s" % fact for fact in (
                     "setting can change", "broadcast", "profile", "start value 2",
                     "start value -1", "start value -2147483648", "checks")]),
                ("a record of no checks", (record([4]), no_checks, BENCH),
                 ["shipped exe: checks"])):
            with self.subTest(name):
                finished, page, facts = self.write(msvc, shipped, bench)
                self.assertEqual(finished.returncode, 1)
                self.assertEqual(finished.stderr, "windows-facts: not measured: %s\n"
                                 % ", ".join(missing))
                self.assertEqual(facts["not measured"], missing)
                self.assertIn("Not measured: %s." % ", ".join(missing), page)
        finished, page, facts = self.write(without, record([4]), BENCH)
        self.assertIn("| build | not measured |", page)
        self.assertIn("| broadcast | not measured | exe heard 1 time(s), wParams [4]; "
                      "control heard 1 time(s), wParams [4] |", page)
        self.assertIsNone(facts["MSVC exe"]["broadcast"])


def sample_checks():
    """Checks that end each way, for the record to keep; not run as tests
    of this file."""
    class Sample(unittest.TestCase):
        def test_passes(self):
            # Measured again, a fact keeps what was measured last.
            checks_record.measured("broadcast", {"heard": False, "wParams": []})
            checks_record.measured("broadcast", {"heard": True, "wParams": [4]})

        def test_errors(self):
            raise RuntimeError("mouse-record get: status 1")

        def test_fails(self):
            self.assertEqual(1, 2, "one is not two\nmore lines")

        def test_is_skipped(self):
            self.skipTest("not run: no console")

        def test_cases(self):
            for case in ("good", "bad", "skipped"):
                with self.subTest(case):
                    if case == "bad":
                        raise RuntimeError("helper: status 1")
                    if case == "skipped":
                        self.skipTest("not run: a fault")
    return Sample


class WhatTheChecksKeep(unittest.TestCase):
    maxDiff = None

    def test_each_check_and_case_ends_as_it_did_with_the_first_line_of_why(self):
        with tempfile.TemporaryDirectory(prefix="toggle-record-") as folder:
            path = os.path.join(folder, "record.json")
            suite = unittest.defaultTestLoader.loadTestsFromTestCase(sample_checks())
            with open(os.devnull, "w", encoding="utf-8") as quiet:
                result = unittest.TextTestRunner(
                    stream=quiet, resultclass=checks_record.RecordingResult).run(suite)
            with mock.patch.dict(os.environ, CHECKS_RECORD=path,
                                 CHECKS_BUILT_WITH="Visual Studio 17 2022"):
                checks_record.write(result.ends)
            with open(path, encoding="utf-8") as file:
                kept = json.load(file)
        self.assertEqual(kept["checks"], {
            "Sample.test_passes": {"result": "passed", "why": ""},
            "Sample.test_fails": {"result": "failed",
                                  "why": "1 != 2 : one is not two"},
            "Sample.test_errors": {"result": "failed",
                                   "why": "RuntimeError: mouse-record get: status 1"},
            "Sample.test_is_skipped": {"result": "skipped", "why": "not run: no console"},
            "Sample.test_cases [good]": {"result": "passed", "why": ""},
            "Sample.test_cases [bad]": {"result": "failed",
                                        "why": "RuntimeError: helper: status 1"},
            "Sample.test_cases [skipped]": {"result": "skipped",
                                            "why": "not run: a fault"}})
        self.assertEqual(kept["measured"]["broadcast"], {"heard": True, "wParams": [4]})
        self.assertEqual(kept["ran on"]["built with"], "Visual Studio 17 2022")

    def test_nothing_is_kept_where_no_record_is_asked_for(self):
        with tempfile.TemporaryDirectory(prefix="toggle-record-") as folder:
            before = os.getcwd()
            os.chdir(folder)
            try:
                with mock.patch.dict(os.environ, {}, clear=True):
                    checks_record.write({"Sample.test_passes": {"result": "passed",
                                                                "why": ""}})
            finally:
                os.chdir(before)
            self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
