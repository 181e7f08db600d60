"""What a person and other programs see of a run: what each screen that a
backend offers shows, and, through Windows' own API, that other programs
are told of the new setting."""

import unittest

import cases
import checks_record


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
