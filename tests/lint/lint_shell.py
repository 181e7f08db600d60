"""Lints with shellcheck, at its default severity, every shell script below a
folder and every bash script of the workflows there, and fails on any
finding, or where it finds no script at all.

    lint_shell.py FOLDER
"""

import os
import subprocess
import sys
import tempfile

import yaml

LEFT_OUT = {".git", "build", "node_modules", "__pycache__"}
SHELLS = ("sh", "bash")
TIMEOUT_SECONDS = 120


def shell_of(path):
    """The shell a file is written for, by its first line, or None."""
    try:
        with open(path, "rb") as file:
            first = file.readline().decode("utf-8", "replace").strip()
    except OSError:
        return None
    if first.startswith("#!"):
        words = first[2:].split()
        program = os.path.basename(words[0]) if words else ""
        if program == "env" and len(words) > 1:
            program = words[1]
        return program if program in SHELLS else None
    # A file that is sourced says which shell reads it.
    if first.startswith("# shellcheck shell="):
        return first.split("=", 1)[1].split()[0]
    return None


def files_below(folder):
    for where, folders, names in os.walk(folder):
        folders[:] = sorted(name for name in folders if name not in LEFT_OUT)
        for name in sorted(names):
            yield os.path.join(where, name)


def bash_scripts(path):
    """(where, script) for each step of a workflow that bash runs."""
    with open(path, encoding="utf-8") as file:
        workflow = yaml.safe_load(file)
    if not isinstance(workflow, dict) or "jobs" not in workflow:
        return []
    found = []
    for job_name, job in workflow["jobs"].items():
        default = job.get("defaults", {}).get("run", {}).get("shell")
        default = default or workflow.get("defaults", {}).get("run", {}).get("shell")
        for at, step in enumerate(job.get("steps", [])):
            shell = step.get("shell", default)
            # A Linux runner runs a step with no shell of its own in bash.
            if "run" in step and (shell == "bash" or shell is None
                                  and "windows" not in str(job.get("runs-on"))):
                found.append(("%s: job %s step %d" % (path, job_name, at + 1),
                              step["run"]))
    return found


def lint(folder):
    """shellcheck's findings, a line each, and how many scripts it read."""
    files = list(files_below(folder))
    scripts = [(path, shell) for path in files if (shell := shell_of(path))]
    steps = [step for path in files if path.endswith((".yml", ".yaml"))
             for step in bash_scripts(path)]
    findings = []
    with tempfile.TemporaryDirectory(prefix="check-shell-") as work:
        for count, (where, script) in enumerate(steps):
            path = os.path.join(work, "step-%d.sh" % count)
            with open(path, "w", encoding="utf-8") as file:
                file.write(script)
            findings += [line.replace(path, where)
                         for line in shellcheck(path, "bash")]
    for path, shell in scripts:
        findings += shellcheck(path, shell)
    return findings, len(scripts) + len(steps)


def shellcheck(path, shell):
    checked = subprocess.run(["shellcheck", "--format=gcc", "--shell=" + shell,
                              "--external-sources", path],
                             capture_output=True, text=True,
                             cwd=os.path.dirname(path), timeout=TIMEOUT_SECONDS)
    if checked.returncode not in (0, 1) or checked.stderr:
        return ["%s: shellcheck failed: %s" % (path, checked.stderr.strip())]
    return checked.stdout.splitlines()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    findings, count = lint(os.path.abspath(sys.argv[1]))
    for line in findings:
        print(line)
    print("%d shell scripts, %d findings" % (count, len(findings)))
    sys.exit(1 if findings or not count else 0)


if __name__ == "__main__":
    main()
