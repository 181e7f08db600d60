"""Runs the real exe under Wine, as the Windows backend does, and adds what
only Wine can do: a run on the tests' own user32.dll, which can fail a call
and logs every call; Wine's trace; and ending and starting the session, which
shows what the profile keeps.
"""

import dataclasses
import os
import re
import shutil
import tempfile

import cases
import terminal
from stand_in_files import StandInFiles
from wine_runs import windows_path
from windows_backend import WindowsBackend

# Wine's per-program override goes by file name, and must not reach the exe
# that runs against Wine's own user32, so the copy has a name of its own.
STAND_IN_EXE = "pointer-precision-toggle-on-stand-in.exe"

TRACE_LINE = re.compile(
    r"^(?P<pid>[0-9a-f]+):[0-9a-f]+:trace:system:"
    r"(?P<function>SystemParametersInfoA|NtUserSystemParametersInfo) "
    r"\((?P<action>\d+), (?P<param>\d+), (?P<address>\S+), (?P<flags>\d+)\)")
WRITE_LINE = re.compile(
    r"^[0-9a-f]+:trace:file:NtWriteFile \((?P<handle>\w+),(?:[^,]*,){5}"
    r"(?P<length>0x[0-9a-f]+),")


class WineBackend(WindowsBackend):
    def __init__(self, exe, helpers, stand_in_user32, prefix):
        self.user32 = stand_in_user32
        self.folder = tempfile.TemporaryDirectory(prefix="toggle-wine-")
        self.stand_in_exe = os.path.join(self.folder.name, STAND_IN_EXE)
        self.stand_in = StandInFiles(self.folder.name, windows_path)
        super().__init__(exe, helpers, prefix)

    def prepare(self):
        shutil.copyfile(self.exe, self.stand_in_exe)
        shutil.copyfile(self.user32, os.path.join(self.folder.name, "user32.dll"))
        # Kept in the registry, not in WINEDLLOVERRIDES, so that a cmd.exe
        # or a helper that starts the copy still gets Wine's own.
        key = ("HKCU\\Software\\Wine\\AppDefaults\\%s\\DllOverrides"
               % STAND_IN_EXE)
        finished = self.start("reg", "add", key, "/v", "user32", "/d", "native", "/f")
        if finished.status != 0:
            raise RuntimeError("reg add: %r" % finished.stdout)

    def close(self):
        """Puts back the profile's record, which a fresh session read, and
        ends the session whatever happens on the way."""
        try:
            self.set_record(self.found, save=True)
        finally:
            self.end_session()

    def end_session(self):
        try:
            super().end_session()
        finally:
            self.folder.cleanup()

    def set_record(self, record, save=False):
        """Sets Wine's record, and the record our user32.dll starts from."""
        self.mouse_record("set", *map(str, record), *(["save"] if save else []))
        self.stand_in.set_record(record)
        self.start_record = record

    def cannot_run(self, case):
        return None

    def program(self, fault=None):
        """The real exe, or, where a call must fail, the copy on our
        user32.dll, told to fail it."""
        if fault is None:
            return self.exe, self.env
        return self.stand_in_exe, self.stand_in.env(self.env, fault)

    def run(self, args=(), stdin=cases.NO_INPUT, stdout_to=cases.CAPTURED,
            fault=None):
        """The calls, and the record, are our user32.dll's where it took
        them: for a failing case."""
        finished = super().run(args, stdin, stdout_to, fault)
        if fault is None:
            return finished
        return dataclasses.replace(finished, calls=self.stand_in.calls(),
                                   record=self.stand_in.get_record())

    def screens(self):
        return {**super().screens(),
                "a terminal that tmux draws, after chcp 936": self.in_terminal}

    def in_terminal(self, fault=None):
        return terminal.run_in_terminal(*self.program(fault))

    def traced_calls(self):
        """Runs the exe with Wine's trace on; returns how it ended, and the
        calls it made, each (function, action, integer parameter, data
        address, update flags), in order, from the one process that called
        the A form."""
        finished, lines = self.traced("trace+system,+pid", TRACE_LINE)
        pids = {m["pid"] for m in lines if m["function"] == "SystemParametersInfoA"}
        if len(pids) != 1:
            raise AssertionError("expected one process calling "
                                 "SystemParametersInfoA, got %s" % sorted(pids))
        return finished, [(m["function"], int(m["action"]), int(m["param"]),
                           int(m["address"], 16), int(m["flags"]))
                          for m in lines if m["pid"] in pids]

    def traced_writes(self, fault=None, stdout_to=cases.CAPTURED):
        """Runs the exe with Wine's trace of file writes on; returns how it
        ended, and the writes, as (handle, byte count), in order."""
        finished, lines = self.traced("trace+file", WRITE_LINE, fault, stdout_to)
        return finished, [(m["handle"], int(m["length"], 16)) for m in lines]

    def traced(self, channels, pattern, fault=None, stdout_to=cases.CAPTURED):
        """Runs the exe with Wine's trace of channels on; returns how it ended
        and the trace lines that match pattern, in order."""
        exe, env = self.program(fault)
        env = dict(env, WINEDEBUG=channels)
        env.pop("STAND_IN_CALLS", None)  # the log's writes would be traced too
        finished = self.start(exe, env=env, stdout_to=stdout_to,
                              again=self.again_from_the_start())
        lines = finished.stderr.decode(errors="replace").splitlines()
        return finished, [m for m in map(pattern.match, lines) if m]
