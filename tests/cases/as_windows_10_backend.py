"""The Windows backend under Wine, with the system holding a start record as
Windows 10 1709 and later do: any non-zero acceleration as 1, and in the
second mode a negative one refused. Wine's own sysparams test, run on
Windows, accepts 1 where it set 2 or 3; what Windows does with a negative
value no source says.

It shows that the checks follow what the system holds: the case table on
the Linux build, and the Windows checks under Wine. That Windows holds
values so is a guess until a Windows job has run: there the real system
decides, and this stand-in plays no part.
"""

import unittest

from host_backend import HostBackend
from windows_backend import WindowsBackend

HOLDS_ONE = "holds-one"
REFUSES_NEGATIVE = "refuses-negative"


class HoldsAsWindows10:
    """A backend whose system holds records as Windows 10 does, in MODE."""
    may_hold_otherwise = True

    def __init__(self, mode, *args):
        if mode not in (HOLDS_ONE, REFUSES_NEGATIVE):
            raise ValueError("mode: %s or %s, not %r" % (HOLDS_ONE, REFUSES_NEGATIVE, mode))
        self.mode = mode
        super().__init__(*args)

    def set_record(self, record):
        """The exe sets only 0 and 1, which Windows holds as they are, so the
        rule matters only where a check sets the record."""
        if self.mode == REFUSES_NEGATIVE and record[2] < 0:
            raise RuntimeError("mouse-record set %d %d %d: refused, as Windows may "
                               "refuse a negative acceleration" % record)
        super().set_record((record[0], record[1], 1 if record[2] else 0))


class AsWindows10Backend(HoldsAsWindows10, WindowsBackend):
    """Under Wine, with the Windows checks."""


class HostAsWindows10Backend(HoldsAsWindows10, HostBackend):
    """The Linux build on the stand-in, in one process's run: the case
    table alone."""


class HeldAsWindows10(unittest.TestCase):
    """That the checks follow what is held shows only where the stand-in
    holds a start otherwise than it is set."""
    backend = None

    def test_the_stand_in_holds_a_start_of_2_as_1(self):
        self.backend.set_record((6, 10, 2))
        self.assertEqual(self.backend.get_record(), (6, 10, 1))
