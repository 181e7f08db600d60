"""Sets the exe beside an empty program and beside the least program that does
its platform work: size, imported DLLs, and median wall time per run under
Wine, the three taking turns within one Wine session.

    run.py OBJDUMP EXE EMPTY FLOOR HELPER USER32 PREFIX [RUNS]
"""

import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from wine_backend import WINE, WineBackend  # noqa: E402

RUN_TIMEOUT_SECONDS = 30


def imports(objdump, exe):
    headers = subprocess.run([objdump, "-p", exe], check=True,
                             capture_output=True, text=True).stdout
    return " ".join(sorted(re.findall(r"DLL Name: (\S+)", headers), key=str.lower))


def time_once(backend, exe):
    start = time.perf_counter()
    finished = subprocess.run([WINE, exe], env=backend.env, check=False,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=RUN_TIMEOUT_SECONDS)
    elapsed = time.perf_counter() - start
    if finished.returncode != 0:
        sys.exit("%s exited with %d: %r" % (exe, finished.returncode,
                                            finished.stderr))
    return elapsed


def main():
    objdump, exe, empty, floor, helper, user32, prefix = sys.argv[1:8]
    runs = int(sys.argv[8]) if len(sys.argv) > 8 else 41
    programs = {"pointer-precision-toggle": exe, "empty": empty, "floor": floor}

    backend = WineBackend(exe, helper, user32, prefix)
    times = {name: [] for name in programs}
    try:
        for path in programs.values():  # first runs load what the rest reuse
            time_once(backend, path)
        for _ in range(runs):
            for name, path in programs.items():
                times[name].append(time_once(backend, path))
    finally:
        backend.close()

    empty_size = os.path.getsize(empty)
    floor_time = statistics.median(times["floor"])
    print("%-26s %7s %9s %10s %9s  %s" % ("program", "bytes", "vs empty",
                                          "median ms", "vs floor", "imports"))
    for name, path in programs.items():
        size, median = os.path.getsize(path), statistics.median(times[name])
        print("%-26s %7d %9.2f %10.1f %9.2f  %s" % (
            name, size, size / empty_size, median * 1000, median / floor_time,
            imports(objdump, path)))
    print("median of %d runs each under %s" % (runs, subprocess.run(
        [WINE, "--version"], capture_output=True, text=True).stdout.strip()))


if __name__ == "__main__":
    main()
