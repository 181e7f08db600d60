"""The Linux build on the stand-in, with the system holding a start record
as Windows 10 1709 and later do: any non-zero acceleration as 1. Wine's own
sysparams test, run on Windows, accepts 1 where it set 2 or 3. What Windows
does with a negative value no source says, so this system refuses one,
which is the harder case for the checks.

It shows, in one process, that the checks follow what the system holds.
That Windows holds values so is a guess until a Windows job has run: there
the real system decides, and this stand-in plays no part.
"""

import unittest

from host_backend import HostBackend


class AsWindows10Backend(HostBackend):
    may_hold_otherwise = True

    def set_record(self, record):
        if record[2] < 0:
            raise RuntimeError("mouse-record set %d %d %d: refused, as Windows may "
                               "refuse a negative acceleration" % record)
        super().set_record((record[0], record[1], 1 if record[2] else 0))


class HeldAsWindows10(unittest.TestCase):
    """How hold() treats a start that the system holds otherwise, or
    refuses, where the system may do so and where it may not."""
    backend = None

    def test_a_start_of_2_is_held_as_1_and_the_case_follows_it(self):
        self.assertEqual(self.backend.hold((6, 10, 2)), (6, 10, 1))

    def test_a_refused_negative_start_skips_the_check(self):
        with self.assertRaises(unittest.SkipTest) as raised:
            self.backend.hold((6, 10, -1))
        self.assertEqual(str(raised.exception),
                         "not run: the system refused (6, 10, -1): mouse-record set "
                         "6 10 -1: refused, as Windows may refuse a negative acceleration")

    def test_where_the_system_may_not_do_so_either_is_a_fault(self):
        self.backend.may_hold_otherwise = False
        try:
            with self.assertRaisesRegex(AssertionError, r"^set \(6, 10, 2\), but the "
                                        r"system holds \(6, 10, 1\)$"):
                self.backend.hold((6, 10, 2))
            # SkipTest is an Exception too, and must not pass for the refusal.
            with self.assertRaises(Exception) as raised:
                self.backend.hold((6, 10, -1))
            self.assertIs(type(raised.exception), RuntimeError)
        finally:
            del self.backend.may_hold_otherwise
