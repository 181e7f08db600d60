"""A Wine session in a prefix of the build's own, for tools/wine, make run,
make bench and the tests alike: whoever runs Wine there holds the prefix's
lock first, and says so if it has to wait. The tests flip the mouse setting
in their session, and a run between two of their steps would change what
they read. A session starts from the profile, so a change that is not saved
to it is gone when the session ends.
"""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile

import common
from common import Failure

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_wine_paths():
    with open(os.path.join(ROOT, "tools", "wine-paths"), encoding="ascii") as file:
        pairs = (line.strip().split("=", 1) for line in file
                 if not line.startswith("#"))
        return {pair[0]: pair[1] for pair in pairs if len(pair) == 2}


WINE_PATHS = read_wine_paths()
# WINE and WINESERVER, as for winetricks, name other programs.
WINE = os.environ.get("WINE") or WINE_PATHS["WINE"]
WINESERVER = os.environ.get("WINESERVER") or WINE_PATHS["WINESERVER"]
# Wine's loader says why it could not start a process only through
# err+virtual.
WINEDEBUG = "-all,err+virtual"
# Creating a new prefix takes about 15 seconds; a loaded machine is slower.
START_SECONDS = 180
STOP_SECONDS = 120
# On a loaded machine, Wine's loader now and then finds the address that a
# new process needs taken, says this, and ends the process before any of its
# code has run. Such a start is tried again.
START_FAILED = b"failed to map the shared user data"
START_ATTEMPTS = 3
# A prefix that is being made holds MAKING, and one made whole MADE: a
# making that was stopped, with system32 half full, must never pass for
# made. One made before these marks holds kernel32 at least.
MAKING, MADE = ".making", ".made"
KERNEL32 = os.path.join("drive_c", "windows", "system32", "kernel32.dll")


def prefix_of(environ):
    """The prefix: the build's own, never the user's, unless WINE_PREFIX
    names another."""
    return os.path.realpath(environ.get("WINE_PREFIX")
                            or os.path.join(ROOT, WINE_PATHS["WINE_PREFIX"]))


def made_whole(prefix):
    """Whether the prefix was made whole, so that no wineboot must make it."""
    def holds(name):
        return os.path.isfile(os.path.join(prefix, name))
    return holds(MADE) or not holds(MAKING) and holds(KERNEL32)


def failed_to_start(status, said):
    """Whether Wine's loader failed to start the program that ended with
    status, having said that, before any of the program's code ran."""
    return status != 0 and START_FAILED in said


def until_started(attempt):
    """The last of at most START_ATTEMPTS calls of attempt(), which runs a
    program under Wine and returns its status and what it said, then
    anything else: a start that Wine's loader failed is made again."""
    for _ in range(START_ATTEMPTS):
        result = attempt()
        if not failed_to_start(*result[:2]):
            break
    return result


def hold_lock(prefix, message_prefix):
    """The prefix's lock, once whoever holds it lets go; says so if it
    waits. No program of the session inherits it."""
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    lock = open(prefix + ".lock", "ab")
    try:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print("%swaiting for %s, which another run is using"
                  % (message_prefix, prefix), file=sys.stderr, flush=True)
            fcntl.flock(lock, fcntl.LOCK_EX)
    except BaseException:
        lock.close()
        raise
    return lock


class Session:
    """Holds the prefix, ends a session that a killed run left, since it
    would hide what the profile holds, and starts one. With persist, the
    server outlives the last program by that many seconds, so that one
    session spans many programs, and still ends by itself when its run is
    killed."""

    def __init__(self, prefix, env, persist=None, message_prefix=""):
        self.prefix, self.persist = prefix, persist
        self.env = dict(env, WINEPREFIX=prefix)
        self.lock = hold_lock(prefix, message_prefix)
        try:
            self.stop()
            making = not made_whole(prefix)
            if making:
                self.clear()
            self.start()
            if making:
                os.rename(os.path.join(prefix, MAKING), os.path.join(prefix, MADE))
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        """Lets the prefix go; where the statement ended early, a stop among
        what ends it so, ends the session first. One that ended well has
        waited for the session's end itself."""
        try:
            if kind is not None:
                self.stop()
        finally:
            self.lock.close()

    def clear(self):
        """Makes the prefix an empty folder that says it is being made. What
        a stopped making left there goes first; a folder that is neither
        that nor the build's own is the user's, and stays."""
        if os.path.isdir(self.prefix) and os.listdir(self.prefix):
            ours = os.path.isfile(os.path.join(self.prefix, MAKING)) or \
                self.prefix.startswith(os.path.join(ROOT, "build") + os.sep)
            if not ours:
                raise Failure("%s is not a whole Wine prefix: remove it, or name "
                              "another in WINE_PREFIX" % self.prefix)
            shutil.rmtree(self.prefix)
        os.makedirs(self.prefix, exist_ok=True)
        open(os.path.join(self.prefix, MAKING), "wb").close()

    def start(self):
        if self.persist:
            # The server needs the folder; the first wineboot fills it. It
            # keeps what it inherits: a pipe would stay open with it.
            os.makedirs(self.prefix, exist_ok=True)
            subprocess.run([WINESERVER, "-p%d" % self.persist], env=self.env,
                           check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=START_SECONDS)
        status, said = until_started(self.boot)
        if status != 0:
            lines = said.decode(errors="replace").strip().splitlines()
            raise Failure("wineboot failed, with status %d: %s"
                          % (status, "".join(lines[-1:])))

    def boot(self):
        # Wine's background services inherit the standard handles of the
        # session's first program; with pipes they would keep them open, so
        # what it says goes to a file.
        with tempfile.TemporaryFile() as said:
            status = common.status_of([WINE, "wineboot"], START_SECONDS, env=self.env,
                                      stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=said)
            said.seek(0)
            return status, said.read()

    def stop(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, check=False,
                       stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=STOP_SECONDS)
        self.wait()

    def wait(self):
        """Waits for the session to end, as it does once its last program
        has, and the server's persistence is over."""
        subprocess.run([WINESERVER, "-w"], env=self.env, check=True,
                       stdin=subprocess.DEVNULL, timeout=STOP_SECONDS)

    def close(self):
        try:
            self.stop()
        finally:
            self.lock.close()
