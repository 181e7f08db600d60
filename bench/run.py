"""Sets the exe beside an empty program and beside the least program that does
its platform work: size, imported DLLs, and median wall time per run under
Wine, the three taking turns within one Wine session.

    run.py OBJDUMP EXE EMPTY FLOOR PREFIX [RUNS]

The exe flips the setting in a session of its own, which ends with the
benchmark; nothing reaches the prefix's profile.
"""

import os
import statistics
import subprocess
import sys
import time

from pe_image import imported_dlls
from wine_session import WINE, WineSession

RUN_TIMEOUT_SECONDS = 30


def imports(objdump, exe):
    headers = subprocess.run([objdump, "-p", exe], check=True,
                             capture_output=True, text=True).stdout
    return " ".join(sorted(imported_dlls(headers), key=str.lower))


def time_once(session, exe):
    start = time.perf_counter()
    finished = subprocess.run([WINE, exe], env=session.env, check=False,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=RUN_TIMEOUT_SECONDS)
    elapsed = time.perf_counter() - start
    if finished.returncode != 0:
        sys.exit("%s exited with %d: %r" % (exe, finished.returncode,
                                            finished.stderr))
    return elapsed


def main():
    objdump, exe, empty, floor, prefix = sys.argv[1:6]
    runs = int(sys.argv[6]) if len(sys.argv) > 6 else 41
    programs = {"pointer-precision-toggle": exe, "empty": empty, "floor": floor}

    session = WineSession(prefix)
    times = {name: [] for name in programs}
    try:
        for path in programs.values():  # first runs load what the rest reuse
            time_once(session, path)
        for _ in range(runs):
            for name, path in programs.items():
                times[name].append(time_once(session, path))
    finally:
        session.close()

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
