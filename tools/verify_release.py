"""Checks a downloaded release against its source: the files against
SHA256SUMS, then each, byte for byte, against a release built anew, in a
clone of its own, from the commit that the exe records.

    RELEASE=FOLDER [COMMIT=SHA] verify_release.py

FOLDER holds what a user downloaded: SHA256SUMS, with the zip, the bare exe,
or both. COMMIT names the commit where the release records none. Prints a
line a file, "same", "differs", or "cannot check" where the signature it
carries cannot show whether it is intact, and under a signed file that is
the same, who signed it and any time stamp's authority and time; exits 0
only when every file is the same.
"""

import collections
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import zipfile

import authenticode
import common
import pe_image
import release_files
from common import EXE_NAME, TOOLCHAIN, Failure, release_zips, zip_name_for

ROOT = common.ROOT
USAGE = ("usage: make verify RELEASE=FOLDER [COMMIT=SHA], where FOLDER holds "
         "SHA256SUMS with the zip, the bare exe, or both")
BUILD_TIMEOUT_SECONDS = 600


# What a user downloaded, once it matches SHA256SUMS: its folder, the names
# that SHA256SUMS lists there, in its order, the exe that each holds, and the
# release's version.
Download = collections.namedtuple("Download", ("folder", "names", "exes", "version"))


def drop_git_variables():
    """Takes from the environment what git exports to hooks: GIT_DIR there
    would point every git command, and the rebuild's, at the user's own
    clone."""
    for name in [name for name in os.environ if name.startswith("GIT_")]:
        del os.environ[name]


def build_environment():
    """The rebuild's environment: only what finds the tools. Anything else
    of the user's, such as LDFLAGS, could change the bytes."""
    return {name: os.environ[name] for name in ("PATH", "HOME", "TMPDIR")
            if name in os.environ}


def read(path):
    with open(path, "rb") as file:
        return file.read()


def given_exes(folder, names):
    """{file name: the exe it holds}: the bare exe as it is, and the zip's,
    which is taken only if it is stored and of a size that a release has."""
    exes = {}
    for name in names:
        if name == EXE_NAME:
            exes[name] = read(os.path.join(folder, name))
        elif name in release_zips([name]):
            entries = dict(release_files.stored_entries(os.path.join(folder, name)))
            if EXE_NAME not in entries:
                raise Failure("%s holds no %s: this is not a release that this "
                              "project makes" % (name, EXE_NAME))
            exes[name] = entries[EXE_NAME]
    for name, exe in exes.items():
        pe_image.certificate_table(exe, "the exe in " + name if name != EXE_NAME else name)
    return exes


def recorded_commit(exes, version):
    """The commit to build: the one the release records, checked against
    COMMIT and the version's tag where they are given."""
    recorded = {pe_image.source_commit(exe) for exe in exes.values()}
    if len(recorded) != 1:
        raise Failure("the bare exe and the zip's name other commits: %s"
                      % ", ".join(sorted(map(str, recorded))))
    recorded = recorded.pop()
    if recorded and recorded.endswith("-dirty"):
        raise Failure("this release was made from uncommitted changes on commit %s, "
                      "so no source can rebuild it, and it cannot be checked"
                      % recorded.split("-")[0])
    given = os.environ.get("COMMIT")
    tag = resolve("refs/tags/v%s" % version)
    named = given and resolve(given)
    if given and not named:
        raise Failure("COMMIT=%s names no commit in this clone" % given)
    if recorded:
        if given and named != recorded:
            raise Failure("COMMIT=%s is not %s, the commit that the release records"
                          % (given, recorded))
        if tag and tag != recorded:
            raise Failure("the tag v%s names commit %s, but the release records %s"
                          % (version, tag, recorded))
        if not resolve(recorded):
            raise Failure("this clone lacks commit %s, which the release was built "
                          "from: fetch it (git fetch origin), and run make verify "
                          "again" % recorded)
        return recorded
    if given:
        return named
    if tag:
        return tag
    raise Failure("the release records no commit, and this clone has no tag v%s: "
                  "fetch the tags (git fetch --tags), or give COMMIT=<sha>" % version)


def resolve(ref):
    found = common.run(["git", "-C", ROOT, "rev-parse", "--verify", "--quiet",
                        "--end-of-options", ref + "^{commit}"])
    return found.stdout.strip() if found.returncode == 0 else None


def build(commit, work):
    """The clone in which make dist made commit's release, unsigned."""
    clone = os.path.join(work, "source")
    for argv in (["git", "clone", "--quiet", "--no-checkout", "--", ROOT, clone],
                 ["git", "-C", clone, "checkout", "--quiet", "--detach", commit]):
        common.run(argv, timeout=BUILD_TIMEOUT_SECONDS, check=True)
    # make runs in a process group that is ended with it: its children would
    # otherwise go on writing into the folder that verify removes.
    status, output, _ = common.run_in_group(
        ["make", "-s", "dist"], BUILD_TIMEOUT_SECONDS, cwd=clone, env=build_environment(),
        stderr=subprocess.STDOUT)
    last = "".join(output.decode(errors="replace").strip().splitlines()[-1:])
    if status != 0:
        raise Failure("make dist of %s failed: %s" % (commit[:12], last))
    return clone


def unsigned(exe_bytes, work):
    """Returns (the exe without its signature, None), or (None, why the
    signature cannot be taken off): it must be all that follows the signed
    bytes, and intact. Raises CannotTell where that cannot be known."""
    if pe_image.certificate_table(exe_bytes) is None:
        return exe_bytes, None
    problem = authenticode.signature_problem(exe_bytes)
    if problem:
        return None, problem
    work = tempfile.mkdtemp(dir=work)  # osslsigncode writes no file twice
    problem = authenticode.problem(exe_bytes, work)
    if problem:
        return None, problem
    signed, bare = os.path.join(work, "given.exe"), os.path.join(work, "bare.exe")
    with open(signed, "wb") as file:
        file.write(exe_bytes)
    if common.run(["osslsigncode", "remove-signature", "-in", signed,
                   "-out", bare]).returncode:
        return None, "its signature cannot be taken off"
    return read(bare), None


def first_difference(given, expected):
    """The offset of the first byte where the two differ, or None."""
    for at, (mine, theirs) in enumerate(zip(given, expected)):
        if mine != theirs:
            return at
    return None if len(given) == len(expected) else min(len(given), len(expected))


def exe_verdict(given, rebuilt, work):
    """None where the exe is the rebuilt one, or else "differs: " or
    "cannot check: " and why."""
    try:
        bare, problem = unsigned(given, work)
    except authenticode.CannotTell as why:
        return "cannot check: %s" % why
    if problem:
        return "differs: " + problem
    at = first_difference(bare, rebuilt)
    if at is None:
        return None
    if at == len(rebuilt):
        return "differs: it is longer"
    return "differs: %s, from byte %d" % (pe_image.part_at(rebuilt, at), at)


def zip_parts(path):
    """[(end, what)] of a zip that release.py made, in order: each entry's
    local header and data, then each central directory entry, then the end
    record."""
    with zipfile.ZipFile(path) as archive:
        parts = []
        for info in archive.infolist():
            name = info.orig_filename
            header = 30 + len(name.encode()) + len(info.extra)
            parts += [(info.header_offset, "what comes before " + name),
                      (info.header_offset + header, name + "'s local header"),
                      (info.header_offset + header + info.compress_size,
                       name + "'s data")]
        at = archive.start_dir
        for info in archive.infolist():
            at += 46 + len(info.orig_filename.encode()) + len(info.extra) + len(info.comment)
            parts.append((at, info.orig_filename + "'s central directory entry"))
    return parts + [(os.path.getsize(path), "the end record")]


def zip_verdict(given_zip, expected_zip, exe_differs):
    """What differs in the zip: its exe, as exe_verdict judged it, or the
    first part where its bytes are not the expected zip's."""
    if exe_differs:
        word, why = exe_differs.split(": ", 1)
        return "%s: %s: %s" % (word, EXE_NAME, why)
    given, expected = read(given_zip), read(expected_zip)
    at = first_difference(given, expected)
    if at is None:
        return None
    if at == len(expected):
        return "differs: bytes after the end record"
    return "differs: " + next(what for end, what in zip_parts(expected_zip) if at < end)


def repack(clone, exe, version, work):
    """The zip that the commit's own release.py packs around exe."""
    path = os.path.join(work, "given.exe")
    with open(path, "wb") as file:
        file.write(exe)
    out = os.path.join(work, "repacked")
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("SIGN_")}
    packed = common.run([sys.executable, os.path.join(clone, "tools", "release.py"),
                         path, version,
                         os.path.join(clone, "build", "windows", "source-date-epoch"),
                         out], env=env, timeout=BUILD_TIMEOUT_SECONDS)
    if packed.returncode != 0:
        raise Failure("the commit's release.py could not pack the zip again: %s"
                      % packed.stderr.strip())
    return os.path.join(out, zip_name_for(version))


def toolchain_note():
    here = common.installed_versions(TOOLCHAIN)
    other = ["%s %s" % (name, here.get(name, "missing"))
             for name, version in TOOLCHAIN.items()
             if not here.get(name, "").startswith(version)]
    if other:
        return ("note: this machine's toolchain is not the one tools/common.py "
                "names, and other versions give other bytes: " + ", ".join(other))
    return None


def signed_by(exe):
    """Who the intact signature of exe names, as a line of verify's."""
    signer, authority, when = authenticode.signers(exe)
    line = "signed by " + signer
    if authority:
        line += ", time-stamped by %s at %s" % (
            authority, when.strftime("%Y-%m-%d %H:%M:%S UTC"))
    return line


def downloaded(folder):
    """The Download in folder, once its files match SHA256SUMS, which it
    says."""
    names = release_files.check_downloaded(folder)
    print("SHA256SUMS: matches %s" % ", ".join(names))
    exes = given_exes(folder, names)
    versions = list(release_zips(names).values())
    version = versions[0] if versions else pe_image.file_version(exes[EXE_NAME])
    return Download(folder, names, exes, version)


def verify(folder, work):
    download = downloaded(folder)
    clone = build(recorded_commit(download.exes, download.version), work)
    return compare(download, clone, work)


def compare(download, rebuilt, work):
    """Compares each file of download with the release that make dist made
    again in the clone rebuilt, and prints a line for each. Under a signed
    file that is the same, it prints who signed it. Returns whether every
    file is the same."""
    folder, names, exes, version = download
    exe = read(os.path.join(rebuilt, "build", "dist", EXE_NAME))
    # The bare exe and the zip's are mostly the same bytes: judged once.
    exe_differs = {given: exe_verdict(given, exe, work) for given in set(exes.values())}
    all_same = True
    for name in names:
        differs = exe_differs[exes[name]]
        if name != EXE_NAME:
            differs = zip_verdict(os.path.join(folder, name),
                                  repack(rebuilt, exes[name], version, work),
                                  differs)
        all_same &= differs is None
        print("%s: %s" % (name, differs or "same"))
        if differs is None and pe_image.certificate_table(exes[name]):
            print("  " + signed_by(exes[name]))
    if not all_same:
        note = toolchain_note()
        if note:
            print(note)
    return all_same


def release_folder():
    folder = os.environ.get("RELEASE")
    if not folder:
        raise Failure(USAGE)
    if os.path.isfile(folder):
        raise Failure("RELEASE=%s is a file: give the folder that holds it and "
                      "SHA256SUMS" % folder)
    if not os.path.isdir(folder):
        raise Failure("RELEASE=%s: there is no such folder" % folder)
    return os.path.abspath(folder)


def main():
    common.raise_on((signal.SIGTERM, signal.SIGINT, signal.SIGHUP))
    drop_git_variables()
    work = None
    try:
        folder = release_folder()
        work = tempfile.mkdtemp(prefix="verify-release-")
        same = verify(folder, work)
    except Failure as failure:
        sys.exit("verify: %s" % failure)
    finally:
        if work:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
