"""Checks a downloaded release against its source: the files against
SHA256SUMS, then each against a release built anew, unsigned, from the tag
of its version, in a clone of its own.

    RELEASE=FOLDER [COMMIT=SHA] verify_release.py

FOLDER holds what a user downloaded: SHA256SUMS, with the zip, the bare exe,
or both. COMMIT builds that commit instead of the tag. Prints a line a file,
"same" or "differs", and exits 0 only when every file is the same.
"""

import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import zipfile

import release_files
from release_files import EXE_NAME, ZIP_NAME
from release_notes import TOOLCHAIN
from sign_exe import has_signature

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_TIMEOUT_SECONDS = 600
TOOL_TIMEOUT_SECONDS = 60


class Stop(Exception):
    """Ends the check with one line."""


def stop(signum, _frame):
    raise Stop("stopped by %s" % signal.Signals(signum).name)


def run(argv, timeout=TOOL_TIMEOUT_SECONDS, **options):
    try:
        return subprocess.run(argv, capture_output=True, timeout=timeout,
                              check=False, **options)
    except FileNotFoundError:
        raise Stop("%s is not installed, or not on PATH" % argv[0]) from None
    except subprocess.TimeoutExpired:
        raise Stop("%s did not finish within %d s" % (argv[0], timeout)) from None


def read(path):
    with open(path, "rb") as file:
        return file.read()


def file_version(exe_bytes):
    """The version in the exe's VERSIONINFO, from its fixed part."""
    at = exe_bytes.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        raise Stop("%s carries no version information" % EXE_NAME)
    major_minor, patch_build = struct.unpack_from("<II", exe_bytes, at + 8)
    return "%d.%d.%d" % (major_minor >> 16, major_minor & 0xFFFF, patch_build >> 16)


def unsigned(exe_bytes, work):
    """The exe without its signature, or None where the signature's digest
    does not cover the file as it is, bytes appended after signing too."""
    try:
        if not has_signature(exe_bytes):
            return exe_bytes
    except ValueError:
        return None
    work = tempfile.mkdtemp(dir=work)  # osslsigncode writes no file twice
    signed, bare = os.path.join(work, "signed.exe"), os.path.join(work, "bare.exe")
    with open(signed, "wb") as file:
        file.write(exe_bytes)
    shown = run(["osslsigncode", "verify", "-in", signed]).stdout.decode(errors="replace")
    digests = dict(re.findall(r"^(Current|Calculated) message digest\s*:\s*(\S+)",
                              shown, re.M))
    if len(digests) != 2 or digests["Current"] != digests["Calculated"]:
        return None
    if run(["osslsigncode", "remove-signature", "-in", signed, "-out", bare]).returncode:
        return None
    return read(bare)


def source_commit(version):
    commit = os.environ.get("COMMIT")
    ref = commit or "refs/tags/v%s" % version
    found = run(["git", "-C", ROOT, "rev-parse", "--verify", "--quiet",
                 ref + "^{commit}"])
    if found.returncode != 0:
        if commit:
            raise Stop("COMMIT=%s names no commit in this clone" % commit)
        raise Stop("this clone has no tag v%s: fetch the tags (git fetch "
                   "--tags), or give COMMIT=<sha>" % version)
    return found.stdout.decode().strip()


def build(commit, work):
    """The release that make dist makes of commit, unsigned, in a clone of
    its own; returns its folder."""
    clone = os.path.join(work, "source")
    for argv in (["git", "clone", "--quiet", "--no-checkout", ROOT, clone],
                 ["git", "-C", clone, "checkout", "--quiet", "--detach", commit]):
        done = run(argv, timeout=BUILD_TIMEOUT_SECONDS)
        if done.returncode != 0:
            raise Stop("%s failed: %s" % (" ".join(argv[:2]),
                                          done.stderr.decode(errors="replace").strip()))
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("SIGN_", "MAKE", "MFLAGS"))
           and name not in ("ALLOW_DIRTY", "SOURCE_DATE_EPOCH", "RELEASE", "COMMIT")}
    made = run(["make", "dist"], cwd=clone, env=env, timeout=BUILD_TIMEOUT_SECONDS)
    if made.returncode != 0:
        last = made.stderr.decode(errors="replace").strip().splitlines()[-1:]
        raise Stop("make dist of %s failed: %s" % (commit[:12], "".join(last)))
    return os.path.join(clone, "build", "dist")


def compare_zip(name, given, rebuilt, work):
    """None where the zips hold the same, or what differs."""
    with zipfile.ZipFile(given) as ours, zipfile.ZipFile(rebuilt) as theirs:
        if ours.namelist() != theirs.namelist():
            return "its entries"
        for mine, other in zip(ours.infolist(), theirs.infolist()):
            data = ours.read(mine)
            if mine.filename == EXE_NAME:
                data = unsigned(data, work)
            records = (mine.date_time, mine.compress_type, mine.external_attr,
                       mine.create_system)
            if data != theirs.read(other) or records != (
                    other.date_time, other.compress_type, other.external_attr,
                    other.create_system):
                return mine.filename
    return None


def toolchain_note():
    shown = run(["dpkg-query", "-W", "-f", "${Package} ${Version}\n",
                 *TOOLCHAIN]).stdout.decode().splitlines()
    here = dict(line.split(" ", 1) for line in shown if " " in line)
    other = ["%s %s" % (name, here.get(name, "missing"))
             for name, version in TOOLCHAIN.items()
             if not here.get(name, "").startswith(version)]
    if other:
        return ("note: this machine's toolchain is not the one the README "
                "names, and other versions give other bytes: " + ", ".join(other))
    return None


def verify(folder, work):
    try:
        names = release_files.check(folder, every_listed=False)
    except release_files.BadRelease as error:
        raise Stop(str(error)) from None
    print("SHA256SUMS: matches %s" % ", ".join(names))
    zips = [ZIP_NAME.match(name)[1] for name in names if ZIP_NAME.match(name)]
    version = zips[0] if zips else file_version(read(os.path.join(folder, EXE_NAME)))
    commit = source_commit(version)
    rebuilt = build(commit, work)

    all_same = True
    for name in names:
        given, again = os.path.join(folder, name), os.path.join(rebuilt, name)
        if not os.path.exists(again):
            differs = "the source makes no such file"
        elif name == EXE_NAME:
            bare = unsigned(read(given), work)
            differs = ("its signature does not cover the file" if bare is None
                       else None if bare == read(again) else "")
        else:
            differs = compare_zip(name, given, again, work)
        all_same &= differs is None
        print("%s: %s" % (name, "same" if differs is None else
                          "differs" + (": " + differs if differs else "")))
    if not all_same:
        note = toolchain_note()
        if note:
            print(note)
    return all_same


def main():
    folder = os.environ.get("RELEASE")
    if not folder:
        sys.exit(__doc__)
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, stop)
    work = tempfile.mkdtemp(prefix="verify-release-")
    try:
        same = verify(os.path.abspath(folder), work)
    except Stop as error:
        sys.exit("verify: %s" % error)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
