"""Checks a make dist that is stopped, row by row of a table: a signal, how
it is sent, and the step of make dist that it is sent in. Whatever step is
running when the signal arrives, make dist must end every process that it
started, leave the previous release as it was and no temporary files, let
its lock go, and say in its last line that it was stopped.

    test_stops.py SOURCE
"""

import fcntl
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

from clean_env import clean_env
import fixtures

# Each process that a make dist of this test starts inherits this.
OURS = "TOGGLE_STOP_TEST=%d" % os.getpid()
SECONDS = 120
# The steps of make dist in their order, each told by a process's
# arguments. The signer asks a time-stamp server that never answers, so a
# make dist always reaches the last step and stays there.
STEPS = (
    ("the configure", lambda argv: os.path.basename(argv[0]) == "cmake"
     and argv[1:2] == ["--preset"]),
    ("the compile", lambda argv: os.path.basename(argv[0]).endswith("g++-posix")),
    ("the resources' compile", lambda argv: os.path.basename(argv[0]).endswith("windres")),
    ("the packing", lambda argv: argv[1:2] and argv[1].endswith("tools/release.py")),
    ("the signing", lambda argv: os.path.basename(argv[0]) == "osslsigncode"),
)
STEP_NAMES = [name for name, _ in STEPS]
SENT = {"to make": os.kill, "to its group": os.killpg}
# Ctrl-C and a closed terminal reach make's whole group; kill reaches make.
ROWS = (
    (signal.SIGTERM, "to make", "the configure"),
    (signal.SIGINT, "to its group", "the compile"),
    (signal.SIGHUP, "to its group", "the resources' compile"),
    (signal.SIGTERM, "to make", "the packing"),
    (signal.SIGINT, "to its group", "the signing"),
    (signal.SIGTERM, "to make", "the signing"),
)


def ours():
    return fixtures.processes(OURS.encode())


def running_step(first):
    """(name, TMPDIR) of a running process of the step named first or of a
    later one, or None. A step that was too quick to be seen has a later
    step running in its place: the stop must hold whichever runs."""
    later = STEPS[STEP_NAMES.index(first):]
    for pid, argv in ours():
        for name, under_way in later:
            if argv and under_way(argv):
                try:
                    return name, tmpdir_of(pid)
                except OSError:
                    break  # it has ended since
    return None


def tmpdir_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as file:
        entries = file.read().split(b"\0")
    return next((entry[len(b"TMPDIR="):].decode() for entry in entries
                 if entry.startswith(b"TMPDIR=")), None)


class StoppedMakeDist(fixtures.InAClone):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        password = "stop test"
        cls.password_file = os.path.join(cls.folder.name, "password")
        with open(cls.password_file, "w", encoding="utf-8") as file:
            file.write(password + "\n")
        now = time.time()
        cls.pfx = fixtures.make_pfx(cls.folder.name, "stop-test", password,
                                    now - fixtures.DAY, now + fixtures.DAY)

    def make_dist_stopped(self, signum, send, step, server):
        """Runs make dist from an empty build folder but for a previous
        release, and sends signum as send does once step, or a later one,
        runs. Returns how make dist ended, and the step seen with the
        TMPDIR that it was given."""
        build = os.path.join(self.clone, "build")
        subprocess.run(["rm", "-rf", build], check=True)
        os.makedirs(os.path.join(build, "dist"))
        with open(os.path.join(build, "dist", "previous"), "w") as file:
            file.write("the previous release\n")
        self.temporary = os.path.join(self.folder.name, "tmp")
        subprocess.run(["rm", "-rf", self.temporary], check=True)
        os.makedirs(self.temporary)
        env = clean_env(**dict([OURS.split("=")]), TMPDIR=self.temporary,
                        SIGN_PFX=self.pfx, SIGN_PASSWORD_FILE=self.password_file,
                        SIGN_TIMESTAMP_URL="http://127.0.0.1:%d/" % server.getsockname()[1])
        making = subprocess.Popen(["make", "dist"], cwd=self.clone, start_new_session=True,
                                  env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            found = {}

            def under_way():
                found["step"] = running_step(step)
                return found["step"]
            fixtures.wait_until(under_way, making, step, SECONDS)
            seen, tmpdir = found["step"]
            SENT[send](making.pid, signum)
            out, err = making.communicate(timeout=SECONDS)
        finally:
            if making.poll() is None:
                os.killpg(making.pid, signal.SIGKILL)
                making.communicate()
        return making.returncode, out, err, seen, tmpdir

    def test_a_stopped_make_dist_ends_everything_and_keeps_the_previous_release(self):
        build = os.path.join(self.clone, "build")
        # A time-stamp server that takes the connection and never answers.
        with socket.create_server(("127.0.0.1", 0)) as server:
            for signum, send, step in ROWS:
                with self.subTest(signal=signum.name, sent=send, step=step):
                    status, out, err, seen, tmpdir = self.make_dist_stopped(
                        signum, send, step, server)
                    # Every process of it has ended by the time make has.
                    self.assertEqual(ours(), [], "left running")
                    self.assertNotEqual(status, 0)
                    self.assertEqual(out, "")
                    lines = [line for line in err.splitlines()
                             if not line.startswith("make: *** ")]
                    self.assertEqual(lines, ["make dist: stopped by %s; no release "
                                             "was made" % signum.name])
                    self.assertEqual(os.listdir(os.path.join(build, "dist")), ["previous"])
                    self.assertEqual([name for name in os.listdir(build)
                                      if name.startswith(".")],
                                     [".make-dist.lock"], "left behind")
                    # A step's temporary files land in the build folder.
                    self.assertEqual(tmpdir, os.path.join(build, ".make-dist.tmp"), seen)
                    self.assertEqual(os.listdir(self.temporary), [], "left behind")
                    with open(os.path.join(build, ".make-dist.lock"), "a") as lock:
                        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        # The next make dist works.
        made = subprocess.run(["make", "dist"], cwd=self.clone, capture_output=True,
                              text=True, timeout=SECONDS, env=clean_env())
        self.assertEqual((made.returncode, made.stdout, made.stderr),
                         (0, "release: build/dist, unsigned\n", ""))
        self.assertNotIn("previous", os.listdir(os.path.join(build, "dist")))


if __name__ == "__main__":
    fixtures.InAClone.source = sys.argv.pop(1)
    unittest.main(verbosity=2)
