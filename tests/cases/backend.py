"""What every backend offers the checks: it starts the tool, and steers and
reads the mouse record that the tool works on. A record is the tuple
(threshold1, threshold2, acceleration).

The Windows backends also offer heard(program), which runs a program while a
window listens and returns (status, the wParam of each WM_SETTINGCHANGE
heard); the Wine backend offers its session, and traced_calls() and
traced_writes(), which return (how the run ended, what Wine's trace shows).
"""

import unittest

import cases
import checks_record


class Backend:
    exe = None  # the program under test
    # Windows 10 1709 and later hold a non-zero acceleration that is set as
    # 1, and may refuse some: there a case starts from what the system holds.
    # Elsewhere a start record that is not held as set is a fault.
    may_hold_otherwise = False

    def hold(self, record):
        """Sets record; returns the record that the system then holds, which
        the facts page shows. Where the system may refuse it, a refusal
        skips the check."""
        fact = "start value %d" % record[2]
        try:
            self.set_record(record)
        except RuntimeError as error:
            why = checks_record.first_line(error)
            checks_record.measured(fact, {"set": list(record), "accepted": False,
                                          "why": why})
            if self.may_hold_otherwise:
                raise unittest.SkipTest("not run: the system refused %s: %s"
                                        % (record, why)) from None
            raise
        held = self.get_record()
        checks_record.measured(fact, {"set": list(record), "accepted": True,
                                      "read back": list(held)})
        if held != record and not self.may_hold_otherwise:
            raise AssertionError("set %s, but the system holds %s" % (record, held))
        return held

    def start_case(self, case):
        """Sets case's start record; returns the case as it runs from what
        the system holds."""
        held = self.hold(case.record)
        return case if held == case.record else cases.starting_from(case, held)

    def set_record(self, record):
        """Makes record the one that the next run starts from."""
        raise NotImplementedError

    def get_record(self):
        """The system's record now: the one that a run without a fault
        changes."""
        raise NotImplementedError

    def cannot_run(self, case):
        """Why this backend cannot run case, or None."""
        return None

    def run(self, args=(), stdin=cases.NO_INPUT, stdout_to=cases.CAPTURED,
            fault=None):
        """Runs the tool once, with standard input and output as a case
        gives them, and with the call that fault names, (action, error code),
        failing. Returns a process.Finished: stdout, stderr and status; the
        calls where the backend can see them, or else None; and the record
        that the run left where it ran."""
        raise NotImplementedError

    def screens(self):
        """The consoles that this backend can show a run on, by name: each
        a function of fault that returns (status, the lines shown)."""
        return {}

    def close(self):
        """Puts back what the backend changed, and frees what it holds."""
