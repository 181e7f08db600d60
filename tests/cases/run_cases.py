"""Runs the shared cases against one build of the tool.

    run_cases.py host EXE       the Linux build, with the stand-in
    run_cases.py windows EXE HELPERS [TEMPLATE]
                                the real exe as Windows runs it, with the
                                helper programs in HELPERS: on Windows, or
                                here under Wine in a copy of the prefix
                                TEMPLATE, as every run under Wine is
    run_cases.py wine EXE HELPERS USER32 TEMPLATE
                                the real exe under Wine, with our user32.dll
                                too, and what only Wine shows
    run_cases.py as-windows-10 EXE
                                the case table on the Linux build, with the
                                start records held as Windows 10 holds them

Under Wine, --group NAME after the rest runs one group of the checks that
GROUPS names, so that ctest can run the groups side by side.
"""

import sys
import unittest

import cases
import checks_record


class CaseTable(unittest.TestCase):
    backend = None

    def test_each_case(self):
        for case in cases.CASES:
            with self.subTest(case.name):
                self.check(case)

    def check(self, case):
        reason = self.backend.cannot_run(case)
        if reason:
            self.skipTest("not run: " + reason)
        case = self.backend.start_case(case)
        run = self.backend.run(case.args, case.stdin, case.stdout_to,
                               case.fault)
        if case.stdout is not None:
            self.assertEqual(run.stdout, case.stdout)
        self.assertEqual(run.stderr, case.stderr)
        self.assertEqual(run.status, case.status)
        if run.calls is not None:
            self.check_calls(case, run.calls)
        # A run that failed must leave the system's record as it found it.
        after = case.record if case.fault is not None else case.written
        self.assertEqual(run.record, after)

    def check_calls(self, case, calls):
        self.assertEqual([(c.action, c.param, c.flags) for c in calls],
                         list(case.calls))
        self.assertNotEqual(calls[0].address, 0)
        self.assertEqual({c.address for c in calls}, {calls[0].address},
                         "both calls must carry the same record")
        written = [c.record for c in calls if c.action == cases.SPI_SETMOUSE]
        self.assertEqual(written, [case.written] if case.written else [])

    def test_two_runs_in_a_row(self):
        # Any non-zero start reads as on, so only 0 and 1 come back exactly.
        for start, after_two in ((0, 0), (1, 1), (2, 1), (-1, 1)):
            with self.subTest(start=start):
                self.backend.hold((6, 10, start))
                for _ in range(2):
                    run = self.backend.run()
                    self.assertEqual(run.status, 0)
                self.assertEqual(run.record, (6, 10, after_two))


def windows_checks():
    from windows_checks import OthersAreTold, ProfileUntouched, ScreensShowChinese
    return [ScreensShowChinese, OthersAreTold, ProfileUntouched]


# The checks of each kind that runs under Wine, in groups of about equal time.
GROUPS = {"wine": {"table": ("CaseTable", "ExactCalls", "OneWritePerLine"),
                   "screens": ("ScreensShowChinese", "ProfileUntouched"),
                   "broadcasts": ("OthersAreTold", "SessionOnly")},
          "windows": {"table": ("CaseTable",),
                      "checks": ("ScreensShowChinese", "OthersAreTold", "ProfileUntouched")}}


def in_group(kind, tests, group):
    """The tests of the group; every test of the kind must be in one."""
    names = [test.__name__ for test in tests]
    grouped = [name for names_of in GROUPS[kind].values() for name in names_of]
    if sorted(grouped) != sorted(names):
        sys.exit("run_cases.py: each check of %s must be in one group: %s"
                 % (kind, ", ".join(sorted(set(grouped) ^ set(names)))))
    return [test for test in tests if test.__name__ in GROUPS[kind][group]]


def main():
    kind, *where = sys.argv[1:]
    group = None
    if where[-2:-1] == ["--group"]:
        where, group = where[:-2], where[-1]
    if kind == "wine" or (kind == "windows" and len(where) == 3):
        # Under Wine, in a prefix of this run's own, copied from the template.
        import wine_runs
        where[-1] = wine_runs.own_prefix(where[-1])
    ends = {}
    try:
        sys.exit(run(kind, where, ends, group))
    finally:
        # Whatever ended the run, the facts page shows what it measured.
        checks_record.write(ends)


def run(kind, where, ends, group=None):
    if kind == "host":
        from host_backend import HostBackend
        backend, tests = HostBackend(*where), [CaseTable]
    elif kind == "windows":
        from windows_backend import WindowsBackend
        backend = WindowsBackend(*where)
        tests = [CaseTable, *windows_checks()]
    elif kind == "as-windows-10":
        from as_windows_10_backend import AsWindows10Backend, HeldAsWindows10
        backend = AsWindows10Backend(*where)
        tests = [CaseTable, HeldAsWindows10]
    elif kind == "wine":
        from wine_backend import WineBackend
        from wine_checks import ExactCalls, OneWritePerLine, SessionOnly
        backend = WineBackend(*where)
        tests = [CaseTable, ExactCalls, OneWritePerLine, SessionOnly,
                 *windows_checks()]
    else:
        sys.exit(__doc__)

    if group is not None:
        tests = in_group(kind, tests, group)
    suite = unittest.TestSuite()
    for test in tests:
        test.backend = backend
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(test))
    runner = unittest.TextTestRunner(verbosity=2,
                                     resultclass=checks_record.RecordingResult)
    try:
        result = runner.run(suite)
    finally:
        backend.close()
    ends.update(result.ends)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    main()
