"""What a person and other programs see of a run: what each screen that a
backend offers shows, and, through Windows' own API, that other programs
are told of the new setting."""

import unittest

import cases
import checks_record
from windows_backend import ON_WINDOWS


class ScreensShowChinese(unittest.TestCase):
    backend = None

    def test_report_and_error_lines_on_each_screen(self):
        for screen, show in self.backend.screens().items():
            for case in cases.EVERY_LINE:
                with self.subTest(case.name, screen=screen):
                    reason = self.backend.cannot_run(case)
                    if reason:
                        self.skipTest("not run: " + reason)
                    self.backend.set_record(case.record)
                    status, lines = show(case.fault)
                    expected = (case.stdout + case.stderr).decode("gbk")
                    self.assertEqual(lines, expected.splitlines())
                    self.assertEqual(status, case.status)


class OthersAreTold(unittest.TestCase):
    """Other programs may broadcast other settings meanwhile: exactly one
    message must be for the mouse."""
    backend = None

    def assert_told_once(self, status, heard):
        self.assertEqual(status, 0)
        self.assertEqual(heard.count(cases.SPI_SETMOUSE), 1,
                         "WM_SETTINGCHANGE wParams heard: %s" % heard)

    def test_a_window_hears_a_settings_broadcast(self):
        self.assert_told_once(
            *self.backend.heard(self.backend.helper("settings-sender")))

    @unittest.skipUnless(ON_WINDOWS, "not run: Wine 8 broadcasts SPI_SETMOUSE "
                         "only with SPIF_UPDATEINIFILE, so the exe's own "
                         "broadcast is checked on Windows only")
    def test_the_exe_tells_every_window_once(self):
        self.backend.set_record((6, 10, 1))
        status, heard = self.backend.heard(self.backend.exe)
        checks_record.measured("broadcast", {
            "heard": cases.SPI_SETMOUSE in heard, "wParams": heard})
        self.assert_told_once(status, heard)
        self.assertEqual(self.backend.get_record(), (6, 10, 0))
