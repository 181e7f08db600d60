"""Checks what make does before it builds anything, in a clone of the tree:
make alone lists the targets, make dist refuses uncommitted changes unless
ALLOW_DIRTY is 1 and runs one at a time, and make run, on a stand-in for
Wine, shows each run its own report, and says when it makes the prefix.

    test_make.py SOURCE
"""

import concurrent.futures
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import common
from clean_env import clean_env
import fixtures
from fixtures import git, script, stopped_once, wait_until

# Wine, as tools/wine uses it: wineboot, then the program, which here says
# which run it is, on both streams, and takes a while.
WINE = """#!/bin/sh
[ "$1" = wineboot ] && exit 0
sleep "${HOLD:-0}"
echo "report of $RUN"
echo "errors of $RUN" >&2
"""
DIRTY = ("make dist: the tree has uncommitted changes, which the release would "
         "carry under the commit's version; commit them, or set ALLOW_DIRTY=1\n")


class InAClone(fixtures.InAClone):
    def make(self, *args, **env):
        return subprocess.run(["make", *args], cwd=self.clone,
                              env=clean_env(PYTHONDONTWRITEBYTECODE=None, **env),
                              capture_output=True, text=True, timeout=60)



class BeforeAnyBuild(InAClone):
    def test_make_alone_lists_the_targets_and_builds_nothing(self):
        finished = self.make()
        self.assertEqual(finished.returncode, 0, finished.stderr)
        self.assertEqual(finished.stderr, "")
        targets = [line.split()[1] for line in finished.stdout.splitlines()
                   if line.startswith("make ")]
        self.assertEqual(targets, ["help", "run", "test", "host", "windows", "dist",
                                   "manifests", "release-notes", "verify", "bench"])
        # Each target that the Makefile has is listed.
        makefile = fixtures.read(os.path.join(self.clone, "Makefile")).decode()
        phony = re.search(r"^\.PHONY: (.*)$", makefile, re.M)[1].split()
        self.assertEqual(sorted(phony), sorted(targets))

    def test_what_can_be_told_before_any_install_is_told_in_one_line(self):
        # With no compiler here, an install would say what it lacks first.
        tools = tempfile.mkdtemp(dir=self.folder.name)
        for name in ("bash", "git", "grep", "dirname", "flock", "make"):
            os.symlink(shutil.which(name), os.path.join(tools, name))
        script(tools, "id", "#!/bin/sh\necho 1000\n")
        for target, env, says in (
                ("verify", {}, "verify: usage: make verify RELEASE=FOLDER [COMMIT=SHA], "
                 "where FOLDER holds SHA256SUMS with the zip, the bare exe, or both"),
                ("manifests", {}, "manifests: no REPOSITORY is set, and this clone's "
                 "origin is not on GitHub: set REPOSITORY=owner/name, as GitHub names "
                 "the repository; no release in build/dist: run make dist first"),
                ("manifests", {"REPOSITORY": "a/b"}, "manifests: no release in "
                 "build/dist: run make dist first"),
                ("release-notes", {}, "release-notes: no release in build/dist: run "
                 "make dist first"),
                ("verify", {"RELEASE": "/nonexistent"},
                 "verify: RELEASE=/nonexistent: there is no such folder"),
                ("verify", {"RELEASE": "README.md"}, "verify: RELEASE=README.md is a "
                 "file: give the folder that holds it and SHA256SUMS"),
                ("dist", {"SIGN_PFX": "/nonexistent.pfx"},
                 "make dist: SIGN_PFX names no file: /nonexistent.pfx"),
                # The password file's name is never shown: it may be the password.
                ("dist", {"SIGN_PFX": "README.md", "SIGN_PASSWORD_FILE": "hunter2"},
                 "make dist: SIGN_PASSWORD_FILE names no file")):
            with self.subTest(target, **env):
                finished = self.make(target, PATH=tools, **env)
                self.assertEqual(finished.returncode, 2)
                self.assertEqual(finished.stderr.splitlines()[:1], [says])
                self.assertNotIn("install-deps", finished.stderr)
                self.assertNotIn("hunter2", finished.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.clone, "build")))

    def test_a_clone_that_another_user_owns_is_named_so_for_every_target(self):
        # git then refuses the clone, as it does for root in a folder that a
        # container mounts from its host.
        fix = ("git refuses this clone, since another user owns it; if you trust "
               "it, run: git config --global --add safe.directory %s"
               % os.path.realpath(self.clone))
        for target, name in (("run", "make run"), ("test", "make test"),
                             ("host", "make host"), ("windows", "make windows"),
                             ("bench", "make bench"), ("dist", "make dist"),
                             ("manifests", "manifests"), ("release-notes", "release-notes"),
                             ("verify", "verify")):
            with self.subTest(target):
                finished = self.make(target, GIT_TEST_ASSUME_DIFFERENT_OWNER="1",
                                     RELEASE=self.clone, REPOSITORY="a/b")
                self.assertEqual(finished.returncode, 2)
                self.assertTrue(finished.stderr.startswith("%s: %s" % (name, fix)),
                                finished.stderr)
                self.assertEqual(len(finished.stderr.splitlines()), 2, finished.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.clone, "build")))

    def test_only_allow_dirty_1_lets_uncommitted_changes_through(self):
        readme = os.path.join(self.clone, "README.md")
        with open(readme, "a", encoding="utf-8") as file:
            file.write("\nnot committed\n")
        try:
            for value in (None, "", "0", "no", "yes"):
                with self.subTest(ALLOW_DIRTY=value):
                    finished = self.make("dist", *([] if value is None else
                                                   ["ALLOW_DIRTY=" + value]))
                    self.assertEqual((finished.returncode, finished.stdout),
                                     (2, ""))
                    self.assertRegex(finished.stderr, r"\A%smake: \*\*\* "
                                     r"\[Makefile:\d+: dist\] Error 1\n\Z"
                                     % re.escape(DIRTY))
                    self.assertFalse(os.path.exists(
                        os.path.join(self.clone, "build")))
        finally:
            git(self.clone, "checkout", "--quiet", "README.md")


class SideBySide(InAClone):
    def test_a_second_make_dist_stops_at_once_and_leaves_the_first_ones_work(self):
        work = os.path.join(self.clone, "build", "dist", "the first one's")
        os.makedirs(work)
        with open(os.path.join(self.clone, "build", ".make-dist.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)  # as the first make dist holds it
            finished = self.make("dist")
        self.assertEqual(finished.returncode, 2)
        self.assertRegex(finished.stderr, r"\Amake dist: another make dist is under "
                         r"way in this clone; wait for it to end\nmake: \*\*\* "
                         r"\[Makefile:\d+: dist\] Error 1\n\Z")
        self.assertTrue(os.path.isdir(work), "it removed the first one's work")

    def test_make_runs_side_by_side_show_each_its_own_report(self):
        wine = script(self.folder.name, "wine", WINE)
        prefix = os.path.join(self.folder.name, "prefix")
        # The build is not what this checks: make takes it as done.
        def run(number):
            # Held a while, so that the three at once overlap.
            return self.make("-o", "windows", "run", RUN=str(number), WINE=wine,
                             WINESERVER="true", WINE_PREFIX=prefix,
                             HOLD="0.3" if number < 3 else "0")
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            runs = list(pool.map(run, range(3)))
        making = ("tools/wine: making the Wine prefix %s, once, which takes a few "
                  "seconds\n" % prefix)
        for number, finished in enumerate(runs):
            with self.subTest(run=number):
                self.assertEqual(finished.returncode, 0, finished.stderr)
                self.assertEqual(finished.stdout, "report of %d\n" % number)
                self.assertRegex(finished.stderr, r"\A(%s)?(tools/wine: waiting for "
                                 r"%s, which another run is using\n)?errors of %d\n\Z"
                                 % (re.escape(making), re.escape(prefix), number))
        # A folder is no prefix until Wine has made it whole: an empty one,
        # or one whose making was stopped, even with its registry and
        # kernel32.dll written, is made again, and then is one.
        kernel32 = os.path.join("drive_c", "windows", "system32", "kernel32.dll")
        for left in ((), (".making", "system.reg"), (".making", "system.reg", kernel32)):
            with self.subTest(left=left):
                shutil.rmtree(prefix)
                os.makedirs(prefix)
                for name in left:
                    os.makedirs(os.path.dirname(os.path.join(prefix, name)), exist_ok=True)
                    open(os.path.join(prefix, name), "w").close()
                self.assertIn(making, run(3).stderr)
                self.assertEqual(os.listdir(prefix), [".made"])
                self.assertNotIn("making the Wine prefix", run(4).stderr)
        # A folder of the user's that WINE_PREFIX names by mistake is refused,
        # and kept as it was.
        users = os.path.join(self.folder.name, "my documents")
        os.makedirs(users)
        with open(os.path.join(users, "letter.txt"), "w") as file:
            file.write("keep me\n")
        refused = self.make("-o", "windows", "run", RUN="5", WINE=wine,
                            WINESERVER="true", WINE_PREFIX=users)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("tools/wine: %s is not a whole Wine prefix: remove it, or name "
                      "another in WINE_PREFIX\n" % os.path.realpath(users), refused.stderr)
        self.assertEqual(os.listdir(users), ["letter.txt"])


# Wine whose wineboot never ends, as a slow first start under load does.
SLOW_WINE = """#!/bin/sh
if [ "$1" = wineboot ]; then : >"$BOOTING"; exec sleep 120; fi
: >"$RAN"
"""


class StoppedRun(InAClone):
    def test_a_make_run_stopped_while_wine_starts_never_runs_the_exe(self):
        wine = script(self.folder.name, "slow-wine", SLOW_WINE)
        booting, ran = (os.path.join(self.folder.name, name) for name in ("booting", "ran"))
        prefix = os.path.join(self.folder.name, "slow-prefix")
        for signum, send in fixtures.STOP_SIGNALS:
            with self.subTest(signal=signum.name):
                if os.path.exists(booting):
                    os.remove(booting)
                running = subprocess.Popen(
                    ["make", "-o", "windows", "run"], cwd=self.clone,
                    start_new_session=True, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    env=clean_env(WINE=wine, WINESERVER="true", WINE_PREFIX=prefix,
                                  BOOTING=booting, RAN=ran))
                try:
                    wait_until(lambda: os.path.exists(booting), running, "wineboot")
                    send(running.pid, signum)
                    out, err = running.communicate(timeout=60)
                finally:
                    if running.poll() is None:
                        os.killpg(running.pid, signal.SIGKILL)
                        running.wait()
                self.assertNotEqual(running.returncode, 0)
                self.assertEqual(out, "")
                # tools/wine hears each itself, Ctrl-C's SIGINT as it is.
                said = [line for line in err.splitlines()
                        if not line.startswith(("make: *** ", "tools/wine: making"))]
                self.assertRegex("\n".join(said), r"\Atools/wine: stopped by "
                                 r"%s\nmake run: stopped by %s\Z" % (signum.name, signum.name))
                self.assertFalse(os.path.exists(ran), "the exe ran")
                # Nothing of it holds the prefix: wineboot is gone with it.
                with open(prefix + ".lock", "a") as lock:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        # The prefix that a stopped first start left half made is made again.
        again = self.make("-o", "windows", "run", RUN="again", WINE=script(
            self.folder.name, "wine", WINE), WINESERVER="true", WINE_PREFIX=prefix)
        self.assertEqual((again.returncode, again.stdout), (0, "report of again\n"))
        self.assertTrue(again.stderr.startswith("tools/wine: making the Wine prefix"),
                        again.stderr)


# Wine whose exe has run, and whose server then takes its time to end, as
# Wine's does while its services close; told to end, it does at once.
RAN_WINE = """#!/bin/sh
[ "$1" = wineboot ] && exit 0
echo "the report"
: >"$RAN"
exit "$STATUS"
"""
SLOW_SERVER = """#!/bin/sh
case "$1" in
  -k) [ -e "$RAN" ] && : >"$ENDED" ;;
  -w) [ -e "$RAN" ] || exit 0
      : >"$WAITING"
      until [ -e "$ENDED" ]; do sleep 0.05; done ;;
esac
"""


class StoppedOnceTheExeHadRun(InAClone):
    def test_a_make_run_stopped_as_its_session_ends_says_whether_the_setting_changed(self):
        # Ctrl-C, once the exe has run and the session is ending. tools/wine
        # then exits with the exe's own status, so that a script can tell.
        # make itself is ended by the signal, so its status says nothing.
        for command in (["make", "-o", "windows", "run"],
                        [os.path.join(self.clone, "tools", "wine"), "--show", "program.exe"]):
            for status, line in ((0, "make run: stopped by SIGINT, once the exe had run: "
                                     "the setting did change"),
                                 (1, "make run: stopped by SIGINT")):
                with self.subTest(command=command[0], status=status):
                    ran, ended, waiting = (os.path.join(self.folder.name, name)
                                           for name in ("ran", "ended", "waiting"))
                    for path in (ran, ended, waiting):
                        if os.path.exists(path):
                            os.remove(path)
                    finished, out, err = stopped_once(
                        command, lambda: os.path.exists(waiting), signal.SIGINT,
                        cwd=self.clone, env=clean_env(
                            WINE=script(self.folder.name, "ran-wine", RAN_WINE),
                            WINESERVER=script(self.folder.name, "slow-server", SLOW_SERVER),
                            WINE_PREFIX=os.path.join(self.folder.name, "ran-prefix"),
                            RAN=ran, ENDED=ended, WAITING=waiting, STATUS=str(status)))
                    self.assertEqual(out, "the report\n")
                    shown = [line for line in err.splitlines()
                             if not line.startswith(("make: *** ", "tools/wine: "))]
                    self.assertEqual(shown, [line], err)
                    if command[0] != "make":
                        self.assertEqual(finished, status)


# Wine that runs every program at once, and names itself.
BENCH_WINE = """#!/bin/sh
[ "$1" = --version ] && echo "wine-stand-in"
exit 0
"""


class Bench(InAClone):
    def test_make_bench_times_the_three_programs_under_wine(self):
        # The build is not what this checks: make takes it as done, and the
        # programs are stand-ins of a few bytes each.
        built = os.path.join(self.clone, "build", "windows")
        for name, size in (("pointer-precision-toggle.exe", 300), ("empty-program.exe", 100),
                           ("bench/floor-program.exe", 200)):
            os.makedirs(os.path.dirname(os.path.join(built, name)), exist_ok=True)
            with open(os.path.join(built, name), "wb") as file:
                file.write(b"MZ" + bytes(size - 2))
        stand_ins = os.path.join(self.folder.name, "bench-bin")
        os.makedirs(stand_ins)
        script(stand_ins, "x86_64-w64-mingw32-objdump",
               "#!/bin/sh\necho '\tDLL Name: KERNEL32.dll'\n")
        finished = self.make("-o", "windows", "bench", WINE=script(
            self.folder.name, "bench-wine", BENCH_WINE), WINESERVER="true",
            WINE_PREFIX=os.path.join(self.folder.name, "bench-prefix"),
            PATH=stand_ins + os.pathsep + os.environ["PATH"], PYTHONPATH=None)
        self.assertEqual(finished.returncode, 0, finished.stderr)
        lines = finished.stdout.splitlines()
        self.assertEqual([line.split()[:3] for line in lines[1:4]],
                         [["pointer-precision-toggle", "300", "3.00"],
                          ["empty", "100", "1.00"], ["floor", "200", "2.00"]])
        self.assertEqual(lines[1].split()[-1], "KERNEL32.dll")
        self.assertEqual(lines[4], "median of 40 runs each under wine-stand-in")


# Wine whose program writes GBK, as the exe does: 系统 on standard output,
# then 错误 on standard error.
GBK_WINE = r"""#!/bin/sh
[ "$1" = wineboot ] && exit 0
printf '\317\265\315\263\n'
printf '\264\355\316\363\n' >&2
"""


class ShownAsATerminalReadsIt(unittest.TestCase):
    source = None

    def test_a_terminal_gets_utf_8_in_order_and_a_pipe_the_bytes(self):
        with tempfile.TemporaryDirectory(prefix="toggle-show-") as folder:
            env = clean_env(WINE=script(folder, "wine", GBK_WINE), WINESERVER="true",
                            WINE_PREFIX=os.path.join(folder, "prefix"))
            argv = [os.path.join(self.source, "tools", "wine"), "--show", "program.exe"]
            piped = subprocess.run(argv, env=env, capture_output=True, timeout=60)
            self.assertEqual((piped.returncode, piped.stdout, piped.stderr[-5:]),
                             (0, b"\xcf\xb5\xcd\xb3\n", b"\xb4\xed\xce\xf3\n"))
            # Both streams on one terminal, as a person sees them.
            terminal, seen_by = pty.openpty()
            with subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                  stdout=seen_by, stderr=seen_by) as shown:
                os.close(seen_by)
                screen = b""
                while True:
                    try:
                        piece = os.read(terminal, 4096)
                    except OSError:  # the terminal's last writer has gone
                        break
                    if not piece:
                        break
                    screen += piece
            os.close(terminal)
            self.assertEqual(shown.returncode, 0)
            self.assertTrue(screen.decode("utf-8").endswith("系统\r\n错误\r\n"), screen)


class RepositoryFromOrigin(InAClone):
    def test_the_repository_is_origins_where_that_is_on_github(self):
        for url, found in (
                ("https://github.com/example-org/pointer-precision-toggle.git",
                 ("example-org", "pointer-precision-toggle")),
                ("https://github.com/example-org/toggle", ("example-org", "toggle")),
                ("https://github.com/example-org/toggle/", ("example-org", "toggle")),
                ("https://someone@github.com/example-org/toggle.git",
                 ("example-org", "toggle")),
                ("http://github.com/example-org/toggle.git", ("example-org", "toggle")),
                ("git@github.com:example-org/toggle.git", ("example-org", "toggle")),
                ("git@github.com:example-org/toggle", ("example-org", "toggle")),
                ("ssh://git@github.com/example-org/toggle.git", ("example-org", "toggle")),
                ("ssh://git@github.com:22/example-org/toggle", ("example-org", "toggle")),
                ("git://github.com/example-org/my.toggle.git", ("example-org", "my.toggle")),
                ("https://gitlab.com/example-org/toggle.git", None),
                ("https://github.com.example.net/example-org/toggle.git", None),
                ("https://notgithub.com/example-org/toggle.git", None),
                ("https://github.com/example-org", None),
                ("https://github.com/example-org/toggle/tree/main", None),
                ("/srv/git/toggle.git", None),
                (None, None)):
            with self.subTest(url):
                self.without_origin()
                if url:
                    git(self.clone, "remote", "add", "origin", url)
                if found:
                    self.assertEqual(common.repository({}, self.clone), found)
                else:
                    with self.assertRaisesRegex(
                            common.Failure, r"^no REPOSITORY is set, and this clone's "
                            r"origin is not on GitHub: set REPOSITORY=owner/name, "):
                        common.repository({}, self.clone)
                # What is set comes first, whatever origin says, and what the
                # user sets before what GitHub does.
                for given in ({"REPOSITORY": "a/b"}, {"GITHUB_REPOSITORY": "a/b"},
                              {"REPOSITORY": "a/b", "GITHUB_REPOSITORY": "c/d"}):
                    self.assertEqual(common.repository(given, self.clone),
                                     ("a", "b"))

    def without_origin(self):
        if "origin" in git(self.clone, "remote").split():
            git(self.clone, "remote", "remove", "origin")

    def test_make_manifests_says_what_to_set_in_one_line(self):
        self.without_origin()
        # What a user's shell or a GitHub job exports reaches no test's make.
        for stray in ({}, {"REPOSITORY": "someone/else", "GITHUB_REPOSITORY": "owner/name",
                           "GITHUB_ACTIONS": "true", "CI": "true", "RUNNER_OS": "Linux"}):
            with self.subTest(stray=stray), mock.patch.dict(os.environ, stray):
                finished = self.make("manifests")
                self.assertEqual(finished.returncode, 2)
                self.assertRegex(finished.stderr, r"\Amanifests: no REPOSITORY is set, "
                                 r"and this clone's origin is not on GitHub: set "
                                 r"REPOSITORY=owner/name, as GitHub names the "
                                 r"repository; no release in build/dist: run make "
                                 r"dist first\nmake: \*\*\* \[Makefile:\d+: "
                                 r"manifests\] Error 1\n\Z")


# apt-get, npm and id as install-deps meets them: each says a great deal, and
# fails where the test says so.
APT_GET = """#!/bin/sh
echo "apt-get $*: Reading package lists..."
if [ "$1" = install ] && [ -n "${APT_FAILS:-}" ]; then
  echo "E: Unable to locate package $APT_FAILS"
  exit 100
fi
"""
NPM = """#!/bin/sh
echo "npm $*: added 1 package"
if [ -n "${NPM_FAILS:-}" ]; then
  echo "npm ERR! code ECONNREFUSED"
  exit 1
fi
"""


class InstallDeps(unittest.TestCase):
    """tools/install-deps on a machine that lacks what a step needs, with
    stand-ins for the package managers."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="toggle-deps-")
        self.addCleanup(folder.cleanup)
        self.root = folder.name
        for name in ("tools/install-deps", "tools/python-packages", "tools/quietly",
                     "tools/wine-paths", "tests/lint/package-lock.json"):
            os.makedirs(os.path.dirname(os.path.join(self.root, name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE, name), os.path.join(self.root, name))
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        for name in ("bash", "cat", "dirname", "flock", "mktemp", "rm", "setsid"):
            os.symlink(shutil.which(name), os.path.join(self.bin, name))
        for name, text in (("apt-get", APT_GET), ("npm", NPM), ("id", "#!/bin/sh\necho 0\n"),
                           ("node", "#!/bin/sh\n"), ("shellcheck", "#!/bin/sh\n")):
            script(self.bin, name, text)

    def install(self, *steps, **env):
        return subprocess.run([os.path.join(self.root, "tools", "install-deps"), *steps],
                              env=clean_env(PATH=self.bin, **env), capture_output=True,
                              text=True, timeout=60)

    def test_a_step_says_what_it_installs_in_a_line_and_all_that_failed(self):
        apt = ("install-deps: installing cmake ninja-build with apt-get; the first time "
               "takes a few minutes\n")
        npm = ("install-deps: installing the lint's packages with npm ci, as "
               "tests/lint/package-lock.json pins them\n")
        for steps, fails, status, says in (
                (["cmake"], {}, 0, apt),
                (["cmake", "cmake"], {}, 0, apt),
                (["lint"], {}, 0, npm),
                (["cmake"], {"APT_FAILS": "cmake"}, 100, apt +
                 "apt-get install -y -qq cmake ninja-build: Reading package lists...\n"
                 "E: Unable to locate package cmake\n"),
                (["lint"], {"NPM_FAILS": "1"}, 1, npm +
                 "npm ci --no-audit --no-fund: added 1 package\n"
                 "npm ERR! code ECONNREFUSED\n")):
            with self.subTest(steps=steps, fails=fails):
                finished = self.install(*steps, **fails)
                self.assertEqual((finished.returncode, finished.stdout, finished.stderr),
                                 (status, "", says))

    def test_an_install_beside_another_says_that_it_waits_for_it(self):
        with open(os.path.join(self.root, "tools", "install-deps")) as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)  # as another install holds it
            waiting = subprocess.Popen(
                [os.path.join(self.root, "tools", "install-deps"), "cmake"],
                env=clean_env(PATH=self.bin), stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True)
            try:
                # It must say so at once, not once the lock is free.
                if select.select([waiting.stderr], [], [], 30)[0]:
                    said = waiting.stderr.readline()
                else:
                    said = "nothing within 30 s"
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)
            out, err = waiting.communicate(timeout=60)
        self.assertEqual(said, "install-deps: waiting for another install to finish\n")
        self.assertEqual((waiting.returncode, out), (0, ""))
        self.assertTrue(err.startswith("install-deps: installing cmake ninja-build"), err)

    def test_nothing_is_said_where_all_is_there_and_all_that_is_not_at_once(self):
        for name in ("cmake", "ninja"):
            script(self.bin, name, "#!/bin/sh\n")
        os.makedirs(os.path.join(self.root, "tests", "lint", "node_modules"))
        with open(os.path.join(self.root, "tests", "lint", "node_modules",
                               ".package-lock.json"), "w") as file:
            file.write("{}\n")
        there = self.install("cmake", "lint")
        self.assertEqual((there.returncode, there.stdout, there.stderr), (0, "", ""))
        # As a user, each package named once, in one line.
        script(self.bin, "id", "#!/bin/sh\necho 1000\n")
        missing = self.install("wine", "host", "mingw")
        self.assertEqual((missing.returncode, missing.stderr.count("\n")), (1, 1))
        self.assertRegex(missing.stderr, r"^install-deps: missing (\S+ )*xvfb tmux g\+\+ ")


if __name__ == "__main__":
    SOURCE = fixtures.InAClone.source = ShownAsATerminalReadsIt.source = sys.argv.pop(1)
    unittest.main()
