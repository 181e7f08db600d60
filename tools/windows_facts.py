"""Writes what a Windows job learnt, whether its checks passed or not: a
table for the job's summary page, and the same facts as JSON. It shows only
what the checks and the benchmark measured; a fact they did not measure
shows as "not measured", and makes it exit 1.

    windows_facts.py MSVC_RECORD SHIPPED_RECORD BENCH_JSON OUT_JSON

The records are what the checks against each exe kept (checks_record.py);
the page is appended to the file that GITHUB_STEP_SUMMARY names, where set.
"""

import json
import os
import sys

NOT_MEASURED = "not measured"
EXES = (("MSVC exe", 0), ("shipped exe", 1))
# What the checks measure of Windows, against each exe.
MEASURED_FACTS = ("setting can change", "broadcast", "profile", "start value 2",
                  "start value -1", "start value -2147483648")
RUNNER_FACTS = ("windows", "build", "built with")


def load(path):
    try:
        with open(path, encoding="utf-8") as file:
            return json.load(file)
    except (OSError, ValueError):
        return None


def facts(records, bench):
    """The facts, by name, and the names of those that were not measured."""
    missing = []

    def fact(value, name):
        if value is None:
            missing.append(name)
        return value

    ran_on = (records[0] or {}).get("ran on", {})
    found = {"runner": {name: fact(ran_on.get(name), name) for name in RUNNER_FACTS}}
    for exe, at in EXES:
        record = records[at] or {}
        measured = record.get("measured", {})
        found[exe] = {name: fact(measured.get(name), "%s: %s" % (exe, name))
                      for name in MEASURED_FACTS}
        found[exe]["checks"] = fact(record.get("checks") or None, "%s: checks" % exe)
    found["benchmark"] = fact(bench, "benchmark")
    found["not measured"] = missing
    return found


def cell(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


def shown(name, value):
    """A measured fact as the page shows it."""
    if value is None:
        return NOT_MEASURED
    if name == "setting can change":
        return "%s: set %s, read back %s" % ("yes" if value["changed"] else "no",
                                            value["set"], value["read back"])
    if name == "broadcast":
        return "; ".join("%s heard %d time(s), wParams %s" % (
            who, value[who]["mouse"], value[who]["wParams"]) for who in ("exe", "control"))
    if name == "profile":
        def listed(values):
            return ", ".join("%s %s" % entry for entry in sorted(values.items()))
        if value["before"] == value["after"]:
            return "unchanged by a run from %s: %s" % (value["started from"],
                                                      listed(value["before"]))
        return "changed by a run from %s: %s before, %s after" % (
            value["started from"], listed(value["before"]), listed(value["after"]))
    if name.startswith("start value"):
        if not value["accepted"]:
            return "refused: set %s: %s" % (value["set"], value["why"])
        return "accepted: set %s, read back %s" % (value["set"], value["read back"])
    return str(value)


def ended(end):
    if end is None:
        return NOT_MEASURED
    return end["result"] + (": " + end["why"] if end["why"] else "")


def page(found):
    lines = ["## What Windows showed", "",
             "| | |", "|---|---|"]
    lines += ["| %s | %s |" % (name, cell(value if value is not None else NOT_MEASURED))
              for name, value in found["runner"].items()]
    lines += ["", "| fact | %s |" % " | ".join(exe for exe, _ in EXES),
              "|---|---|---|"]
    lines += ["| %s | %s |" % (name, " | ".join(cell(shown(name, found[exe][name]))
                                              for exe, _ in EXES))
              for name in MEASURED_FACTS]
    checks = [found[exe]["checks"] or {} for exe, _ in EXES]
    names = sorted(set().union(*checks))
    lines += ["", "| check | %s |" % " | ".join(exe for exe, _ in EXES), "|---|---|---|"]
    lines += ["| %s | %s |" % (cell(name), " | ".join(cell(ended(ends.get(name)))
                                                    for ends in checks))
              for name in names]
    bench = found["benchmark"]
    lines += ["", "### Benchmark", ""]
    if bench is None:
        lines.append(NOT_MEASURED)
    else:
        lines += ["| program | median ms | spread ms | runs |", "|---|---|---|---|"]
        lines += ["| %s | %s | %s | %s |" % (name, program["median ms"],
                                             program["spread ms"], program["runs"])
                  for name, program in bench["programs"].items()]
        lines += [""] + ["- %s: %s" % (name, value)
                         for name, value in bench["ratios"].items()]
        lines.append("- the setting ended as it began: %s" % (
            "yes" if bench["setting restored"] else "no: %s before, %s after"
            % (bench.get("setting before"), bench.get("setting after"))))
    if found["not measured"]:
        lines += ["", "Not measured: %s." % ", ".join(found["not measured"])]
    return "\n".join(lines) + "\n"


def main():
    # Python on Windows writes to a pipe in the ANSI code page, which has no
    # Chinese for a reason that quotes the screen; the job's log reads UTF-8.
    sys.stdout.reconfigure(encoding="utf-8")
    sys.stderr.reconfigure(encoding="utf-8")
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    *records, bench, out = sys.argv[1:]
    found = facts([load(path) for path in records], load(bench))
    with open(out, "w", encoding="utf-8") as file:
        json.dump(found, file, indent=2, ensure_ascii=False)
        file.write("\n")
    text = page(found)
    summary = os.environ.get("GITHUB_STEP_SUMMARY")
    if summary:
        with open(summary, "a", encoding="utf-8") as file:
            file.write(text)
    sys.stdout.write(text)
    if found["not measured"]:
        sys.exit("windows-facts: not measured: %s" % ", ".join(found["not measured"]))


if __name__ == "__main__":
    main()
