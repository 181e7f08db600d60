"""Checks make dist as it builds, in a clone: its last line, a make dist
outside a clone, a failure that is not the release tool's, shown whole on
standard error, and a release tool that ends just as make dist is stopped.
A make dist that fails or is stopped keeps the previous release. Also
checks that a tool stopped just as it starts a program ends that program.

    test_make_dist.py SOURCE
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import common
from clean_env import clean_env
import fixtures
from fixtures import copy_sources, script

SECONDS = 120


# A release tool that makes the release OUT, its fourth argument, and then
# ends well on SIGTERM, as one that had just finished would.
FINISHING_RELEASE = """import os, signal, sys, time
os.makedirs(os.path.join(sys.argv[4], "SHA256SUMS"))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
open(%r, "w").close()
time.sleep(60)
"""


# CMake, whose build of the exe fails as ninja's does.
FAILING_CMAKE = """#!/bin/sh
for argument; do
  if [ "$argument" = pointer-precision-toggle ]; then
    echo "FAILED: pointer-precision-toggle.exe"
    echo "ninja: build stopped: subcommand failed."
    exit 1
  fi
done
exec %s "$@"
"""


class MakeDist(fixtures.InAClone):
    def leave_a_previous_release_and_what_a_killed_one_left(self):
        build = os.path.join(self.clone, "build")
        shutil.rmtree(os.path.join(build, "dist"), ignore_errors=True)
        for folder in ("dist", ".dist-left-by-a-kill"):
            os.makedirs(os.path.join(build, folder), exist_ok=True)
            with open(os.path.join(build, folder, "old"), "w") as file:
                file.write("an older release\n")

    def assert_only(self, release):
        """build/dist holds the previous release or the new one, and nothing
        that a make dist leaves aside is left."""
        build = os.path.join(self.clone, "build")
        self.assertEqual(os.path.exists(os.path.join(build, "dist", "old")),
                         release == "previous")
        self.assertEqual(os.path.exists(os.path.join(build, "dist", "SHA256SUMS")),
                         release == "new")
        self.assertEqual([name for name in os.listdir(build)
                          if name.startswith((".dist-", ".previous"))], [])

    def test_a_release_says_last_where_it_is_from_the_clone(self):
        self.leave_a_previous_release_and_what_a_killed_one_left()
        made = subprocess.run(["make", "dist"], cwd=self.clone, capture_output=True,
                              text=True, timeout=SECONDS, env=clean_env())
        self.assertEqual((made.returncode, made.stdout, made.stderr),
                         (0, "release: build/dist, unsigned\n", ""))
        self.assert_only("new")

    def test_outside_a_clone_it_says_nothing_of_git(self):
        # SOURCE_COMMIT and SOURCE_DATE_EPOCH stand in for the commit.
        copy = os.path.join(self.folder.name, "no-clone")
        copy_sources(self.clone, copy)
        commit = subprocess.run(["git", "-C", self.clone, "rev-parse", "HEAD"],
                                capture_output=True, text=True, check=True).stdout.strip()
        given = {"SOURCE_COMMIT": commit, "SOURCE_DATE_EPOCH": "1766000000"}
        # Each that is not set is named at once, before anything is built.
        for unset, named in ((("SOURCE_COMMIT", "SOURCE_DATE_EPOCH"),
                              "SOURCE_DATE_EPOCH and SOURCE_COMMIT"),
                             (("SOURCE_COMMIT",), "SOURCE_COMMIT")):
            with self.subTest(unset=unset):
                made = subprocess.run(
                    ["make", "dist"], cwd=copy, capture_output=True, text=True,
                    timeout=SECONDS, env=clean_env(**{name: value for name, value in
                                                      given.items() if name not in unset}))
                self.assertRegex(made.stderr, r"\Amake dist: no git commit names this "
                                 r"build, so set %s: the commit's time and its full SHA\n"
                                 r"make: \*\*\* \[Makefile:\d+: dist\] Error 1\n\Z" % named)
                self.assertFalse(os.path.exists(os.path.join(copy, "build")))
        made = subprocess.run(["make", "dist"], cwd=copy, capture_output=True, text=True,
                              timeout=SECONDS, env=clean_env(**given))
        self.assertEqual((made.returncode, made.stdout, made.stderr),
                         (0, "release: build/dist, unsigned\n", ""))

    def test_a_release_that_ends_just_as_make_dist_is_stopped_is_removed(self):
        # A release tool that has made its release, and ends well on SIGTERM:
        # make dist says that it made none, so the previous one must be back.
        self.leave_a_previous_release_and_what_a_killed_one_left()
        tool = os.path.join(self.clone, "tools", "release.py")
        started = os.path.join(self.folder.name, "release-started")
        with open(tool, "w", encoding="utf-8") as file:
            file.write(FINISHING_RELEASE % started)
        try:
            _, _, err = fixtures.stopped_once(
                ["make", "dist"], lambda: os.path.exists(started), signal.SIGTERM,
                os.kill, SECONDS, cwd=self.clone, env=clean_env(ALLOW_DIRTY="1"))
        finally:
            subprocess.run(["git", "-C", self.clone, "checkout", "--quiet", "--",
                            "tools/release.py"], check=True)
        self.assertIn("make dist: stopped by SIGTERM; no release was made", err)
        self.assert_only("previous")

    def test_a_release_that_fails_to_sign_keeps_the_previous_one(self):
        now = time.time()
        pfx = fixtures.make_pfx(self.folder.name, "wrong-password", "the password",
                                now - fixtures.DAY, now + fixtures.DAY)
        wrong = os.path.join(self.folder.name, "wrong-password.txt")
        with open(wrong, "w", encoding="utf-8") as file:
            file.write("not the password\n")
        self.leave_a_previous_release_and_what_a_killed_one_left()
        made = subprocess.run(["make", "dist"], cwd=self.clone, capture_output=True,
                              text=True, timeout=SECONDS,
                              env=clean_env(SIGN_PFX=pfx, SIGN_PASSWORD_FILE=wrong))
        self.assertEqual((made.returncode, made.stdout), (2, ""))
        self.assertRegex(made.stderr, r"\Arelease: [^\n]*password[^\n]*\n"
                         r"make: \*\*\* \[Makefile:\d+: dist\] Error 1\n\Z")
        self.assert_only("previous")

    def test_the_password_comes_through_a_pipe_that_the_shell_hands_make(self):
        # As <(pass show code-signing) and pass show code-signing | make dist
        # hand it over; the signer alone reads it.
        password = "pipe password"
        now = time.time()
        pfx = fixtures.make_pfx(self.folder.name, "piped", password,
                                now - fixtures.DAY, now + fixtures.DAY)
        notice = ("make dist: the password is read from the pipe that SIGN_PASSWORD_FILE "
                  "names once the exe is built; make dist waits up to 60 s for it\n")
        for given in ("/dev/fd/N", "/dev/stdin"):
            with self.subTest(given):
                read_end, write_end = os.pipe()
                os.write(write_end, password.encode() + b"\n")
                os.close(write_end)
                try:
                    made = subprocess.run(
                        ["make", "dist"], cwd=self.clone, capture_output=True, text=True,
                        timeout=SECONDS, pass_fds=(read_end,),
                        stdin=read_end if given == "/dev/stdin" else subprocess.DEVNULL,
                        env=clean_env(SIGN_PFX=pfx, SIGN_PASSWORD_FILE=given.replace(
                            "N", str(read_end))))
                finally:
                    os.close(read_end)
                self.assertEqual((made.returncode, made.stdout, made.stderr),
                                 (0, "release: build/dist, signed by CN=piped\n", notice))

    def test_a_failure_before_the_release_tool_is_shown_on_standard_error(self):
        stand_ins = os.path.join(self.folder.name, "failing-cmake")
        os.makedirs(stand_ins)
        script(stand_ins, "cmake", FAILING_CMAKE % shutil.which("cmake"))
        self.leave_a_previous_release_and_what_a_killed_one_left()
        made = subprocess.run(
            ["make", "dist"], cwd=self.clone, capture_output=True, text=True,
            timeout=SECONDS,
            env=clean_env(PATH=stand_ins + os.pathsep + os.environ["PATH"]))
        self.assertEqual((made.returncode, made.stdout), (2, ""))
        self.assertRegex(made.stderr, r"\AFAILED: pointer-precision-toggle\.exe\nninja: "
                         r"build stopped: "
                         r"subcommand failed\.\nmake: \*\*\* \[Makefile:\d+: dist\] "
                         r"Error 1\n\Z")
        self.assert_only("previous")


# A tool that a signal stops just as it starts a program: the handler runs
# at once after the program has started, inside Popen.
STOPPED_WHILE_STARTING = """
import os, signal, subprocess
import common
common.raise_on((signal.SIGTERM,))


class SignalledWhileStarting(subprocess.Popen):
    def __init__(self, *args, **options):
        super().__init__(*args, **options)
        print(self.pid, flush=True)
        os.kill(os.getpid(), signal.SIGTERM)


Popen, subprocess.Popen = subprocess.Popen, SignalledWhileStarting
try:
    with common.started(["sleep", "60"]):
        pass
except common.Stopped as stopped:
    print(stopped)
    # What the stop's cleanup starts runs.
    subprocess.Popen = Popen
    print(common.run(["echo", "cleaned up"], check=True).stdout, end="")
"""


class StoppedWhileStarting(unittest.TestCase):
    def test_a_tool_stopped_as_it_starts_a_program_ends_the_program(self):
        # The release tools, make run's tools/wine and make verify start
        # every program so: one left running would go on after the stop.
        said = subprocess.run([sys.executable, "-c", STOPPED_WHILE_STARTING],
                              capture_output=True, text=True, timeout=SECONDS,
                              env=clean_env(PYTHONPATH=os.path.join(SOURCE, "tools")))
        pid, line = said.stdout.split("\n", 1)
        try:
            self.assertEqual((line, said.stderr), ("stopped by SIGTERM\ncleaned up\n", ""))
            self.assertFalse(os.path.exists("/proc/%s" % pid), "the program runs on")
        finally:
            if os.path.exists("/proc/%s" % pid):
                os.kill(int(pid), signal.SIGKILL)

    def test_a_program_past_its_time_limit_is_ended(self):
        # As a wineboot that hangs would be.
        with tempfile.TemporaryDirectory() as folder:
            pid_file = os.path.join(folder, "pid")
            started = time.monotonic()
            with self.assertRaises(subprocess.TimeoutExpired):
                common.status_of(["sh", "-c", 'echo $$ >"$0"; exec sleep 60', pid_file],
                                 0.5)
            self.assertLess(time.monotonic() - started, 10)
            with open(pid_file, encoding="ascii") as file:
                pid = file.read().strip()
        self.assertFalse(os.path.exists("/proc/%s" % pid), "the program runs on")


if __name__ == "__main__":
    SOURCE = fixtures.InAClone.source = sys.argv.pop(1)
    unittest.main(verbosity=2)
