"""How the tests run programs under Wine: in a session of their own, with an
X display of its own, and again where Wine, not the program, failed them.

Wine's desktop keeps the display that the session's first program had, and a
console of a program's own needs one; without it, the console's handles are
invalid. Xvfb gives every session one, on a display number it picks free.
"""

import os
import subprocess
import sys

import cases
import process
import wine_session
from clean_env import clean_env

# The server outlives the last program by this long, so that one session
# spans the suite.
PERSIST_SECONDS = 60
# glibc's loader now and then aborts a Wine process as it exits, with
# status 127. What the run printed or left cannot be trusted then, so it is
# run again from its start: setting a record twice, or reading it, is
# harmless. So is a start that hung before it printed anything, once. A
# helper that starts a program passes on a start that Wine's loader failed.
LOADER_ABORTED = b"Inconsistency detected by ld.so: dl-fini.c"
# How many runs of one start, at the most, are made again so.
ABORTED_RUNS_RUN_AGAIN = 2
HUNG_RUNS_RUN_AGAIN = 1


def loader_aborted(finished):
    return finished.status == 127 and LOADER_ABORTED in finished.stdout + finished.stderr


def until_started(attempt, again=None):
    """What attempt() returns, a process.Finished, once Wine has started and
    ended what it ran as the program's own: a start that Wine's loader failed
    is made again, as every start under Wine is (wine_session); what only
    the tests meet, a run that the loader aborted at its exit, or that
    printed nothing before it timed out, is run again, after again(), which
    sets up its start anew. Each run again is said."""
    def started():
        finished = attempt()
        # A helper that starts a program passes on what the loader said.
        return finished.status, finished.stdout + finished.stderr, finished
    aborts = hangs = 0
    while True:
        try:
            _, _, finished = wine_session.until_started(started)
        except subprocess.TimeoutExpired as timed_out:
            hangs += 1
            if timed_out.stdout or timed_out.stderr or hangs > HUNG_RUNS_RUN_AGAIN:
                raise
            why = "it printed nothing in %d s" % timed_out.timeout
        else:
            aborts += loader_aborted(finished)
            if not loader_aborted(finished) or aborts > ABORTED_RUNS_RUN_AGAIN:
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


class WineSession(wine_session.Session):
    def __init__(self, prefix):
        env = clean_env(WINEDEBUG=wine_session.WINEDEBUG)
        env.pop("WAYLAND_DISPLAY", None)
        self.display, env["DISPLAY"] = start_display(env)
        try:
            super().__init__(os.path.abspath(prefix), env, persist=PERSIST_SECONDS)
        except BaseException:
            self.end_display()
            raise

    def end_display(self):
        self.display.kill()
        self.display.wait()

    def close(self):
        try:
            super().close()
        finally:
            self.end_display()

    def run(self, argv, env, stdin=cases.NO_INPUT, stdout_to=cases.CAPTURED, again=None):
        """run(), for a Windows program and its arguments, argv, under Wine."""
        return run([wine_session.WINE, *argv], env, stdin, stdout_to, again)

    until_started = staticmethod(until_started)
    windows_path = staticmethod(windows_path)

    def profile_text(self):
        with open(os.path.join(self.prefix, "user.reg"), encoding="utf-8",
                  errors="replace") as file:
            return file.read()


def start_display(env):
    """Xvfb, and the name of its display."""
    read, write = os.pipe()
    with os.fdopen(read, encoding="ascii") as number:
        try:
            display = subprocess.Popen(
                # Without -noreset, Xvfb runs xkbcomp again each time its
                # last client leaves, and those outlive the display.
                ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-noreset"],
                pass_fds=[write], env=env, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(write)
        name = ":" + number.readline().strip()
    if name == ":":
        display.wait()
        raise RuntimeError("Xvfb gave no display")
    return display, name
