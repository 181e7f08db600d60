"""What a person sees of a run on Wine's console: the screen of a terminal
that tmux draws, after chcp 936."""

import os
import shlex
import subprocess
import tempfile
import time

import process
import wine_runs
from wine_runs import windows_path
from wine_session import WINE

END_OF_RUN = "-- end of the run --"


def run_in_terminal(exe, env):
    """Runs exe from cmd after chcp 936, in a terminal that tmux draws.

    Returns the exit status, and the lines that the terminal shows,
    scrolled-off ones included, without trailing spaces."""
    shown = wine_runs.until_started(lambda: run_once_in_terminal(exe, env))
    return shown.status, shown.stdout.decode("utf-8").splitlines()


def run_once_in_terminal(exe, env):
    """How the run ended, with the screen's lines as its stdout."""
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
        # and never show how its process ended. It then writes END_OF_RUN
        # to the same terminal, after all that the run wrote.
        command = "%s; echo $? >%s; echo %s" % (
            shlex.join([WINE, "cmd", "/c", "chcp", "936", ">nul", "&",
                        windows_path(exe)]),
            shlex.quote(status_file), END_OF_RUN)
        # The server, and so the command, takes the environment of its start;
        # tmux draws UTF-8 only in a UTF-8 locale, whatever the caller's is.
        subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "24",
                               command], env=dict(env, LC_ALL="C.UTF-8"),
                       check=True, timeout=process.TIMEOUT_SECONDS)
        try:
            deadline = time.monotonic() + process.TIMEOUT_SECONDS
            # A dead pane need not have shown the last of the output yet;
            # END_OF_RUN on the screen means it has.
            while True:
                dead = ask("display", "-p", "#{pane_dead}").strip() == "1"
                screen = ask("capture-pane", "-p", "-S", "-")
                if (dead and END_OF_RUN in screen.splitlines()
                        and os.path.exists(status_file)):
                    break
                if time.monotonic() > deadline:
                    raise AssertionError("still running after %d s"
                                         % process.TIMEOUT_SECONDS)
                time.sleep(0.1)
            with open(status_file, encoding="ascii") as file:
                status = int(file.read())
        finally:
            subprocess.run(tmux + ["kill-server"], check=False,
                           capture_output=True, timeout=process.TIMEOUT_SECONDS)

    lines = [line.rstrip() for line in screen.splitlines()
             if line != END_OF_RUN and not line.startswith("Pane is dead")]
    while lines and not lines[-1]:
        lines.pop()
    return process.Finished("".join(line + "\n" for line in lines).encode("utf-8"),
                            b"", status)
