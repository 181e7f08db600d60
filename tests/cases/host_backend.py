"""Runs the Linux build, whose Windows calls reach the tests' stand-in."""

import dataclasses
import tempfile

import cases
import process
from backend import Backend
from stand_in_files import StandInFiles
from clean_env import clean_env


class HostBackend(Backend):
    def __init__(self, exe):
        self.exe = exe
        self.folder = tempfile.TemporaryDirectory(prefix="toggle-host-")
        self.stand_in = StandInFiles(self.folder.name)

    def close(self):
        self.folder.cleanup()

    def set_record(self, record):
        self.stand_in.set_record(record)

    def get_record(self):
        return self.stand_in.get_record()

    def run(self, args=(), stdin=cases.NO_INPUT,
            stdout_to=cases.CAPTURED, fault=None):
        env = self.stand_in.env(clean_env(), fault)
        finished = process.run([self.exe, *args], env, stdin, stdout_to)
        return dataclasses.replace(finished, calls=self.stand_in.calls(),
                                   record=self.stand_in.get_record())
