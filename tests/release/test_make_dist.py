"""Checks make dist as it builds, in a clone: a failure that is not the
release tool's is shown whole, on standard error; and a make dist stopped by
SIGTERM to make, or by SIGINT or SIGHUP to its process group, as Ctrl-C and
a closed terminal send them, in the configure, the compile or the packing,
ends all that it started, leaves no release and no part of one, lets the
lock go, and says so last; and a tool stopped just as it starts a program
ends that program too.

    test_make_dist.py SOURCE
"""

import fcntl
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

# Each process that a make dist of this test starts inherits this.
OURS = "TOGGLE_STOP_TEST=%d" % os.getpid()
SECONDS = 120
TRIES = 5
# A program that stops itself, before it runs the one that it stands in for,
# so that a step of a few milliseconds is held from its start: make dist
# meets it as a compiler launcher, or first on PATH.
HOLDS = """#!/bin/sh
kill -STOP $$
exec %s "$@"
"""
# What shows that a step is under way, by the process's own arguments; what
# it makes at its end, which a step that was ended has not made; and what
# holds it from its start, where it may be too short to catch in flight.
STEPS = {
    "the configure": (lambda argv: os.path.basename(argv[0]) == "cmake"
                      and argv[1:2] == ["--preset"], "build/windows/build.ninja", None),
    "the compile": (lambda argv: any(arg.endswith("holds-the-compiler") for arg in argv[:2]),
                    "build/windows/pointer-precision-toggle.exe", "compiler launcher"),
    # windres works in a folder of TMPDIR's, which a stop must not leave.
    "the resources' compile": (lambda argv: any(arg.endswith("mingw32-windres")
                                                for arg in argv[:2]),
                               "build/windows/pointer-precision-toggle.exe", "windres"),
    "the packing": (lambda argv: any(arg.endswith("tools/release.py")
                                     for arg in argv[1:2]), "build/dist", None),
}


def ours():
    """The argument lists of the live processes that a make dist of this
    test started."""
    return [argv for _, argv in fixtures.processes(OURS.encode())]


def told_to_end(pid):
    """Whether pid has gone, or has a SIGTERM pending, as end-group sends it."""
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as file:
            pending = [int(line.split()[1], 16) for line in file
                       if line.startswith(("SigPnd:", "ShdPnd:"))]
    except OSError:
        return True
    return any(mask & (1 << (signal.SIGTERM - 1)) for mask in pending)


def held(under_way):
    """A process of the step that under_way tells, stopped with SIGSTOP, so
    that it cannot end before make is signalled; or None where none is."""
    for pid, argv in fixtures.processes(OURS.encode()):
        if argv and under_way(argv):
            try:
                os.kill(pid, signal.SIGSTOP)  # one that holds itself is stopped already
            except ProcessLookupError:
                continue
            # One that had ended already is no step under way.
            while fixtures.state(pid) not in (b"T", b"Z", None):
                time.sleep(0.001)
            if fixtures.state(pid) == b"T":
                return pid
    return None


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
    def stop_while(self, step, signum, send):
        """Sends signum while step runs, held with SIGSTOP from the moment it
        is seen until make has been sent the signal, however slow the
        machine. A step of a fraction of a second can end between two looks
        on a loaded machine: then the whole make dist is made again, up to
        TRIES times."""
        under_way, _, holder = STEPS[step]
        env = clean_env(**dict([OURS.split("=")]))
        if holder == "compiler launcher":
            env["CMAKE_CXX_COMPILER_LAUNCHER"] = script(
                self.folder.name, "holds-the-compiler", HOLDS % "")
        elif holder == "windres":
            stand_ins = os.path.join(self.folder.name, "holding-windres")
            os.makedirs(stand_ins, exist_ok=True)
            script(stand_ins, "x86_64-w64-mingw32-windres",
                   HOLDS % shutil.which("x86_64-w64-mingw32-windres"))
            env["PATH"] = stand_ins + os.pathsep + env["PATH"]
        for _ in range(TRIES):
            subprocess.run(["rm", "-rf", os.path.join(self.clone, "build")], check=True)
            self.temporary = tempfile.mkdtemp(dir=self.folder.name)
            making = subprocess.Popen(
                ["make", "dist"], cwd=self.clone, start_new_session=True,
                env=dict(env, TMPDIR=self.temporary), stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                deadline = time.monotonic() + SECONDS
                while making.poll() is None and time.monotonic() < deadline:
                    step_pid = held(under_way)
                    if step_pid:
                        send(making.pid, signum)
                        # Held until make dist has ended its group, however
                        # slowly it hears the signal.
                        ending = time.monotonic() + SECONDS
                        while not told_to_end(step_pid) and time.monotonic() < ending:
                            time.sleep(0.01)
                        try:
                            os.kill(step_pid, signal.SIGCONT)
                        except ProcessLookupError:
                            pass  # ended with its stopped group, as the kernel ends it
                        out, err = making.communicate(timeout=SECONDS)
                        return making.returncode, out, err
                    time.sleep(0.002)
                making.communicate(timeout=SECONDS)
            finally:
                if making.poll() is None:
                    os.killpg(making.pid, signal.SIGKILL)
                    making.communicate()
        raise AssertionError("%s was not seen running in %d tries" % (step, TRIES))

    def leave_an_old_release_and_what_a_killed_one_left(self):
        build = os.path.join(self.clone, "build")
        for folder in ("dist", ".dist-left-by-a-kill"):
            os.makedirs(os.path.join(build, folder), exist_ok=True)
            with open(os.path.join(build, folder, "old"), "w") as file:
                file.write("an older release\n")

    def assert_nothing_old_is_left(self):
        build = os.path.join(self.clone, "build")
        self.assertFalse(os.path.exists(os.path.join(build, "dist", "old")))
        self.assertEqual([name for name in os.listdir(build)
                          if name.startswith(".dist-")], [])

    def test_a_release_says_last_where_it_is_from_the_clone(self):
        self.leave_an_old_release_and_what_a_killed_one_left()
        made = subprocess.run(["make", "dist"], cwd=self.clone, capture_output=True,
                              text=True, timeout=SECONDS, env=clean_env())
        self.assertEqual((made.returncode, made.stdout, made.stderr),
                         (0, "release: build/dist, unsigned\n", ""))
        self.assert_nothing_old_is_left()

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
        # A release tool that has made its release, and ends well on SIGTERM.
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
        self.assertFalse(os.path.exists(os.path.join(self.clone, "build", "dist")),
                         "a release is left")

    def test_a_failure_before_the_release_tool_is_shown_on_standard_error(self):
        stand_ins = os.path.join(self.folder.name, "failing-cmake")
        os.makedirs(stand_ins)
        script(stand_ins, "cmake", FAILING_CMAKE % shutil.which("cmake"))
        self.leave_an_old_release_and_what_a_killed_one_left()
        made = subprocess.run(
            ["make", "dist"], cwd=self.clone, capture_output=True, text=True,
            timeout=SECONDS,
            env=clean_env(PATH=stand_ins + os.pathsep + os.environ["PATH"]))
        self.assertEqual((made.returncode, made.stdout), (2, ""))
        self.assertRegex(made.stderr, r"\AFAILED: pointer-precision-toggle\.exe\nninja: "
                         r"build stopped: "
                         r"subcommand failed\.\nmake: \*\*\* \[Makefile:\d+: dist\] "
                         r"Error 1\n\Z")
        self.assertFalse(os.path.exists(os.path.join(self.clone, "build", "dist")))
        self.assert_nothing_old_is_left()

    def test_a_stopped_make_dist_leaves_nothing_behind(self):
        build = os.path.join(self.clone, "build")
        for step in STEPS:
            for signum, send in fixtures.STOP_SIGNALS:
                with self.subTest(step=step, signal=signum.name):
                    status, out, err = self.stop_while(step, signum, send)
                    self.assertNotEqual(status, 0)
                    self.assertEqual(out, "")
                    lines = [line for line in err.splitlines()
                             if not line.startswith("make: *** ")]
                    self.assertEqual(lines, ["make dist: stopped by %s; no release "
                                             "was made" % signum.name])
                    self.assertEqual([name for name in os.listdir(build)
                                      if name == "dist" or name.startswith(".dist-")], [])
                    self.assertFalse(os.path.exists(os.path.join(self.clone,
                                                                 STEPS[step][1])),
                                     "%s ran to its end" % step)
                    deadline = time.monotonic() + 10
                    while ours() and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(ours(), [], "left running")
                    self.assertEqual(os.listdir(self.temporary), [], "left behind")
                    self.assertFalse(os.path.exists(os.path.join(build, ".make-dist.tmp")),
                                     "the steps' temporaries are left")
                    with open(os.path.join(build, ".make-dist.lock"), "a") as lock:
                        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)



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
