"""A Wine session of the tests' own: a prefix, one wineserver that keeps the
session alive between programs, and an X display of its own.

Wine's desktop keeps the display that the session's first program had, and a
console of a program's own needs one; without it, the console's handles are
invalid. Xvfb gives every session one, on a display number it picks free.

Whoever runs Wine in the prefix holds its lock first, tools/wine too: a
run in between two steps of a test would flip the setting that it reads.
"""

import os
import subprocess
import sys
import tempfile

import cases
import process
from clean_env import clean_env


def read_wine_paths():
    path = os.path.join(os.path.dirname(__file__), "..", "..", "tools",
                        "wine-paths")
    with open(path, encoding="ascii") as file:
        pairs = (line.strip().split("=", 1) for line in file
                 if not line.startswith("#"))
        return {pair[0]: pair[1] for pair in pairs if len(pair) == 2}


WINE_PATHS = read_wine_paths()
WINE, WINESERVER = WINE_PATHS["WINE"], WINE_PATHS["WINESERVER"]
# Creating a new prefix takes about 15 seconds; a loaded machine is slower.
START_TIMEOUT_SECONDS = 180
# The server outlives the last program by this long, so that one session
# spans the suite, and ends by itself when a run is killed.
PERSIST_SECONDS = 60
# On a loaded machine, Wine's loader now and then finds the address that a
# new process needs taken, says this, and ends the process before any of its
# code has run; a helper that starts a program passes it on, and fails. Such
# a start is tried again. The session shows Wine's virtual memory errors for
# it, and no other of Wine's messages.
START_FAILED = b"failed to map the shared user data"
START_ATTEMPTS = 3
# glibc's loader, too, now and then aborts a Wine process as it exits, with
# status 127. What the run printed or left cannot be trusted then, so it is
# run again from its start: setting a record twice, or reading it, is
# harmless. So is a start that hung before it printed anything, once.
LOADER_ABORTED = b"Inconsistency detected by ld.so: dl-fini.c"
AFTER_ABORTS = 2
AFTER_A_HANG = 1
WINEDEBUG = "-all,err+virtual"


def failed_to_start(finished):
    return finished.status != 0 and START_FAILED in finished.stdout + finished.stderr


def loader_aborted(finished):
    return finished.status == 127 and LOADER_ABORTED in finished.stdout + finished.stderr


def until_started(attempt, again=None):
    """What attempt() returns, a process.Finished, once Wine has started and
    ended what it ran as the program's own: a start that Wine's loader failed
    is tried again, up to START_ATTEMPTS in all; a run that the loader
    aborted, or that printed nothing before it timed out, is run again, after
    again(), which sets up its start anew. Each run again is said."""
    starts = aborts = hangs = 0
    while True:
        try:
            finished = attempt()
        except subprocess.TimeoutExpired as timed_out:
            hangs += 1
            if timed_out.stdout or timed_out.stderr or hangs > AFTER_A_HANG:
                raise
            why = "it printed nothing in %d s" % timed_out.timeout
        else:
            starts += failed_to_start(finished)
            aborts += loader_aborted(finished)
            if failed_to_start(finished) and starts < START_ATTEMPTS:
                continue
            if not loader_aborted(finished) or aborts > AFTER_ABORTS:
                return finished
            why = "Wine's loader aborted it at exit"
        print("wine session: running it again, since %s" % why, file=sys.stderr,
              flush=True)
        if again is not None:
            again()


def run(argv, env, stdin=cases.NO_INPUT, stdout_to=cases.CAPTURED, again=None):
    """process.run for a program under Wine, started again where Wine's
    loader failed to, and run again, after again(), where the loader aborted
    it or it hung at its start."""
    return until_started(lambda: process.run(argv, env, stdin, stdout_to), again)


def windows_path(path):
    """path as a Windows program sees it, on Wine's drive for /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def hold_lock(prefix):
    """The prefix's lock, once whoever holds it lets go; says so if it
    waits."""
    import fcntl  # here, not at the top: Windows, which runs no Wine, lacks it
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    lock = open(prefix + ".lock", "ab")
    try:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print("waiting for %s, which another run is using" % prefix,
                  file=sys.stderr, flush=True)
            fcntl.flock(lock, fcntl.LOCK_EX)
    except BaseException:
        lock.close()
        raise
    return lock


class WineSession:
    def __init__(self, prefix):
        self.prefix = os.path.abspath(prefix)
        self.env = clean_env(WINEPREFIX=self.prefix, WINEDEBUG=WINEDEBUG)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.lock = hold_lock(self.prefix)
        try:
            self.display = self.start_display()
        except BaseException:
            self.lock.close()
            raise
        try:
            self.env["DISPLAY"] = self.display_name
            # A session left over would hide what the profile holds.
            self.stop()
            self.start()
        except BaseException:
            self.close()
            raise

    def start_display(self):
        read, write = os.pipe()
        with os.fdopen(read, encoding="ascii") as number:
            try:
                display = subprocess.Popen(
                    # Without -noreset, Xvfb runs xkbcomp again each time
                    # its last client leaves, and those outlive the display.
                    ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
                     "-noreset"],
                    pass_fds=[write], env=self.env, stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            finally:
                os.close(write)
            self.display_name = ":" + number.readline().strip()
        if self.display_name == ":":
            display.wait()
            raise RuntimeError("Xvfb gave no display")
        return display

    def close(self):
        try:
            self.stop()
        finally:
            self.display.kill()
            self.display.wait()
            self.lock.close()

    def start(self):
        # The server needs the folder; the first wineboot fills it. It keeps
        # what it inherits: a pipe would stay open with it.
        os.makedirs(self.prefix, exist_ok=True)
        subprocess.run([WINESERVER, "-p%d" % PERSIST_SECONDS], env=self.env,
                       check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=START_TIMEOUT_SECONDS)
        finished = until_started(self.boot)
        if finished.status != 0:
            raise RuntimeError("wineboot: status %d, %r"
                               % (finished.status, finished.stderr))

    def boot(self):
        # Wine's background services inherit the standard handles of the
        # session's first program; with pipes they would keep them open, so
        # what it says goes to a file.
        with tempfile.TemporaryFile() as said:
            booted = subprocess.run(
                [WINE, "wineboot"], env=self.env, check=False,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=said, timeout=START_TIMEOUT_SECONDS)
            said.seek(0)
            return process.Finished(b"", said.read(), booted.returncode)

    def stop(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, check=False,
                       stderr=subprocess.DEVNULL, timeout=process.TIMEOUT_SECONDS)
        subprocess.run([WINESERVER, "-w"], env=self.env, check=True,
                       timeout=process.TIMEOUT_SECONDS)

    def profile_text(self):
        with open(os.path.join(self.prefix, "user.reg"), encoding="utf-8",
                  errors="replace") as file:
            return file.read()
