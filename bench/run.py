"""Compares the exe with an empty program and with the least program that
does its platform work, each timed as a whole process, the runs taking
turns.

    run.py wine OBJDUMP EXE EMPTY FLOOR [RUNS]
        make bench: sizes, imported DLLs, and the median wall time per run
        under Wine, within one Wine session in the build's prefix, which
        ends with the benchmark, so that nothing reaches its profile.
    run.py windows EXE EMPTY FLOOR PEER MOUSE_RECORD OUT [RUNS]
        the Windows jobs: the same three, and PEER, the PowerShell script
        that a user would write instead, as a user starts it; the medians,
        spreads and ratios go to OUT as JSON, with the setting before and
        after. MOUSE_RECORD, the helper,
        reads the setting before and after: each flipping program runs an
        even number of times, so the runner's setting must end as it began.

A benchmark, not a test: nothing fails on a number.
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import time

import common
from common import Failure, without_pwsh_modules

RUN_TIMEOUT_SECONDS = 60
# Each program's first runs load what the rest reuse, and are not timed;
# two, so that a program that flips leaves the setting as it found it.
WARM_UP_RUNS = 2
PEER_COMMAND = ["powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File"]


def time_once(argv, env=None, until_started=None):
    """Returns the seconds that a run of argv took. With until_started,
    under Wine, a start that Wine's loader failed is run again, and the run
    that started is the one timed."""
    def attempt():
        start = time.perf_counter()
        finished = common.run(argv, env=env, timeout=RUN_TIMEOUT_SECONDS, binary=True)
        return finished.returncode, finished.stderr, time.perf_counter() - start
    status, said, elapsed = until_started(attempt) if until_started else attempt()
    if status != 0:
        lines = said.decode(errors="replace").strip().splitlines()
        raise Failure("%s exited with %d: %s" % (" ".join(argv), status,
                                                 " | ".join(lines[-3:])))
    return elapsed


def interleaved(commands, runs, timed=time_once):
    """Returns {name: [seconds]} of runs of each command, one of each in
    turn."""
    if runs % 2:
        raise Failure("RUNS must be even, so that what flips the setting puts it "
                      "back: %d is not" % runs)
    for argv in commands.values():
        for _ in range(WARM_UP_RUNS):
            timed(argv)
    times = {name: [] for name in commands}
    for _ in range(runs):
        for name, argv in commands.items():
            times[name].append(timed(argv))
    return times


def summary(times):
    """Each program's median and spread, the middle half of its runs, in
    milliseconds."""
    found = {}
    for name, seconds in times.items():
        quartiles = statistics.quantiles(seconds, n=4)
        found[name] = {"runs": len(seconds),
                       "median ms": round(statistics.median(seconds) * 1000, 2),
                       "spread ms": round((quartiles[2] - quartiles[0]) * 1000, 2)}
    return found


def ratio(found, over, under):
    return round(found[over]["median ms"] / found[under]["median ms"], 2)


def imports(objdump, exe):
    from pe_image import imported_dlls
    headers = subprocess.run([objdump, "-p", exe], check=True,
                             capture_output=True, text=True).stdout
    return " ".join(sorted(imported_dlls(headers), key=str.lower))


def under_wine(objdump, exe, empty, floor, runs=40):
    from wine_session import WINE, WINEDEBUG, Session, prefix_of, until_started
    programs = {"pointer-precision-toggle": exe, "empty": empty, "floor": floor}
    # The server stays up between the runs, so that none of them starts it.
    session = Session(prefix_of(os.environ), dict(os.environ, WINEDEBUG=WINEDEBUG),
                      persist=60)
    try:
        times = interleaved({name: [WINE, path] for name, path in programs.items()},
                            runs, lambda argv: time_once(argv, session.env, until_started))
    finally:
        session.close()
    found = summary(times)
    empty_size = os.path.getsize(empty)
    print("%-26s %7s %9s %10s %9s  %s" % ("program", "bytes", "vs empty",
                                          "median ms", "vs floor", "imports"))
    for name, path in programs.items():
        size = os.path.getsize(path)
        print("%-26s %7d %9.2f %10.1f %9.2f  %s" % (
            name, size, size / empty_size, found[name]["median ms"],
            ratio(found, name, "floor"), imports(objdump, path)))
    print("median of %d runs each under %s" % (found["floor"]["runs"], subprocess.run(
        [WINE, "--version"], capture_output=True, text=True).stdout.strip()))


def read_setting(mouse_record):
    shown = subprocess.run([mouse_record, "get"], capture_output=True, text=True,
                           timeout=RUN_TIMEOUT_SECONDS)
    if shown.returncode != 0:
        raise Failure("mouse-record get failed: %s" % shown.stderr.strip())
    return [int(value) for value in shown.stdout.split()]


def on_windows(exe, empty, floor, peer, mouse_record, out, runs=40):
    before = read_setting(mouse_record)
    commands = {"pointer-precision-toggle": [exe], "empty": [empty],
                "floor": [floor], "PowerShell": [*PEER_COMMAND, peer]}
    # The peer's PowerShell as a user starts it from cmd or Explorer.
    env = without_pwsh_modules(os.environ)
    try:
        times = interleaved(commands, runs, lambda argv: time_once(argv, env))
    finally:
        after = read_setting(mouse_record)
        if after != before:
            subprocess.run([mouse_record, "set", *map(str, before)],
                           timeout=RUN_TIMEOUT_SECONDS)
    found = summary(times)
    result = {"programs": found, "setting before": before, "setting after": after,
              "setting restored": after == before,
              "ratios": {"exe / empty": ratio(found, "pointer-precision-toggle", "empty"),
                         "exe / floor": ratio(found, "pointer-precision-toggle", "floor"),
                         "PowerShell / exe": ratio(found, "PowerShell",
                                                   "pointer-precision-toggle")}}
    with open(out, "w", encoding="utf-8") as file:
        json.dump(result, file, indent=2)
        file.write("\n")
    for name, program in found.items():
        print("%-26s median %8.1f ms, spread %7.1f ms, %d runs"
              % (name, program["median ms"], program["spread ms"], program["runs"]))
    for name, value in result["ratios"].items():
        print("%-26s %.2f" % (name, value))
    if after != before:
        raise Failure("the setting was %s before and %s after: a program did not "
                      "flip it each time; it is put back" % (before, after))


def main():
    mode, args = sys.argv[1:2], sys.argv[2:]
    try:
        if mode == ["wine"] and len(args) in (4, 5):
            # Ctrl-C ends the runs, and the session, in one line.
            common.raise_on((signal.SIGTERM, signal.SIGINT, signal.SIGHUP))
            under_wine(*args[:4], *map(int, args[4:]))
        elif mode == ["windows"] and len(args) in (6, 7):
            on_windows(*args[:6], *map(int, args[6:]))
        else:
            sys.exit(__doc__)
    except Failure as failure:
        sys.exit("bench: %s" % failure)


if __name__ == "__main__":
    main()
