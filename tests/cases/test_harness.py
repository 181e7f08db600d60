"""Checks the checks' own harness in one process, on a system of its own:
a start record must be held as set, except where the system may hold it
otherwise, as Windows 10 does; there a case follows what the system holds.

    test_harness.py
"""

import unittest

import cases
from backend import Backend


class System(Backend):
    """A system that holds each record as holds() makes it."""

    def __init__(self, holds, may_hold_otherwise):
        self.holds, self.may_hold_otherwise = holds, may_hold_otherwise
        self.record = None

    def set_record(self, record):
        self.record = self.holds(record)

    def get_record(self):
        return self.record


def as_windows_10(record):
    return (*record[:2], 1 if record[2] else 0)


def as_set(record):
    return record


def refusing(record):
    raise RuntimeError("mouse-record set %d %d %d: refused" % record)


class StartRecords(unittest.TestCase):
    def test_a_record_held_otherwise_is_a_fault_unless_the_system_may_do_so(self):
        # How the system holds (6, 10, 2), whether it may hold it otherwise,
        # and what hold() gives or raises.
        for holds, may, ends in ((as_set, False, (6, 10, 2)),
                                 (as_windows_10, False, AssertionError(
                                     "set (6, 10, 2), but the system holds (6, 10, 1)")),
                                 (as_windows_10, True, (6, 10, 1)),
                                 (as_set, True, (6, 10, 2)),
                                 (refusing, False, RuntimeError(
                                     "mouse-record set 6 10 2: refused")),
                                 (refusing, True, unittest.SkipTest(
                                     "not run: the system refused (6, 10, 2): "
                                     "mouse-record set 6 10 2: refused"))):
            with self.subTest(holds.__name__, may_hold_otherwise=may):
                system = System(holds, may)
                if not isinstance(ends, Exception):
                    self.assertEqual(system.hold((6, 10, 2)), ends)
                    continue
                with self.assertRaises(type(ends)) as raised:
                    system.hold((6, 10, 2))
                self.assertEqual(str(raised.exception), str(ends))

    def test_a_case_follows_what_the_system_holds_where_it_may_hold_otherwise(self):
        case = next(case for case in cases.CASES
                    if case.fault is None and case.record == (6, 10, 2))
        started = System(as_windows_10, True).start_case(case)
        self.assertEqual((started.record, started.written, started.stdout),
                         ((6, 10, 1), (6, 10, 0), cases.report(1, 0)))
        self.assertIs(System(lambda record: record, True).start_case(case), case)


if __name__ == "__main__":
    unittest.main(verbosity=2)
