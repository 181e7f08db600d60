"""Runs the real exe under Wine, whose own SystemParametersInfoA it calls,
or, for a case whose call must fail, a copy of it beside the tests' own
user32.dll.

One persistent wineserver keeps a session alive for the whole suite, so that
a value the exe sets stays readable until the session is stopped.
"""

import os
import re
import shutil
import subprocess
import tempfile

import cases
import process
from stand_in_files import StandInFiles


def read_wine_paths():
    path = os.path.join(os.path.dirname(__file__), "..", "tools", "wine-paths")
    with open(path, encoding="ascii") as file:
        pairs = (line.strip().split("=", 1) for line in file
                 if not line.startswith("#"))
        return {pair[0]: pair[1] for pair in pairs if len(pair) == 2}


WINE_PATHS = read_wine_paths()
WINE, WINESERVER = WINE_PATHS["WINE"], WINE_PATHS["WINESERVER"]
# Wine's per-program override goes by file name, and must not reach the exe
# that runs against Wine's own user32, so the copy has a name of its own.
STAND_IN_EXE = "pointer-precision-toggle-on-stand-in.exe"
# Creating a new prefix takes about 15 seconds; a loaded machine is slower.
START_TIMEOUT_SECONDS = 180
# The server outlives the last program by this long, so that one session
# spans the suite, and ends by itself when a run is killed.
PERSIST_SECONDS = 60
NO_INPUT = cases.NO_INPUT

TRACE_LINE = re.compile(
    r"^(?P<pid>[0-9a-f]+):[0-9a-f]+:trace:system:"
    r"(?P<function>SystemParametersInfoA|NtUserSystemParametersInfo) "
    r"\((?P<action>\d+), (?P<param>\d+), (?P<address>\S+), (?P<flags>\d+)\)")
WRITE_LINE = re.compile(
    r"^[0-9a-f]+:trace:file:NtWriteFile \((?P<handle>\w+),(?:[^,]*,){5}"
    r"(?P<length>0x[0-9a-f]+),")


def windows_path(path):
    """path as a Windows program sees it, on Wine's drive for /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineBackend:
    def __init__(self, exe, helper, stand_in_user32, prefix):
        self.exe, self.helper = exe, helper
        self.prefix = os.path.abspath(prefix)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all")
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

        self.folder = tempfile.TemporaryDirectory(prefix="toggle-wine-")
        try:
            self.stand_in_exe = os.path.join(self.folder.name, STAND_IN_EXE)
            shutil.copyfile(exe, self.stand_in_exe)
            shutil.copyfile(stand_in_user32,
                            os.path.join(self.folder.name, "user32.dll"))
            self.stand_in = StandInFiles(self.folder.name, windows_path)
            self.on_stand_in = False

            # A session left over would hide what the profile holds.
            self.stop_session()
            self.start_session()
            self.hand_the_copy_our_user32()
            self.profile_record = self.get_record()
        except BaseException:
            self.end()
            raise

    def close(self):
        """Puts back the profile's record, and ends the session whatever
        happens on the way."""
        try:
            self.set_record(self.profile_record, save=True)
        finally:
            self.end()

    def end(self):
        try:
            self.stop_session()
        finally:
            self.folder.cleanup()

    def hand_the_copy_our_user32(self):
        # Kept in the registry, not in WINEDLLOVERRIDES, so that a cmd.exe
        # that starts the copy still gets Wine's own.
        key = ("HKCU\\Software\\Wine\\AppDefaults\\%s\\DllOverrides"
               % STAND_IN_EXE)
        finished = process.run(
            [WINE, "reg", "add", key, "/v", "user32", "/d", "native", "/f"],
            self.env, NO_INPUT, cases.CAPTURED)
        if finished.status != 0:
            raise RuntimeError("reg add: %r" % finished.stdout)

    def start_session(self):
        # The server needs the folder; the first wineboot fills it.
        os.makedirs(self.prefix, exist_ok=True)
        # The server keeps what it inherits: a pipe would stay open with it.
        subprocess.run([WINESERVER, "-p%d" % PERSIST_SECONDS], env=self.env,
                       check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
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
        """Sets Wine's record, and the record our user32.dll starts from."""
        self.helper_run("set", *map(str, record), *(["save"] if save else []))
        self.stand_in.set_record(record)

    def get_record(self):
        """The record of whichever user32 the last run called."""
        if self.on_stand_in:
            return self.stand_in.get_record()
        return tuple(map(int, self.helper_run("get").split()))

    def program(self, fault=None):
        """The exe and environment for a run: the real exe, or the copy on our
        user32.dll, told to fail fault, where a case asks for one. The record
        is then read back from the user32 that the run calls."""
        self.on_stand_in = fault is not None
        if fault is None:
            return self.exe, self.env
        return self.stand_in_exe, self.stand_in.env(self.env, fault)

    def run(self, args=(), stdin=NO_INPUT, stdout_to=cases.CAPTURED,
            fault=None):
        """Returns how the run ended; the calls are known only where our
        user32.dll took them, so only for a failing case."""
        exe, env = self.program(fault)
        finished = process.run([WINE, exe, *args], env, stdin, stdout_to)
        finished.calls = self.stand_in.calls() if fault is not None else None
        return finished

    def traced_calls(self):
        """Runs the exe with Wine's trace on, and returns the calls it made.

        Each call is (function, action, integer parameter, data address,
        update flags), in order, from the one process that called the A form.
        """
        finished, lines = self.traced("trace+system,+pid", TRACE_LINE)
        pids = {m["pid"] for m in lines if m["function"] == "SystemParametersInfoA"}
        if len(pids) != 1:
            raise AssertionError("expected one process calling "
                                 "SystemParametersInfoA, got %s" % sorted(pids))
        return finished, [(m["function"], int(m["action"]), int(m["param"]),
                           int(m["address"], 16), int(m["flags"]))
                          for m in lines if m["pid"] in pids]

    def traced_writes(self, fault=None, stdout_to=cases.CAPTURED):
        """Runs the exe with Wine's trace of file writes on, and returns them,
        as (handle, byte count), in order."""
        finished, lines = self.traced("trace+file", WRITE_LINE, fault, stdout_to)
        return finished, [(m["handle"], int(m["length"], 16)) for m in lines]

    def traced(self, channels, pattern, fault=None, stdout_to=cases.CAPTURED):
        """Runs the exe with Wine's trace of channels on; returns how it ended
        and the trace lines that match pattern, in order."""
        exe, env = self.program(fault)
        env = dict(env, WINEDEBUG=channels)
        env.pop("STAND_IN_CALLS", None)  # the log's writes would be traced too
        finished = process.run([WINE, exe], env, NO_INPUT, stdout_to)
        lines = finished.stderr.decode(errors="replace").splitlines()
        return finished, [m for m in map(pattern.match, lines) if m]
