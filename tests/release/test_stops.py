"""Checks the small tools through which make's steps are stopped: end-group
gives a group time to clean up before it kills what is left, quietly ends
with the group that it runs in, on each signal that stops a make, leaving
nothing, and the windres wrapper removes its folder when a build is ended.

    test_stops.py SOURCE_DIR
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from clean_env import clean_env
import fixtures
from fixtures import script, wait_until

SECONDS = 60
# A command that says it has started, by the file that $0 names, then
# waits; on SIGTERM it takes a second to clean up, and says it did.
CLEANS_UP_SLOWLY = ('trap \'sleep 1; echo cleaned >"$0.cleaned"; exit 0\' TERM\n'
                    'echo $$ >"$0"\n'
                    'while :; do sleep 0.05; done\n')


def running(pid):
    return fixtures.state(pid) not in (b"Z", None)


def tool(name):
    return os.path.join(SOURCE, *name.split("/"))


class Stops(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="toggle-stops-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.started = os.path.join(self.folder, "started")

    def pid_once_started(self, process):
        wait_until(lambda: os.path.exists(self.started)
                   and open(self.started).read().strip(), process, "its start")
        with open(self.started, encoding="ascii") as file:
            return int(file.read())

    def test_end_group_lets_a_group_clean_up_before_it_kills(self):
        group = subprocess.Popen(["sh", "-c", CLEANS_UP_SLOWLY, self.started],
                                 start_new_session=True)
        try:
            self.pid_once_started(group)
            ended = subprocess.run([tool("tools/end-group"), str(group.pid)],
                                   timeout=SECONDS)
            self.assertEqual(ended.returncode, 0)
            self.assertFalse(running(group.pid), "still running")
        finally:
            if group.poll() is None:
                os.killpg(group.pid, signal.SIGKILL)
            group.wait()
        self.assertTrue(os.path.exists(self.started + ".cleaned"), "killed first")

    def test_quietly_ends_with_its_group_and_leaves_nothing(self):
        # As make, or tools/dist, ends the group that it runs in.
        temporary = os.path.join(self.folder, "tmp")
        os.makedirs(temporary)
        for signum, status in ((signal.SIGTERM, 143), (signal.SIGINT, 130),
                               (signal.SIGHUP, 129)):
            with self.subTest(signum.name):
                if os.path.exists(self.started):
                    os.remove(self.started)
                quietly = subprocess.Popen(
                    [tool("tools/quietly"), "sh", "-c", 'echo $$ >"$0"; exec sleep 60',
                     self.started], env=clean_env(TMPDIR=temporary),
                    start_new_session=True, stderr=subprocess.PIPE)
                command = self.pid_once_started(quietly)
                os.killpg(quietly.pid, signum)
                _, said = quietly.communicate(timeout=SECONDS)
                alive = running(command)
                if alive:
                    os.kill(command, signal.SIGKILL)
                self.assertEqual((quietly.returncode, alive, said, os.listdir(temporary)),
                                 (status, False, b"", []))

    def test_the_windres_wrapper_leaves_no_folder_when_the_build_is_ended(self):
        stand_ins = os.path.join(self.folder, "bin")
        os.makedirs(stand_ins)
        script(stand_ins, "x86_64-w64-mingw32-windres",
               '#!/bin/sh\necho $$ >"%s"\nexec sleep 60\n' % self.started)
        build = os.path.join(self.folder, "build")
        os.makedirs(build)
        wrapper = subprocess.Popen(
            [tool("cmake/tidy-windres"), "resources.rc"], cwd=build, start_new_session=True,
            env=clean_env(PATH=stand_ins + os.pathsep + os.environ["PATH"]))
        try:
            self.pid_once_started(wrapper)
            os.killpg(wrapper.pid, signal.SIGTERM)  # as a stopped build's group is
            wrapper.wait(SECONDS)
        finally:
            if wrapper.poll() is None:
                os.killpg(wrapper.pid, signal.SIGKILL)
                wrapper.wait()
        self.assertEqual(wrapper.returncode, 143)
        self.assertEqual(os.listdir(build), [], "left behind")


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main(verbosity=2)
