"""Runs the real exe under Wine, whose own SystemParametersInfoA it calls.

One persistent wineserver keeps a session alive for the whole suite, so that
a value the exe sets stays readable until the session is stopped.
"""

import os
import re
import subprocess

import cases
import process

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"
# Creating a new prefix takes about 15 seconds; a loaded machine is slower.
START_TIMEOUT_SECONDS = 180
NO_INPUT = cases.NO_INPUT

TRACE_LINE = re.compile(
    r"^(?P<pid>[0-9a-f]+):[0-9a-f]+:trace:system:"
    r"(?P<function>SystemParametersInfoA|NtUserSystemParametersInfo) "
    r"\((?P<action>\d+), (?P<param>\d+), (?P<address>\S+), (?P<flags>\d+)\)")


class WineBackend:
    can_fail_calls = False

    def __init__(self, exe, helper, prefix):
        self.exe, self.helper = exe, helper
        self.prefix = os.path.abspath(prefix)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all")
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        # A session left over would hide what the profile holds.
        self.stop_session()
        self.start_session()
        self.profile_record = self.get_record()

    def close(self):
        self.set_record(self.profile_record, save=True)
        self.stop_session()

    def start_session(self):
        # The server needs the folder; the first wineboot fills it.
        os.makedirs(self.prefix, exist_ok=True)
        subprocess.run([WINESERVER, "-p"], env=self.env, check=True,
                       timeout=START_TIMEOUT_SECONDS)
        # Wine's background services inherit the standard handles of the
        # session's first program; with pipes they would keep them open.
        subprocess.run([WINE, "wineboot"], env=self.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=START_TIMEOUT_SECONDS)

    def stop_session(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, check=False,
                       stderr=subprocess.DEVNULL, timeout=process.TIMEOUT_SECONDS)
        subprocess.run([WINESERVER, "-w"], env=self.env, check=True,
                       timeout=process.TIMEOUT_SECONDS)

    def profile_text(self):
        with open(os.path.join(self.prefix, "user.reg"), encoding="utf-8",
                  errors="replace") as file:
            return file.read()

    def helper_run(self, *args):
        finished = process.run([WINE, self.helper, *args], self.env, NO_INPUT,
                               cases.CAPTURED)
        if finished.status != 0:
            raise RuntimeError("mouse-record %s: %r" % (args, finished.stderr))
        return finished.stdout.decode()

    def set_record(self, record, save=False):
        self.helper_run("set", *map(str, record), *(["save"] if save else []))

    def get_record(self):
        return tuple(map(int, self.helper_run("get").split()))

    def run(self, args=(), stdin=NO_INPUT, stdout_to=cases.CAPTURED,
            fault=None):
        """Returns how the run ended; Wine cannot show the calls here."""
        assert fault is None, "Wine cannot be told to fail a call"
        finished = process.run([WINE, self.exe, *args], self.env, stdin,
                               stdout_to)
        finished.calls = None
        return finished

    def traced_calls(self):
        """Runs the exe with Wine's trace on, and returns the calls it made.

        Each call is (function, action, integer parameter, data address,
        update flags), in order, from the one process that called the A form.
        """
        env = dict(self.env, WINEDEBUG="trace+system,+pid")
        finished = process.run([WINE, self.exe], env, NO_INPUT, cases.CAPTURED)
        lines = [m for m in map(TRACE_LINE.match,
                                finished.stderr.decode(errors="replace").splitlines())
                 if m]
        pids = {m["pid"] for m in lines if m["function"] == "SystemParametersInfoA"}
        if len(pids) != 1:
            raise AssertionError("expected one process calling "
                                 "SystemParametersInfoA, got %s" % sorted(pids))
        return finished, [(m["function"], int(m["action"]), int(m["param"]),
                           int(m["address"], 16), int(m["flags"]))
                          for m in lines if m["pid"] in pids]
