"""A Wine session in the build's own prefix, used by tools/wine, make run,
make bench and the tests. Each holds the prefix's lock while it runs Wine,
and says so when it has to wait for it: the tests flip the mouse setting in
their session, and another run between two of their steps would change what
they read. A session starts from the profile, so a change that is not saved
to the profile is gone when the session ends.
"""

import fcntl
import os
import re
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
# WINE and WINESERVER may name other Wine programs, as they do for winetricks.
WINE = os.environ.get("WINE") or WINE_PATHS["WINE"]
WINESERVER = os.environ.get("WINESERVER") or WINE_PATHS["WINESERVER"]
# Wine's loader reports why it could not start a process only on the
# err+virtual debug channel.
WINEDEBUG = "-all,err+virtual"
# Creating a new prefix takes about 5 seconds here; a loaded machine is slower.
START_SECONDS = 180
STOP_SECONDS = 120
# On a loaded machine, Wine's loader now and then finds the address that a
# new process needs taken, says this, and ends the process before any of its
# code has run. Such a start is tried again.
START_FAILED = b"failed to map the shared user data"
START_ATTEMPTS = 3
# A prefix that is being created holds the file MAKING, and one that was
# created completely holds MADE, so that a creation that was interrupted,
# with system32 half full, is never taken for a finished prefix. A prefix
# created before these markers existed is recognised by its kernel32.dll.
MAKING, MADE = ".making", ".made"
KERNEL32 = os.path.join("drive_c", "windows", "system32", "kernel32.dll")


def prefix_of(environ):
    """The prefix to use: the build's own, unless WINE_PREFIX names another.
    The user's own ~/.wine is never used."""
    return os.path.realpath(environ.get("WINE_PREFIX")
                            or os.path.join(ROOT, WINE_PATHS["WINE_PREFIX"]))


def with_a_utf8_locale(env):
    """env, with LC_ALL=C.UTF-8 where the locale it names is not a UTF-8
    one. Wine converts Unix paths with the locale's character set, which
    under C, or with no locale set, cannot hold a non-ASCII one."""
    named = env.get("LC_ALL") or env.get("LC_CTYPE") or env.get("LANG") or ""
    if re.search(r"\.utf-?8\b", named, re.I):
        return env
    return dict(env, LC_ALL="C.UTF-8")


def made_whole(prefix):
    """Whether the prefix was created completely, so that wineboot need not
    create it again."""
    def holds(name):
        return os.path.isfile(os.path.join(prefix, name))
    return holds(MADE) or not holds(MAKING) and holds(KERNEL32)


def failed_to_start(status, said):
    """Whether the output said shows that Wine's loader failed to start the
    program, which then ended with status before any of its code ran."""
    return status != 0 and START_FAILED in said


def until_started(attempt):
    """Calls attempt() until Wine's loader does not fail to start its
    program, at most START_ATTEMPTS times, and returns the last result.
    attempt() runs a program under Wine and returns a tuple that begins with
    its exit status and its output."""
    for _ in range(START_ATTEMPTS):
        result = attempt()
        if not failed_to_start(*result[:2]):
            break
    return result


def hold_lock(prefix, message_prefix):
    """Takes the prefix's lock, waiting for whoever holds it, and says so
    when it has to wait. Returns the open lock file, which no program of the
    session inherits."""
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
    """A Wine session, usable as a context manager. It takes the prefix's
    lock, ends any session that a killed run left behind (its state would
    hide what the profile holds), creates the prefix if needed, and starts
    the session. With persist, the server stays up that many seconds after
    its last program ends, so that one session serves many programs and
    still ends by itself if its owner is killed."""

    def __init__(self, prefix, env, persist=None, message_prefix=""):
        self.prefix, self.persist = prefix, persist
        self.env = dict(with_a_utf8_locale(env), WINEPREFIX=prefix)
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
        """Releases the lock. If the block raised, a stop included, the
        session is ended first; a block that completed has already waited
        for the session to end."""
        try:
            if kind is not None:
                self.stop()
        finally:
            self.lock.close()

    def clear(self):
        """Empties the prefix and marks it as being created. A non-empty
        folder is removed only if an interrupted creation left it or it is
        in the build folder; any other is the user's, and is refused."""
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
            # The server needs the folder to exist; the first wineboot fills
            # it. The server keeps the descriptors it inherits open, so it
            # gets no pipes.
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
        # session's first program and would keep pipes open, so wineboot's
        # output goes to a file.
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
        """Waits for the session to end: once its last program has ended
        and the server's persist time is over."""
        subprocess.run([WINESERVER, "-w"], env=self.env, check=True,
                       stdin=subprocess.DEVNULL, timeout=STOP_SECONDS)

    def close(self):
        try:
            self.stop()
        finally:
            self.lock.close()
