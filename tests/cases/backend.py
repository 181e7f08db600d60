"""What every backend offers the checks: it starts the tool, and steers and
reads the mouse record that the tool works on. A record is the tuple
(threshold1, threshold2, acceleration).

The Windows backends also offer heard(program), which runs a program while a
window listens and returns (status, the wParam of each WM_SETTINGCHANGE
heard); the Wine backend offers its session, and traced_calls() and
traced_writes(), which return (how the run ended, what Wine's trace shows).
"""

import cases


class Backend:
    exe = None  # the program under test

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
