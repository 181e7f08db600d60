"""Checks the backends themselves, under Wine: the Windows backend, as it
runs on a person's machine, puts back what it found, refuses a setting that
does not change, and finds the profile's record whatever a session before it
left; the profile check fails an exe that saves; and tools/wine, one run at
a time, and the retry of a start that Wine failed.

    test_backends.py GROUP EXE HELPERS USER32 TEMPLATE
"""

import collections
import contextlib
import fcntl
import io
import os
import runpy
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

import exe_report
import process
import wine_runs
import wine_session
from common import Failure
from windows_backend import WindowsBackend
import windows_checks
from wine_backend import WineBackend
from clean_env import clean_env
from fixtures import processes, script, stopped_once, wait_until

# A session that starts, says so, and ends.
SESSION_ONCE = ("import sys, wine_runs\n"
                "wine_runs.WineSession(sys.argv[1]).close()\n"
                "print('started')\n")
TOOLS_WINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                          "..", "tools", "wine")


# Every process that this test starts, and every process of its sessions,
# inherits this; a make run beside it does not.
OURS = "TOGGLE_TEST_RUN=%d" % os.getpid()
os.environ.update([OURS.split("=")])


def is_ours(pid):
    """Whether pid is this test, or was started by it."""
    return int(pid) in {os.getpid(), *(found for found, _ in processes(OURS.encode()))}


def locks_on(path):
    """(pid, whether it waits) of each lock on the file at path that
    /proc/locks lists. A waiter's line has "->" before the lock's fields."""
    found = os.stat(path)
    inode = ":%d" % found.st_ino
    with open("/proc/locks", encoding="ascii") as file:
        for fields in map(str.split, file):
            waits = fields[1:2] == ["->"]
            fields = fields[1 + waits:]
            if len(fields) > 4 and fields[4].endswith(inode) and \
                    int(fields[4].split(":")[0], 16) == os.major(found.st_dev):
                yield fields[3], waits


def lock_holders(path):
    """The processes that hold a lock on the file at path."""
    return [pid for pid, waits in locks_on(path) if not waits]


def processes_of(prefix):
    """The command lines of this test's processes that run in prefix."""
    return [" ".join(argv) for _, argv in processes(
        b"WINEPREFIX=" + os.path.abspath(prefix).encode(), OURS.encode())]


class RecordOnClose(WindowsBackend):
    """Reads the record just before its session ends, which takes the
    unsaved value with it."""

    def end_session(self):
        if self.session is not None:
            self.left = self.get_record()
        super().end_session()


class NeverSets(WindowsBackend):
    def set_record(self, record):
        pass


class RefusesToSet(WindowsBackend):
    """Fails every set, as Windows does in a session of no interactive user."""

    def set_record(self, record):
        raise RuntimeError("mouse-record ('set', ...): status 1, b'error 1459'")


class WindowsBackendOnItsOwn(unittest.TestCase):
    # Under Wine the unsaved value dies with the session anyway; on Windows a
    # close() that did not put it back would leave the setting flipped.
    def test_close_puts_back_the_record_it_found(self):
        backend = RecordOnClose(EXE, HELPERS, PREFIX)
        found = backend.found
        backend.set_record((*found[:2], 0 if found[2] else 1))
        backend.close()
        self.assertEqual(backend.left, found)

    def test_a_setting_that_does_not_change_stops_it_at_once(self):
        # The first failure is the one shown, never the restore's after it.
        for backend, says in ((NeverSets, r"^this session cannot change the mouse "
                               r"setting: set \(.*\), read back "),
                              (RefusesToSet, r"^this session cannot change the mouse "
                               r"setting: mouse-record \('set', ...\): status 1, "
                               r"b'error 1459'; the checks need")):
            with self.subTest(backend.__name__):
                with self.assertRaisesRegex(RuntimeError, says):
                    backend(EXE, HELPERS, PREFIX)
                self.assertEqual(processes_of(PREFIX), [])

    def test_a_reg_query_that_fails_is_an_error_not_an_empty_profile(self):
        backend = WindowsBackend(EXE, HELPERS, PREFIX)
        try:
            failing = process.Finished(b"", b"ERROR: access denied", 1)
            with mock.patch.object(backend, "start", return_value=failing):
                with self.assertRaisesRegex(RuntimeError, r"^reg query .*: status 1"):
                    backend.profile()
        finally:
            backend.close()


class AfterASessionLeftOpen(unittest.TestCase):
    def test_it_finds_the_profiles_record_after_a_session_left_open(self):
        first = WindowsBackend(EXE, HELPERS, PREFIX)
        profile = first.found
        first.set_record((*profile[:2], 0 if profile[2] else 1))
        try:
            # As if the first's run had been killed: its lock goes with it.
            first.session.lock.close()
            second = WindowsBackend(EXE, HELPERS, PREFIX)  # the first not closed
            try:
                self.assertEqual(second.found, profile)
            finally:
                second.close()
        finally:
            first.session.display.kill()  # its server is gone with the second
            first.session.display.wait()


class Listener(unittest.TestCase):
    def test_the_listener_reports_the_programs_own_status(self):
        backend = WindowsBackend(EXE, HELPERS, PREFIX)
        try:
            # mouse-record with no arguments says how to use it, and fails.
            status, heard = backend.heard(backend.helper("mouse-record"))
            self.assertEqual((status, heard), (2, []))
        finally:
            backend.close()


class ProfileCheckIsLive(unittest.TestCase):
    def test_an_exe_that_saves_fails_the_profile_check_alone(self):
        # The Wine backend's close saves back the profile's own record.
        backend = WineBackend(os.path.join(HELPERS, "toggle-that-saves.exe"),
                              HELPERS, USER32, PREFIX)
        try:
            windows_checks.ProfileUntouched.backend = backend
            suite = unittest.defaultTestLoader.loadTestsFromTestCase(
                windows_checks.ProfileUntouched)
            result = unittest.TextTestRunner(stream=io.StringIO()).run(suite)
        finally:
            backend.close()
        self.assertEqual((result.testsRun, len(result.errors)), (1, 0), result.errors)
        self.assertEqual(len(result.failures), 1, "the saving exe passed")
        self.assertIn("the run changed the user's profile, HKCU\\Control Panel\\Mouse",
                      result.failures[0][1])


def blocked_on_lock(pid, path):
    """Whether pid waits for a lock on the file at path."""
    return (str(pid), True) in locks_on(path)


def what_it_says_and_whether_it_waits(started):
    """Returns the first line that started writes to its standard error, and
    whether it then waits for the prefix's lock, rather than run or end."""
    said = started.stderr.readline()
    lock = os.path.abspath(PREFIX) + ".lock"
    deadline = time.monotonic() + process.TIMEOUT_SECONDS
    while started.poll() is None and time.monotonic() < deadline:
        if blocked_on_lock(started.pid, lock):
            return said, True
        time.sleep(0.01)
    return said, False


def assert_the_prefix_is_free(test):
    """Asserts that, once tools/wine or a session has returned, no process of
    this test runs in the prefix or holds its lock. A make run beside the
    test may."""
    test.assertEqual(processes_of(PREFIX), [])
    test.assertEqual([pid for pid in lock_holders(os.path.abspath(PREFIX) + ".lock")
                      if is_ours(pid)], [])


class ToolsWineWaits(unittest.TestCase):
    def test_tools_wine_waits_for_a_session_and_says_so(self):
        env = clean_env(WINE_PREFIX=PREFIX)
        backend = WindowsBackend(EXE, HELPERS, PREFIX)
        try:
            found = backend.found
            # Only a run inside this session could read this record.
            backend.set_record((*found[:2], 0 if found[2] else 1))
            waiting = subprocess.Popen(
                [TOOLS_WINE, backend.helper("mouse-record"), "get"], env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE)
            said, running = what_it_says_and_whether_it_waits(waiting)
        finally:
            backend.close()
        out, err = waiting.communicate(timeout=process.TIMEOUT_SECONDS)
        self.assertEqual(said, b"tools/wine: waiting for %s, which another run "
                         b"is using\n" % os.path.abspath(PREFIX).encode())
        self.assertTrue(running, "it ran before the session ended")
        self.assertEqual((waiting.returncode, err), (0, b""))
        # A session of its own, from the profile: not the one it waited for.
        self.assertEqual(tuple(map(int, out.split())), found)
        assert_the_prefix_is_free(self)


class ASessionWaits(unittest.TestCase):
    def test_a_session_waits_for_tools_wine_and_says_so(self):
        # cmd reads its commands from its standard input: it runs until that
        # is closed.
        running = subprocess.Popen(
            [TOOLS_WINE, "cmd"], env=clean_env(WINE_PREFIX=PREFIX),
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + process.TIMEOUT_SECONDS
            while not any("cmd" in line.lower() for line in processes_of(PREFIX)
                          if "tools/wine" not in line):
                self.assertIsNone(running.poll(), "tools/wine ended")
                self.assertLess(time.monotonic(), deadline, "cmd never started")
                time.sleep(0.1)
            starting = subprocess.Popen(
                [sys.executable, "-c", SESSION_ONCE, PREFIX], stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            said, waited = what_it_says_and_whether_it_waits(starting)
        finally:
            running.stdin.close()
            running.wait(timeout=process.TIMEOUT_SECONDS)
        out, err = starting.communicate(timeout=process.TIMEOUT_SECONDS)
        self.assertEqual(said, b"waiting for %s, which another run is using\n"
                         % os.path.abspath(PREFIX).encode())
        self.assertTrue(waited, "the session started while tools/wine ran")
        self.assertEqual((starting.returncode, out, err), (0, b"started\n", b""))
        self.assertEqual(running.returncode, 0)
        assert_the_prefix_is_free(self)


def failing_program(path, first=""):
    """Writes a stand-in program to path and returns path. After running
    the shell code first, it counts each start in the file TRIES, and its
    first FAILS starts fail: they print SAYS and exit with STATUS, or 1,
    or, where HANGS is set, print nothing and never end."""
    with open(path, "w", encoding="ascii") as file:
        file.write('#!/bin/sh\n%secho x >>"$TRIES"\n'
                   '[ "$(wc -l <"$TRIES")" -gt "$FAILS" ] && exit 0\n'
                   '[ -n "${HANGS:-}" ] && exec sleep 600\n'
                   'echo "$SAYS" >&2; exit "${STATUS:-1}"\n' % first)
    os.chmod(path, 0o755)
    return path


# A program's starts: how many fail, what it says then, and with which
# status; its status in the end, and how often it ran.
Start = collections.namedtuple("Start", ("fails", "says", "exits", "status", "attempts"))


class StartsThatWineFailed(unittest.TestCase):
    # Wine's loader alone fails so, and only on Linux: a Windows run never
    # takes this path.
    SAID = wine_session.START_FAILED.decode()
    BOOTING = "err:virtual:virtual_alloc_first_teb wine: %s: c0000018" % SAID
    ABORTED = wine_runs.LOADER_ABORTED.decode() + ": 87: _dl_fini: Assertion"

    def test_the_tests_runs_start_again_and_run_again_after_an_abort_at_exit(self):
        for start, said_again in (
                (Start(1, self.SAID, 1, 0, 2), 0), (Start(5, self.SAID, 1, 1, 3), 0),
                (Start(1, self.SAID, 2, 0, 2), 0),  # a helper that passes it on
                (Start(1, self.SAID, 0, 0, 1), 0),  # a program of ours that said so
                (Start(1, "another failure", 1, 1, 1), 0),
                (Start(2, self.ABORTED, 127, 0, 3), 2),
                (Start(5, self.ABORTED, 127, 127, 3), 2),
                (Start(1, "another failure", 127, 127, 1), 0)):
            with self.subTest(**start._asdict()), self.failing(start) as (folder, env):
                set_again = []
                with mock.patch("sys.stderr", new_callable=io.StringIO) as printed:
                    finished = wine_runs.run(
                        [failing_program(os.path.join(folder, "program"))], env,
                        again=lambda: set_again.append(True))
                # Each run again starts from the start, and says so.
                self.assertEqual(len(set_again), said_again)
                self.assertEqual(printed.getvalue(), (
                    "wine session: running it again, since Wine's loader "
                    "aborted it at exit\n") * said_again)
                self.assert_ran(folder, finished, start)

    def test_wineboot_make_runs_exe_and_the_benchmark_start_again(self):
        # wineboot, as every session starts; make run's exe, through
        # tools/wine; and a run that make bench times.
        for runs, start in (
                ("wineboot", Start(1, self.BOOTING, 1, 0, 2)),
                ("wineboot", Start(5, self.BOOTING, 1, 1, 3)),
                ("wineboot", Start(1, "another failure", 1, 1, 1)),
                ("tools/wine", Start(1, self.BOOTING, 1, 0, 2)),
                ("tools/wine", Start(5, self.BOOTING, 1, 1, 3)),
                ("tools/wine", Start(1, "another failure", 1, 1, 1)),
                ("bench", Start(1, self.SAID, 1, 0, 2)),
                ("bench", Start(5, self.SAID, 1, 1, 3)),
                ("bench", Start(1, "another failure", 1, 1, 1))):
            with self.subTest(runs, **start._asdict()), \
                    self.failing(start) as (folder, env):
                if runs == "bench":
                    finished = self.timed_by_the_benchmark(
                        failing_program(os.path.join(folder, "program")), env)
                else:
                    finished = self.through_tools_wine(folder, env, runs, start.says,
                                                       start.status)
                self.assert_ran(folder, finished, start)

    @staticmethod
    @contextlib.contextmanager
    def failing(start):
        """A folder, and the environment in which failing_program fails as
        start says."""
        with tempfile.TemporaryDirectory() as folder:
            yield folder, clean_env(FAILS=str(start.fails), SAYS=start.says,
                                    TRIES=os.path.join(folder, "tries"),
                                    STATUS=str(start.exits))

    def assert_ran(self, folder, finished, start):
        with open(os.path.join(folder, "tries"), encoding="ascii") as file:
            self.assertEqual((finished.status, len(file.readlines())),
                             (start.status, start.attempts))

    @staticmethod
    def timed_by_the_benchmark(program, env):
        """A run that make bench times; its status 1 where it failed."""
        time_once = runpy.run_path(os.path.join(os.path.dirname(TOOLS_WINE), "..",
                                                "bench", "run.py"))["time_once"]
        try:
            time_once([program], env, wine_session.until_started)
        except Failure:
            return process.Finished(b"", b"", 1)
        return process.Finished(b"", b"", 0)

    def through_tools_wine(self, folder, env, runs, says, status):
        """Runs a program through tools/wine, on a Wine whose wineboot, or
        else whose program, fails as failing_program does; checks what each
        stream got."""
        wine = failing_program(os.path.join(folder, "wine"), (
            '[ "$1" = wineboot ] || { echo "ran $*"; exit 0; }\n' if runs == "wineboot"
            else '[ "$1" = wineboot ] && exit 0\n'))
        prefix = os.path.join(folder, "prefix")
        done = subprocess.run(
            [TOOLS_WINE, *(["--show"] if runs == "tools/wine" else []),
             "program.exe"], capture_output=True, timeout=process.TIMEOUT_SECONDS,
            env=dict(env, WINE=wine, WINESERVER="true", WINE_PREFIX=prefix))
        making = ("tools/wine: making the Wine prefix %s, once, which takes a few seconds\n"
                  % os.path.realpath(prefix)).encode()
        if runs == "wineboot" and status:
            self.assertEqual((done.stdout, done.stderr), (b"", making + (
                "tools/wine: wineboot failed, with status 1: %s\n" % says).encode()))
        elif runs == "wineboot":
            self.assertEqual((done.stdout, done.stderr), (b"ran program.exe\n", making))
        else:
            # The program's errors, shown after the session, are its last
            # start's alone.
            self.assertEqual((done.stdout, done.stderr),
                             (b"", making + (says + "\n").encode() * bool(status)))
        return process.Finished(done.stdout, done.stderr, done.returncode)

    def test_a_run_that_hangs_silently_is_run_once_more_and_then_fails(self):
        # As an exe that read its input before it wrote would: it must still
        # fail, and one that printed first is not run again.
        with tempfile.TemporaryDirectory() as folder, \
                mock.patch.object(process, "TIMEOUT_SECONDS", 2):
            tries = os.path.join(folder, "tries")
            program = failing_program(os.path.join(folder, "program"),
                                      '[ -n "${SPEAKS:-}" ] && echo started\n')
            for speaks, attempts in (("", 2), ("yes", 1)):
                with self.subTest(speaks=speaks):
                    if os.path.exists(tries):
                        os.remove(tries)
                    with self.assertRaises(subprocess.TimeoutExpired), \
                            mock.patch("sys.stderr", new_callable=io.StringIO):
                        wine_runs.run([program], clean_env(
                            FAILS="9", HANGS="1", SPEAKS=speaks, TRIES=tries))
                    with open(tries, encoding="ascii") as file:
                        self.assertEqual(len(file.readlines()), attempts)


# Wine and its server, as tools/wine uses them, each run logged: wineboot
# leaves a service running, as Wine's does; a server that is asked to end
# does so, and one that is not keeps -w waiting, as one left with -p would.
STAND_IN_WINE = """#!/bin/sh
echo "wine $*" >>"$LOG"
if [ "$1" = wineboot ]; then sleep 60 </dev/null >/dev/null 2>&1 & exit 0; fi
[ -n "${HOLD:-}" ] && { : >"$HOLD"; exec sleep 60; }
exit "${PROGRAM_STATUS:-0}"
"""
STAND_IN_SERVER = """#!/bin/sh
echo "wineserver $*" >>"$LOG"
case "$1" in
  -k) : >"$ENDED" ;;
  -w) until [ -e "$ENDED" ]; do sleep 0.05; done ;;
esac
"""


# A server whose session, once the program has started, ends only when the
# test lets it.
SLOW_TO_END_SERVER = """#!/bin/sh
echo "wineserver $*" >>"$LOG"
case "$1" in
  -w) if [ -e "$HOLD" ]; then until [ -e "$GO_ON" ]; do sleep 0.05; done; fi ;;
esac
"""


class ToolsWine(unittest.TestCase):
    """tools/wine's own steps, on stand-ins for Wine and its server."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="toggle-tools-wine-")
        self.addCleanup(folder.cleanup)
        self.addCleanup(self.end_what_is_left)
        root = folder.name
        self.log, self.ended = (os.path.join(root, name) for name in ("log", "ended"))
        self.prefix = os.path.join(root, "prefix")
        self.env = clean_env(WINE=script(root, "wine", STAND_IN_WINE),
                             WINESERVER=script(root, "wineserver", STAND_IN_SERVER),
                             WINE_PREFIX=self.prefix, LOG=self.log, ENDED=self.ended)

    def logged(self):
        with open(self.log, encoding="ascii") as file:
            return file.read().splitlines()

    def end_what_is_left(self):
        self.end_sleeps(OURS.encode())

    def test_it_ends_a_leftover_session_and_gives_the_programs_status(self):
        for status in ("0", "3"):
            with self.subTest(status=status):
                if os.path.exists(self.ended):
                    os.remove(self.ended)
                finished = subprocess.run(
                    [TOOLS_WINE, "cmd", "/c", "exit", status], capture_output=True,
                    text=True, env=dict(self.env, PROGRAM_STATUS=status), timeout=30)
                # Only the first makes the prefix, and says so.
                self.assertEqual((finished.returncode, finished.stderr), (
                    int(status), "tools/wine: making the Wine prefix %s, once, which "
                    "takes a few seconds\n" % os.path.realpath(self.prefix) if status == "0" else ""))
        with open(self.log, encoding="ascii") as file:
            self.assertEqual(file.read().splitlines()[:5], [
                "wineserver -k", "wineserver -w", "wine wineboot", "wine cmd /c exit 0",
                "wineserver -w"])

    def test_a_killed_tools_wine_leaves_no_one_holding_the_lock(self):
        # What the session starts must not inherit the lock: wineboot's
        # service outlives a tools/wine that SIGKILL ended.
        held, go_on = self.prefix + "-held", self.prefix + "-go-on"
        server = script(os.path.dirname(self.prefix), "slow-wineserver", SLOW_TO_END_SERVER)
        running = subprocess.Popen([TOOLS_WINE, "program.exe"],
                                   env=dict(self.env, HOLD=held, GO_ON=go_on,
                                            WINESERVER=server),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: os.path.exists(held), running, "the program's start")
            running.kill()
            running.wait()
            self.end_program()
            with open(self.prefix + ".lock", "a") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            if running.poll() is None:
                running.kill()
                running.wait()

    def test_a_second_signal_leaves_the_first_ones_stop_whole(self):
        # As make run's group hears SIGHUP, and make run then hands on SIGTERM.
        held, go_on = self.prefix + "-held", self.prefix + "-go-on"
        server = script(os.path.dirname(self.prefix), "slow-wineserver", SLOW_TO_END_SERVER)
        running = subprocess.Popen([TOOLS_WINE, "program.exe"],
                                   env=dict(self.env, HOLD=held, GO_ON=go_on,
                                            WINESERVER=server),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        try:
            wait_until(lambda: os.path.exists(held), running, "the program's start")
            # The second comes while the first one's stop waits for the
            # session to end: two sent at once may be handled in either order.
            running.send_signal(signal.SIGHUP)
            wait_until(lambda: self.logged().count("wineserver -w") == 2, running,
                       "the stop's wait for the session")
            running.send_signal(signal.SIGTERM)
            open(go_on, "w").close()
            _, said = running.communicate(timeout=30)
        finally:
            if running.poll() is None:
                running.kill()
                running.wait()
            self.end_program()
        self.assertEqual((running.returncode, said.splitlines()[1:]),
                         (129, ["tools/wine: stopped by SIGHUP"]))
        with open(self.log, encoding="ascii") as file:
            self.assertEqual(file.read().splitlines()[-1], "wineserver -w")
        with open(self.prefix + ".lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def test_a_benchmark_stopped_by_ctrl_c_ends_its_session_in_one_line(self):
        held = os.path.join(self.prefix + "-held")
        bench = os.path.join(os.path.dirname(TOOLS_WINE), "..", "bench", "run.py")
        # Ctrl-C, once the first run is under way.
        ended = stopped_once(
            [sys.executable, bench, "wine", "true", "exe", "empty", "floor", "2"],
            lambda: os.path.exists(held), signal.SIGINT,
            env=dict(self.env, HOLD=held, PYTHONPATH=os.path.dirname(TOOLS_WINE)))
        self.assertEqual(ended, (1, "", "bench: stopped by SIGINT\n"))
        with open(self.log, encoding="ascii") as file:
            self.assertEqual(file.read().splitlines()[-2:], ["wineserver -k", "wineserver -w"])

    def end_program(self):
        """Kills the stand-in program's sleep, which a SIGKILL to
        tools/wine leaves running, as it would leave Wine's own
        program; wineboot's service goes on."""
        self.end_sleeps(OURS.encode(), b"HOLD=")

    @staticmethod
    def end_sleeps(*marks):
        for pid, argv in processes(*marks):
            if argv[:1] == ["sleep"]:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def test_the_prefix_is_the_builds_own(self):
        # tools/wine, make run and the tests use it: never a user's own, and
        # one that a removed build folder takes with it.
        prefix = os.path.normpath(wine_session.WINE_PATHS["WINE_PREFIX"])
        self.assertEqual(prefix.split(os.sep)[:2], ["build", "windows"])


class InAnyLocale(unittest.TestCase):
    def test_tools_wine_runs_an_exe_in_a_non_ascii_folder_under_the_c_locale(self):
        # Wine converts Unix paths with the locale's character set, which
        # under C is ASCII; many CI images and containers run so.
        # Run by hand, as the docs show, it writes no byte code either.
        cache = os.path.join(os.path.dirname(TOOLS_WINE), "__pycache__")
        cached = os.path.exists(cache)
        with tempfile.TemporaryDirectory(prefix="toggle-开关-") as folder:
            exe = shutil.copy(EXE, os.path.join(folder, "指针.exe"))
            done = subprocess.run([TOOLS_WINE, exe], capture_output=True,
                                  timeout=process.TIMEOUT_SECONDS,
                                  env=clean_env(LC_ALL="C", WINE_PREFIX=PREFIX,
                                                PYTHONDONTWRITEBYTECODE=None))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith(exe_report.HEADER), done.stdout)
        self.assertEqual(os.path.exists(cache), cached, "it left tools/__pycache__")


# The classes in groups that ctest runs side by side, each a test of its own.
GROUPS = {"backends": ("WindowsBackendOnItsOwn",),
          "sessions": ("AfterASessionLeftOpen", "Listener"),
          "profile": ("ProfileCheckIsLive", "InAnyLocale"),
          "tools-wine-waits": ("ToolsWineWaits",),
          "a-session-waits": ("ASessionWaits",),
          "starts": ("StartsThatWineFailed", "ToolsWine")}


def main():
    checks = {name for name, value in globals().items()
              if isinstance(value, type) and issubclass(value, unittest.TestCase)}
    grouped = [name for names in GROUPS.values() for name in names]
    if sorted(grouped) != sorted(checks):
        sys.exit("test_backends.py: each class of checks must be in one group: %s"
                 % ", ".join(sorted(set(grouped) ^ checks)))
    group = sys.argv.pop(1)
    unittest.main(argv=sys.argv[:1] + list(GROUPS[group]) + sys.argv[5:], verbosity=2)


if __name__ == "__main__":
    EXE, HELPERS, USER32, TEMPLATE = sys.argv[2:6]
    PREFIX = wine_runs.own_prefix(TEMPLATE)
    main()
