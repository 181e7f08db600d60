"""What only a real Windows API can show: the exact calls, and that the new
value lasts for the session without reaching the user's profile."""

import itertools
import re
import unittest

import cases

# The profile keeps the acceleration value as Wine's MouseSpeed entry.
PROFILE_MOUSE_SPEED = re.compile(
    r'^\[Control Panel\\\\Mouse\][^\[]*^"MouseSpeed"="(-?\d+)"$', re.M)


class ExactCalls(unittest.TestCase):
    backend = None

    def test_reads_then_writes_the_same_record_with_send_change_alone(self):
        self.backend.set_record((6, 10, 1))
        finished, calls = self.backend.traced_calls()
        self.assertEqual(finished.status, 0)
        self.assertEqual(finished.stdout, cases.report(1, 0))
        self.assertTrue(calls, "no call traced")
        address = calls[0][3]
        self.assertEqual(calls, [
            ("SystemParametersInfoA", cases.SPI_GETMOUSE, 0, address, 0),
            ("NtUserSystemParametersInfo", cases.SPI_GETMOUSE, 0, address, 0),
            ("SystemParametersInfoA", cases.SPI_SETMOUSE, 0, address,
             cases.SPIF_SENDCHANGE),
            ("NtUserSystemParametersInfo", cases.SPI_SETMOUSE, 0, address,
             cases.SPIF_SENDCHANGE),
        ])
        self.assertNotEqual(address, 0)
        self.assertEqual(self.backend.get_record(), (6, 10, 0))


class OneWritePerLine(unittest.TestCase):
    """A console takes what each write brings: a GBK character split between
    two writes cannot be shown."""
    backend = None

    def test_each_line_reaches_the_system_in_one_write(self):
        for case, stdout_to in itertools.product(
                cases.EVERY_LINE, (cases.CAPTURED, cases.TO_FILE)):
            with self.subTest(case.name, stdout=stdout_to):
                self.backend.set_record(case.record)
                finished, writes = self.backend.traced_writes(case.fault,
                                                              stdout_to)
                self.assertEqual(finished.stdout, case.stdout)
                self.assertEqual(finished.status, case.status)
                # The header and the empty line are flushed together.
                header, empty, *lines = case.stdout.splitlines(keepends=True)
                flushed = [header + empty, *lines]
                if case.stderr:
                    flushed.append(case.stderr)
                self.assertEqual([size for _, size in writes],
                                 [len(text) for text in flushed])
                handles = [handle for handle, _ in writes]
                self.assertEqual(set(handles[:len(lines) + 1]), {handles[0]},
                                 "the report goes to one handle")
                if case.stderr:
                    self.assertNotEqual(handles[-1], handles[0],
                                        "the error line goes to another")


class SessionOnly(unittest.TestCase):
    backend = None

    def test_applied_at_once_and_gone_with_the_session(self):
        session = self.backend.session
        self.backend.set_record((6, 10, 1), save=True)
        session.stop()
        self.assertEqual(PROFILE_MOUSE_SPEED.findall(session.profile_text()),
                         ["1"])

        session.start()
        run = self.backend.run()
        self.assertEqual(run.status, 0)
        self.assertEqual(run.record, (6, 10, 0),
                         "the new value holds at once, in the same session")

        session.stop()
        self.assertEqual(PROFILE_MOUSE_SPEED.findall(session.profile_text()),
                         ["1"], "the profile must keep its value")
        session.start()
        self.assertEqual(self.backend.get_record(), (6, 10, 1),
                         "a fresh session reads the profile's value again")
