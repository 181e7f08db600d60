"""Runs one process with the standard handles a case asks for."""

import os
import subprocess
import tempfile
from dataclasses import dataclass

import cases

TIMEOUT_SECONDS = 30


@dataclass
class Finished:
    stdout: bytes
    stderr: bytes
    status: int


def run(argv, env, stdin, stdout_to):
    """Runs argv to its end, or fails the case once the timeout has passed."""
    keep_open = []
    if stdin == cases.NO_INPUT:
        stdin_handle, data = subprocess.DEVNULL, None
    elif stdin == cases.OPEN_PIPE:
        stdin_handle, writer = os.pipe()
        keep_open.append(writer)
        data = None
    else:
        stdin_handle, data = None, stdin  # run() pipes it in

    stderr_handle = subprocess.PIPE
    if stdout_to == cases.CAPTURED:
        stdout_handle = subprocess.PIPE
    elif stdout_to == cases.ONE_PIPE:
        stdout_handle, stderr_handle = subprocess.PIPE, subprocess.STDOUT
    elif stdout_to == cases.TO_FILE:
        stdout_handle = tempfile.TemporaryFile()
    elif stdout_to == cases.DISK_FULL:
        stdout_handle = os.open("/dev/full", os.O_WRONLY)
    elif stdout_to == cases.BROKEN_PIPE:
        reader, stdout_handle = os.pipe()
        os.close(reader)
    else:
        raise ValueError(stdout_to)

    try:
        process = subprocess.run(argv, env=env, input=data, stdin=stdin_handle,
                                 stdout=stdout_handle, stderr=stderr_handle,
                                 timeout=TIMEOUT_SECONDS, check=False)
        if stdout_to == cases.TO_FILE:
            stdout_handle.seek(0)
            process.stdout = stdout_handle.read()
    finally:
        if stdout_to == cases.TO_FILE:
            stdout_handle.close()
        for handle in (stdin_handle, stdout_handle, *keep_open):
            if isinstance(handle, int) and handle >= 0:
                os.close(handle)
    return Finished(process.stdout or b"", process.stderr or b"",
                    process.returncode)
