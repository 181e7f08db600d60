"""Runs one process with the standard handles a case asks for."""

import contextlib
import dataclasses
import os
import subprocess
import tempfile
from typing import Optional

import cases

# A run takes well under a second; a Wine start on a loaded machine with two
# cores has taken over 30.
TIMEOUT_SECONDS = 120


@dataclasses.dataclass
class Finished:
    stdout: bytes
    stderr: bytes
    status: int
    calls: Optional[list] = None  # as the stand-in logged them, where it ran
    record: Optional[tuple] = None  # the mouse record that the run left


def run(argv, env, stdin=cases.NO_INPUT, stdout_to=cases.CAPTURED):
    """Runs argv to its end; raises subprocess.TimeoutExpired once the
    timeout has passed."""
    with contextlib.ExitStack() as handles:
        def opened(fd):
            handles.callback(os.close, fd)
            return fd

        data = None
        if stdin == cases.NO_INPUT:
            stdin_handle = subprocess.DEVNULL
        elif stdin == cases.OPEN_PIPE:
            stdin_handle, _ = map(opened, os.pipe())  # the writer stays open
        else:
            stdin_handle, data = None, stdin  # run() pipes it in

        stderr_handle = subprocess.PIPE
        if stdout_to == cases.CAPTURED:
            stdout_handle = subprocess.PIPE
        elif stdout_to == cases.ONE_PIPE:
            stdout_handle, stderr_handle = subprocess.PIPE, subprocess.STDOUT
        elif stdout_to == cases.TO_FILE:
            stdout_handle = handles.enter_context(tempfile.TemporaryFile())
        elif stdout_to == cases.READ_ONLY:
            stdout_handle = opened(os.open(os.devnull, os.O_RDONLY))
        elif stdout_to == cases.BROKEN_PIPE:
            reader, stdout_handle = os.pipe()
            os.close(reader)
            opened(stdout_handle)
        else:
            raise ValueError(stdout_to)

        process = subprocess.run(argv, env=env, input=data, stdin=stdin_handle,
                                 stdout=stdout_handle, stderr=stderr_handle,
                                 timeout=TIMEOUT_SECONDS, check=False)
        stdout = process.stdout or b""
        if stdout_to == cases.TO_FILE:
            stdout_handle.seek(0)
            stdout = stdout_handle.read()
    return Finished(stdout, process.stderr or b"", process.returncode)
