"""Runs the Linux build, whose Windows calls reach the tests' stand-in."""

import os
import tempfile
from dataclasses import dataclass

import cases
import process


@dataclass
class Call:
    action: int
    param: int
    address: str
    flags: int
    record: object  # the three integers read or written, or None


def parse_call(line):
    action, param, address, flags, _result, *record = line.split()
    return Call(int(action), int(param), address, int(flags),
                None if record == ["-"] * 3 else tuple(map(int, record)))


class HostBackend:
    can_fail_calls = True

    def __init__(self, exe):
        self.exe = exe
        self.folder = tempfile.TemporaryDirectory(prefix="toggle-host-")
        self.mouse = os.path.join(self.folder.name, "mouse")

    def close(self):
        self.folder.cleanup()

    def set_record(self, record):
        with open(self.mouse, "w", encoding="ascii") as file:
            file.write("%d %d %d\n" % record)

    def get_record(self):
        with open(self.mouse, encoding="ascii") as file:
            return tuple(map(int, file.read().split()))

    def run(self, args=(), stdin=cases.NO_INPUT,
            stdout_to=cases.CAPTURED, fault=None):
        """Returns how the run ended, and the calls the stand-in received."""
        calls = os.path.join(self.folder.name, "calls")
        if os.path.exists(calls):
            os.remove(calls)
        env = dict(os.environ, STAND_IN_MOUSE=self.mouse, STAND_IN_CALLS=calls)
        env.pop("STAND_IN_FAIL", None)
        if fault is not None:
            env["STAND_IN_FAIL"] = "%d %d" % fault
        finished = process.run([self.exe, *args], env, stdin, stdout_to)
        finished.calls = []
        if os.path.exists(calls):
            with open(calls, encoding="ascii") as file:
                finished.calls = [parse_call(line) for line in file]
        return finished
