"""Runs the real exe as Windows runs it, against the system's own user32: on
Windows directly, and here through Wine, in a session of the tests' own.

On a person's own machine this flips the real setting, so the backend puts
back the record it found when it closes, and never writes the profile.
"""

import dataclasses
import os
import re
import sys

import cases
import checks_record
import process
from backend import Backend
from clean_env import clean_env

ON_WINDOWS = sys.platform == "win32"
# Where Windows, and Wine, keep what SPIF_UPDATEINIFILE saves of the record.
PROFILE_KEY = "HKCU\\Control Panel\\Mouse"
PROFILE_VALUES = ("MouseThreshold1", "MouseThreshold2", "MouseSpeed")
# A line of reg query's listing: four spaces before each column.
REG_VALUE = re.compile(r"^    (\S.*?)    (REG_\w+)(?:    (.*))?$")
# Windows loads user32 from the system, whatever sits beside the exe.
NEEDS_OUR_USER32 = ("needs our user32.dll to make a call fail, and Windows "
                    "loads its own")


class WindowsBackend(Backend):
    may_hold_otherwise = ON_WINDOWS
    def __init__(self, exe, helpers, prefix=None):
        """helpers: the folder of the helper programs; prefix: where Wine
        keeps the session's prefix, or None on Windows."""
        self.exe, self.helpers, self.session = exe, helpers, None
        try:
            if prefix is not None:
                # Here alone: Windows has no Wine, nor the fcntl that its
                # session's lock needs.
                import wine_runs
                self.session = wine_runs.WineSession(prefix)
            self.env = self.session.env if self.session else clean_env()
            self.prepare()
            self.found = self.get_record()
            self.check_the_setting_can_change()
        except BaseException:
            self.end_session()
            raise

    def prepare(self):
        """What a backend needs done before its first run."""

    def close(self):
        """Puts back the record found, then ends the session, whatever
        happens on the way."""
        try:
            self.set_record(self.found)
        finally:
            self.end_session()

    def end_session(self):
        """Ends Wine's session, if there is one, and puts back nothing: an
        unsaved record goes with the session."""
        if self.session is not None:
            self.session.close()

    def check_the_setting_can_change(self):
        flipped = (*self.found[:2], 0 if self.found[2] else 1)
        needs = "the checks need a session of an interactive user"
        # A set that fails changed nothing, so there is nothing to put back,
        # and its error is the one to show.
        try:
            self.set_record(flipped)
        except RuntimeError as refused:
            checks_record.measured("setting can change", {
                "set": list(flipped), "changed": False,
                "why": checks_record.first_line(refused)})
            raise RuntimeError("this session cannot change the mouse setting: %s; %s"
                               % (checks_record.first_line(refused), needs)) from None
        try:
            held = self.get_record()
        finally:
            self.set_record(self.found)
        checks_record.measured("setting can change", {
            "set": list(flipped), "read back": list(held), "changed": held == flipped})
        if held != flipped:
            raise RuntimeError("this session cannot change the mouse setting: set %s, "
                               "read back %s; %s" % (flipped, held, needs))

    def helper(self, name):
        return os.path.join(self.helpers, name + ".exe")

    def start(self, program, *args, env=None, stdin=cases.NO_INPUT,
              stdout_to=cases.CAPTURED, again=None):
        """Runs a Windows program here to its end, as process.run does; under
        Wine, as wine_runs.run does, with again()."""
        env = env or self.env
        if self.session is None:
            return process.run([program, *args], env, stdin, stdout_to)
        return self.session.run([program, *args], env, stdin, stdout_to, again)

    def again_from_the_start(self):
        """Returns what a repeated run must do first: set the start
        record again, the last one set, so that it starts where the
        first attempt did."""
        start = self.start_record
        return lambda: self.set_record(start)

    def program_path(self, path):
        """path as the Windows programs see it, for a helper to start."""
        return os.path.abspath(path) if self.session is None else \
            self.session.windows_path(path)

    def mouse_record(self, *args):
        finished = self.start(self.helper("mouse-record"), *args)
        if finished.status != 0:
            raise RuntimeError("mouse-record %s: status %d, %r"
                               % (args, finished.status, finished.stderr))
        return finished.stdout.decode()

    def set_record(self, record):
        self.mouse_record("set", *map(str, record))
        self.start_record = record

    def profile(self):
        """What the user's profile holds of the record, {name: text}, as
        Windows' own reg reads it, here through Wine; a value it lacks is
        missing."""
        finished = self.start("reg", "query", PROFILE_KEY)
        if finished.status != 0:
            raise RuntimeError("reg query %s: status %d, %r"
                               % (PROFILE_KEY, finished.status, finished.stderr))
        values = (REG_VALUE.match(line) for line in
                  finished.stdout.decode(errors="replace").splitlines())
        return {found[1]: found[3] or "" for found in values
                if found and found[1] in PROFILE_VALUES}

    def get_record(self):
        return tuple(map(int, self.mouse_record("get").split()))

    def cannot_run(self, case):
        """Why this backend cannot run case, or None."""
        return NEEDS_OUR_USER32 if case.fault is not None else None

    def program(self, fault=None):
        """The exe and the environment for a run."""
        assert fault is None, NEEDS_OUR_USER32
        return self.exe, self.env

    def run(self, args=(), stdin=cases.NO_INPUT, stdout_to=cases.CAPTURED,
            fault=None):
        exe, env = self.program(fault)
        finished = self.start(exe, *args, env=env, stdin=stdin, stdout_to=stdout_to,
                              again=self.again_from_the_start())
        return dataclasses.replace(finished, record=self.get_record())

    def screens(self):
        return {"conhost's screen": self.on_console}

    def on_console(self, fault=None):
        """Runs the exe on a console of its own, after code page 936; returns
        its exit status and the lines that the console's screen shows."""
        return self.run_helper("console-screen", *self.program(fault))

    def heard(self, program, *args):
        """Runs program with args while a window listens; returns its exit
        status, and the wParam of each WM_SETTINGCHANGE that reached the
        window."""
        status, messages = self.run_helper("settings-listener", program, self.env,
                                           *args)
        return status, [int(line.split()[1]) for line in messages]

    def run_helper(self, name, program, env, *args):
        """Runs the helper that runs program with args; returns program's
        status and the lines that the helper saw. Under Wine, a start of
        program that Wine's loader failed, which shows on the screen or in
        the errors that the helper passes on, is tried again."""
        again = self.again_from_the_start()

        def attempt():
            finished = self.start(self.helper(name), self.program_path(program),
                                  *args, env=env, again=again)
            if finished.status != 0:
                raise RuntimeError("%s: %r" % (name, finished.stderr))
            status, _, seen = finished.stdout.partition(b"\n")
            return process.Finished(seen, finished.stderr, int(status))

        seen = (self.session.until_started(attempt, again)
                if self.session else attempt())
        return seen.status, seen.stdout.decode("utf-8").splitlines()
