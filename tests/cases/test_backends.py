"""Checks the backends themselves, under Wine: the Wine backend leaves no
session behind when it cannot start, or when putting the profile back fails
on the way out; and the Windows backend, as it runs on a person's machine,
puts back what it found, refuses a setting that does not change, and finds
the profile's record whatever a session before it left.

    test_backends.py EXE HELPERS USER32 PREFIX
"""

import os
import subprocess
import sys
import tempfile
import unittest

import process
import wine_session
from windows_backend import WindowsBackend
from wine_backend import WineBackend
from wine_session import WINESERVER

# wineboot in a session that runs, and a helper's run, take about a second.
RUN_SECONDS = 5
TOOLS_WINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                          "..", "tools", "wine")


def processes_of(prefix):
    """The command lines of the processes that run in prefix."""
    mark = b"WINEPREFIX=" + os.path.abspath(prefix).encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as file:
                if mark not in file.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as file:
                found.append(file.read().replace(b"\0", b" ").decode(
                    errors="replace").strip())
        except OSError:  # gone, or not ours to read
            continue
    return found


class NoSessionLeftBehind(unittest.TestCase):
    def test_a_start_that_fails_ends_its_session(self):
        with tempfile.TemporaryDirectory() as no_helpers:
            with self.assertRaises(RuntimeError):
                WineBackend(EXE, no_helpers, USER32, PREFIX)
        self.assertEqual(processes_of(PREFIX), [])

    def test_a_close_that_fails_ends_its_session(self):
        backend = WineBackend(EXE, HELPERS, USER32, PREFIX)
        self.assertNotEqual(processes_of(PREFIX), [], "no session to end")
        with tempfile.TemporaryDirectory() as no_helpers:
            backend.helpers = no_helpers
            with self.assertRaises(RuntimeError):
                backend.close()
        self.assertEqual(processes_of(PREFIX), [])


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
        with self.assertRaisesRegex(RuntimeError, "cannot change the mouse setting"):
            NeverSets(EXE, HELPERS, PREFIX)
        self.assertEqual(processes_of(PREFIX), [])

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

    def test_the_listener_reports_the_programs_own_status(self):
        backend = WindowsBackend(EXE, HELPERS, PREFIX)
        try:
            # mouse-record with no arguments says how to use it, and fails.
            status, heard = backend.heard(backend.helper("mouse-record"))
            self.assertEqual((status, heard), (2, []))
        finally:
            backend.close()


class OneRunAtATime(unittest.TestCase):
    # make run during make test once flipped the setting between two steps
    # of a case.
    def test_tools_wine_waits_for_a_session_and_says_so(self):
        env = dict(os.environ, WINE_PREFIX=PREFIX)
        backend = WindowsBackend(EXE, HELPERS, PREFIX)
        try:
            found = backend.found
            # Only a run inside this session could read this record.
            backend.set_record((*found[:2], 0 if found[2] else 1))
            waiting = subprocess.Popen(
                [TOOLS_WINE, backend.helper("mouse-record"), "get"], env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE)
            said = waiting.stderr.readline()
            try:  # long enough for a run that did not wait to end
                waiting.wait(timeout=RUN_SECONDS)
            except subprocess.TimeoutExpired:
                pass
            running = waiting.poll() is None
        finally:
            backend.close()
        try:
            out, err = waiting.communicate(timeout=process.TIMEOUT_SECONDS)
        finally:
            wine_env = dict(env, WINEPREFIX=os.path.abspath(PREFIX))
            subprocess.run([WINESERVER, "-k"], env=wine_env, check=False,
                           stderr=subprocess.DEVNULL)
            subprocess.run([WINESERVER, "-w"], env=wine_env, check=False)
        self.assertEqual(said, b"tools/wine: waiting for %s, which another run "
                         b"is using\n" % os.path.abspath(PREFIX).encode())
        self.assertTrue(running, "it ran before the session ended")
        self.assertEqual((waiting.returncode, err), (0, b""))
        self.assertEqual(tuple(map(int, out.split())), found)

class StartsThatWineFailed(unittest.TestCase):
    # Wine's loader alone fails so, and only on Linux: a Windows run never
    # takes this path.
    def test_only_a_start_that_wines_loader_failed_is_tried_again(self):
        with tempfile.TemporaryDirectory() as folder:
            tries = os.path.join(folder, "tries")
            program = os.path.join(folder, "program")
            with open(program, "w", encoding="ascii") as file:
                file.write('#!/bin/sh\necho x >>"%s"\n'
                           '[ "$(wc -l <"%s")" -gt "$FAILS" ] && exit 0\n'
                           'echo "$SAYS" >&2; exit 1\n' % (tries, tries))
            os.chmod(program, 0o755)
            said = wine_session.START_FAILED.decode()
            for fails, says, status, attempts in (
                    (1, said, 0, 2), (5, said, 1, wine_session.START_ATTEMPTS),
                    (1, "another failure", 1, 1)):
                with self.subTest(fails=fails, says=says):
                    if os.path.exists(tries):
                        os.remove(tries)
                    finished = wine_session.run(
                        [program], dict(os.environ, FAILS=str(fails), SAYS=says))
                    with open(tries, encoding="ascii") as file:
                        self.assertEqual((finished.status, len(file.readlines())),
                                         (status, attempts))


if __name__ == "__main__":
    EXE, HELPERS, USER32, PREFIX = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
