"""Checks the Windows mode of the benchmark here, with stand-ins for the
programs it times, PowerShell and the mouse-record helper, all on the
stand-in's record: the even count, the setting put back, and the ratios from
the medians. Only a Windows job times the real ones; no number is checked.

    test_windows_bench.py SOURCE HOST_EXE
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from fixtures import script
from stand_in_files import StandInFiles
from clean_env import clean_env

FLIP = """#!/bin/sh
read one two acceleration <"$STAND_IN_MOUSE"
[ "$acceleration" = 0 ] && acceleration=1 || acceleration=0
echo "$one $two $acceleration" >"$STAND_IN_MOUSE"
"""
# Turns it on, whatever it was: a program that does not flip.
ON = """#!/bin/sh
read one two acceleration <"$STAND_IN_MOUSE"
echo "$one $two 1" >"$STAND_IN_MOUSE"
"""
MOUSE_RECORD = """#!/bin/sh
case "$1" in
  get) cat "$STAND_IN_MOUSE" ;;
  set) echo "$2 $3 $4" >"$STAND_IN_MOUSE" ;;
esac
"""
# PowerShell, as the benchmark starts it: -NoProfile -ExecutionPolicy
# Bypass -File SCRIPT, and without the PSModulePath of the pwsh above.
POWERSHELL = """#!/bin/sh
[ "$1 $2 $3 $4" = "-NoProfile -ExecutionPolicy Bypass -File" ] || exit 9
[ -z "${PSModulePath+set}${PSMODULEPATH+set}" ] || { echo "PSModulePath reached it" >&2; exit 8; }
exec sh "$5"
"""


class WindowsBench(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="toggle-bench-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.stand_in = StandInFiles(self.folder)
        self.stand_in.set_record((6, 10, 0))
        tools = os.path.join(self.folder, "bin")
        os.makedirs(tools)
        script(tools, "powershell", POWERSHELL)
        # As pwsh leaves it for the programs that it starts, and as Python
        # on Windows spells its name.
        self.env = self.stand_in.env(clean_env(
            PATH=tools + os.pathsep + os.environ["PATH"],
            PSMODULEPATH="/pwsh/Modules:/usr/share/WindowsPowerShell/Modules"), None)
        self.out = os.path.join(self.folder, "bench.json")

    def bench(self, runs, peer=FLIP):
        return subprocess.run(
            [sys.executable, os.path.join(SOURCE, "bench", "run.py"), "windows",
             HOST_EXE, "/bin/true", script(self.folder, "floor", FLIP),
             script(self.folder, "peer.ps1", peer),
             script(self.folder, "mouse-record", MOUSE_RECORD), self.out, str(runs)],
            env=self.env, capture_output=True, text=True, timeout=120)

    def test_it_times_each_program_and_puts_the_setting_back(self):
        finished = self.bench(4)
        self.assertEqual(finished.returncode, 0, finished.stderr)
        with open(self.out, encoding="utf-8") as file:
            result = json.load(file)
        programs = result["programs"]
        self.assertEqual(sorted(programs), ["PowerShell", "empty", "floor",
                                            "pointer-precision-toggle"])
        self.assertEqual({program["runs"] for program in programs.values()}, {4})
        median = {name: program["median ms"] for name, program in programs.items()}
        self.assertEqual(result["ratios"], {
            "exe / empty": round(median["pointer-precision-toggle"] / median["empty"], 2),
            "exe / floor": round(median["pointer-precision-toggle"] / median["floor"], 2),
            "PowerShell / exe": round(median["PowerShell"]
                                      / median["pointer-precision-toggle"], 2)})
        self.assertEqual((result["setting restored"], result["setting before"],
                          result["setting after"]), (True, [6, 10, 0], [6, 10, 0]))
        self.assertEqual(self.stand_in.get_record(), (6, 10, 0))

    def test_an_odd_count_is_refused_before_anything_runs(self):
        self.stand_in.set_record((6, 10, 5))  # what no flip can give back
        finished = self.bench(3)
        self.assertEqual((finished.returncode, finished.stderr),
                         (1, "bench: RUNS must be even, so that what flips the "
                             "setting puts it back: 3 is not\n"))
        self.assertEqual(self.stand_in.get_record(), (6, 10, 5))
        self.assertFalse(os.path.exists(self.out))

    def test_a_program_that_fails_stops_the_benchmark_in_one_line(self):
        finished = self.bench(4, peer="#!/bin/sh\necho refused >&2\nexit 1\n")
        self.assertEqual(finished.returncode, 1)
        self.assertRegex(finished.stderr, r"\Abench: powershell .*peer\.ps1 exited with "
                         r"1: refused\n\Z")
        self.assertFalse(os.path.exists(self.out))

    def test_a_program_that_does_not_flip_is_found_written_and_put_back(self):
        finished = self.bench(4, peer=ON)
        self.assertEqual(finished.returncode, 1)
        self.assertEqual(finished.stderr, "bench: the setting was [6, 10, 0] before "
                         "and [6, 10, 1] after: a program did not flip it each "
                         "time; it is put back\n")
        self.assertEqual(self.stand_in.get_record(), (6, 10, 0))
        with open(self.out, encoding="utf-8") as file:
            result = json.load(file)
        self.assertEqual((result["setting restored"], result["setting before"],
                          result["setting after"]), (False, [6, 10, 0], [6, 10, 1]))
        self.assertEqual({program["runs"] for program in result["programs"].values()},
                         {4})


if __name__ == "__main__":
    SOURCE, HOST_EXE = sys.argv.pop(1), os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
