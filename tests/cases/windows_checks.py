"""What a person and other programs see of a run: what each screen that a
backend offers shows, and, through Windows' own API, that other programs
are told of the new setting and that the user's profile keeps its own."""

import unittest

import cases
import checks_record
from windows_backend import PROFILE_KEY, PROFILE_VALUES


class ScreensShowChinese(unittest.TestCase):
    backend = None

    def test_report_and_error_lines_on_each_screen(self):
        for screen, show in self.backend.screens().items():
            for case in cases.EVERY_LINE:
                with self.subTest(case.name, screen=screen):
                    reason = self.backend.cannot_run(case)
                    if reason:
                        self.skipTest("not run: " + reason)
                    case = self.backend.start_case(case)
                    status, lines = show(case.fault)
                    expected = (case.stdout + case.stderr).decode("gbk")
                    self.assertEqual(lines, expected.splitlines())
                    self.assertEqual(status, case.status)


class OthersAreTold(unittest.TestCase):
    """Checks that other programs hear WM_SETTINGCHANGE for the mouse.
    Other programs may broadcast other settings meanwhile, so exactly one
    of the messages heard must be for the mouse."""
    backend = None

    def assert_told_once(self, status, heard):
        self.assertEqual(status, 0)
        self.assertEqual(heard.count(cases.SPI_SETMOUSE), 1,
                         "WM_SETTINGCHANGE wParams heard: %s" % heard)

    def test_a_window_hears_a_settings_broadcast(self):
        self.assert_told_once(
            *self.backend.heard(self.backend.helper("settings-sender")))

    def test_the_exe_is_heard_as_often_as_a_control(self):
        # Whether SPIF_SENDCHANGE alone broadcasts is the system's to decide:
        # Wine 8 sends nothing without SPIF_UPDATEINIFILE, ReactOS sends it,
        # and Windows does not document it. The control hands the same record
        # to the same call, so the exe must be heard just as often: once each,
        # or neither.
        heard = {}
        for who, program, args in (
                ("exe", self.backend.exe, ()),
                ("control", self.backend.helper("mouse-record"),
                 ("set", "6", "10", "0", "send"))):
            self.backend.set_record((6, 10, 1))
            status, wparams = self.backend.heard(program, *args)
            heard[who] = {"status": status, "wParams": wparams,
                          "mouse": wparams.count(cases.SPI_SETMOUSE)}
            self.assertEqual(self.backend.get_record(), (6, 10, 0), who)
        checks_record.measured("broadcast", heard)
        self.assertEqual([heard[who]["status"] for who in heard], [0, 0])
        self.assertIn(heard["control"]["mouse"], (0, 1), heard)
        self.assertEqual(heard["exe"]["mouse"], heard["control"]["mouse"],
                         "WM_SETTINGCHANGE wParams heard: %s" % heard)


class ProfileUntouched(unittest.TestCase):
    """Checks that a run does not save the new value to the user's profile.
    The broadcast cannot show the flags, since Wine 8 sends none for
    SPIF_SENDCHANGE alone; what SPIF_UPDATEINIFILE would save can be read
    back with reg query, on Windows and Wine alike."""
    backend = None

    def test_the_run_leaves_the_users_profile_as_it_was(self):
        before = self.backend.profile()
        self.assertEqual(sorted(before), sorted(PROFILE_VALUES),
                         "the profile, %s, holds no whole record" % PROFILE_KEY)
        # From the profile's own record, the flip differs from what it
        # holds: a run that saved would change it.
        start = tuple(int(before[name]) for name in PROFILE_VALUES)
        self.backend.set_record(start)
        run = self.backend.run()
        after = self.backend.profile()
        checks_record.measured("profile", {"before": before, "after": after,
                                           "started from": list(start),
                                           "run left": list(run.record)})
        self.assertEqual(run.status, 0)
        self.assertNotEqual(run.record[2] != 0, start[2] != 0, "the run did not flip")
        self.assertEqual(after, before, "the run changed the user's profile, %s"
                         % PROFILE_KEY)
