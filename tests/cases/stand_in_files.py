"""The files through which the tests steer a stand-in for
SystemParametersInfoA, the Linux one or the user32.dll under Wine alike: the
record it holds, the call to fail, and the log of the calls it received."""

import os
from dataclasses import dataclass


@dataclass
class Call:
    action: int
    param: int
    address: int
    flags: int
    record: object  # the three integers read or written, or None


def parse_call(line):
    action, param, address, flags, *record = line.split()
    return Call(int(action), int(param), int(address), int(flags),
                None if record == ["-"] * 3 else tuple(map(int, record)))


class StandInFiles:
    def __init__(self, folder, as_seen_by_program=lambda path: path):
        self.mouse = os.path.join(folder, "mouse")
        self.calls_log = os.path.join(folder, "calls")
        self.as_seen_by_program = as_seen_by_program

    def set_record(self, record):
        with open(self.mouse, "w", encoding="ascii") as file:
            file.write("%d %d %d\n" % record)

    def get_record(self):
        with open(self.mouse, encoding="ascii") as file:
            return tuple(map(int, file.read().split()))

    def env(self, base, fault):
        """base with the variables for one run that fails fault, if given;
        the log starts empty."""
        if os.path.exists(self.calls_log):
            os.remove(self.calls_log)
        env = dict(base, STAND_IN_MOUSE=self.as_seen_by_program(self.mouse),
                   STAND_IN_CALLS=self.as_seen_by_program(self.calls_log))
        env.pop("STAND_IN_FAIL", None)
        if fault is not None:
            env["STAND_IN_FAIL"] = "%d %d" % fault
        return env

    def calls(self):
        """The calls logged since env(), in order."""
        if not os.path.exists(self.calls_log):
            return []
        with open(self.calls_log, encoding="ascii") as file:
            return [parse_call(line) for line in file]
