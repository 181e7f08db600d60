"""What a person sees: the report and the error lines on Wine's console, in a
terminal, after chcp 936."""

import os
import shlex
import subprocess
import tempfile
import time
import unittest

import cases
import process
from wine_session import WINE, windows_path


def on_console(exe, env):
    """Runs exe from cmd after chcp 936, in a terminal that tmux draws.

    Returns the lines that the terminal shows, scrolled-off ones included,
    without trailing spaces, and the exit status."""
    with tempfile.TemporaryDirectory(prefix="toggle-tmux-") as folder:
        conf = os.path.join(folder, "tmux.conf")
        with open(conf, "w", encoding="ascii") as file:
            file.write("set -g remain-on-exit on\n"
                       "set -g default-shell /bin/sh\n")
        tmux = ["tmux", "-S", os.path.join(folder, "socket"), "-f", conf]
        status_file = os.path.join(folder, "status")

        def ask(*args):
            return subprocess.run(tmux + list(args), check=True, text=True,
                                  capture_output=True,
                                  timeout=process.TIMEOUT_SECONDS).stdout

        # Wine quotes an argument that has spaces, as cmd expects. The shell
        # keeps the status: on a loaded machine tmux can mark the pane dead
        # and never show how its process ended.
        command = "%s; echo $? >%s" % (
            shlex.join([WINE, "cmd", "/c", "chcp", "936", ">nul", "&",
                        windows_path(exe)]),
            shlex.quote(status_file))
        # The server, and so the command, takes the environment of its start.
        subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "24",
                               command], env=dict(env, LANG="C.UTF-8"),
                       check=True, timeout=process.TIMEOUT_SECONDS)
        try:
            deadline = time.monotonic() + process.TIMEOUT_SECONDS
            # Dead means tmux has read the last of the output.
            while (ask("display", "-p", "#{pane_dead}").strip() != "1"
                   or not os.path.exists(status_file)):
                if time.monotonic() > deadline:
                    raise AssertionError("still running after %d s"
                                         % process.TIMEOUT_SECONDS)
                time.sleep(0.1)
            screen = ask("capture-pane", "-p", "-S", "-")
            with open(status_file, encoding="ascii") as file:
                status = int(file.read())
        finally:
            subprocess.run(tmux + ["kill-server"], check=False,
                           capture_output=True, timeout=process.TIMEOUT_SECONDS)

    lines = [line.rstrip() for line in screen.splitlines()
             if not line.startswith("Pane is dead")]
    while lines and not lines[-1]:
        lines.pop()
    return lines, status


class ConsoleShowsChinese(unittest.TestCase):
    backend = None

    def test_report_and_error_lines_after_chcp_936(self):
        for case in cases.EVERY_LINE:
            with self.subTest(case.name):
                self.backend.set_record(case.record)
                exe, env = self.backend.program(case.fault)
                lines, status = on_console(exe, env)
                expected = (case.stdout + case.stderr).decode("gbk")
                self.assertEqual(lines, expected.splitlines())
                self.assertEqual(status, case.status)
