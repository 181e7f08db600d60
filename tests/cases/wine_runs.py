"""How the tests run programs under Wine: in a session of their own, with an
X display of its own, and again where Wine, not the program, failed them.

Wine's desktop keeps the display that the session's first program had, and a
console of a program's own needs one; without it, the console's handles are
invalid. Xvfb gives every session one, on a display number it picks free.
"""

import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile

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
    """Runs attempt(), which returns a process.Finished, until Wine has
    really started and ended the program, and returns the last result. A
    start that Wine's loader failed is tried again, as every start under
    Wine is (wine_session). Two failures that only the tests meet are also
    run again, after again() has set up the start anew: a run that the
    loader aborted at its exit, and one that printed nothing before it
    timed out. Each repeat is announced on standard error."""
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


# Where each test's prefix is made, beside the template, for drive_c's links.
COPIES = "wine-tests"
# Debian's Wine names, in this file of a prefix, the folder of TMPDIR's that
# holds the prefix's server. Where it is missing, each Wine process that
# finds it so makes a folder of its own: two started at once could then run
# two servers for one prefix, and a setting made in one would be gone from
# the other. So a copy gets its folder before any Wine process runs.
SERVER_NAME = "wineserver"


def own_prefix(template):
    """Returns a prefix for this test alone, copied from template, which a
    session created completely before the tests, with a wineserver of its
    own, so that no test sees another's setting or broadcast. drive_c's 693
    MB are symlinked, since no run changes a file there; the rest, about
    1.7 MB, is copied, since wineserver rewrites a registry file that has
    more than one link in place. The copy, its server and its files in
    TMPDIR are removed when this process ends, however it ends."""
    folder = os.path.join(os.path.dirname(os.path.abspath(template)), COPIES)
    os.makedirs(folder, exist_ok=True)
    copy = tempfile.mkdtemp(prefix="prefix-%d-" % os.getpid(), dir=folder)
    atexit.register(remove_copy, copy)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) is signal.SIG_DFL:
            signal.signal(signum, lambda signum, _: sys.exit(128 + signum))
    for name in os.listdir(template):
        source, target = os.path.join(template, name), os.path.join(copy, name)
        if name == "drive_c":
            subprocess.run(["cp", "-al", source, target], check=True)
        elif os.path.isdir(source):
            shutil.copytree(source, target, symlinks=True)
        elif name != SERVER_NAME:
            shutil.copy2(source, target)
    server = os.path.basename(tempfile.mkdtemp(prefix="wine-"))
    with os.fdopen(os.open(os.path.join(copy, SERVER_NAME),
                           os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o400), "w") as file:
        file.write(server)
    return copy


def remove_copy(copy):
    """Ends the copy's server, if one is left, and removes the copy, its
    lock, and its server's folder in TMPDIR."""
    env = dict(os.environ, WINEPREFIX=copy)
    for argv in ([wine_session.WINESERVER, "-k"], [wine_session.WINESERVER, "-w"]):
        subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=wine_session.STOP_SECONDS, check=False)
    try:
        with open(os.path.join(copy, SERVER_NAME), encoding="ascii") as file:
            shutil.rmtree(os.path.join(tempfile.gettempdir(), file.read().strip()),
                          ignore_errors=True)
    except OSError:
        pass  # none was started there
    shutil.rmtree(copy, ignore_errors=True)
    if os.path.exists(copy + ".lock"):
        os.remove(copy + ".lock")


def remove_left_copies(template):
    """Removes the copies of template whose tests are gone, as a killed run
    leaves them."""
    folder = os.path.join(os.path.dirname(os.path.abspath(template)), COPIES)
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        owner = name.split("-")[1] if name.startswith("prefix-") else ""
        if owner.isdigit() and not name.endswith(".lock") and \
                not os.path.exists("/proc/" + owner):
            remove_copy(os.path.join(folder, name))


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
