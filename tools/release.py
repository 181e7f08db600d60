"""Packs a release into OUT: the zip that a Windows user downloads, the bare
exe beside it, and SHA256SUMS for both, the exe signed where SIGN_PFX is set
(sign_exe.py). The same inputs give the same bytes. OUT must not be
there yet: make dist, which holds the clone's lock, sets the previous
release aside first.

    release.py EXE VERSION EPOCH_FILE OUT
"""

import hashlib
import os
import re
import shutil
import signal
import sys
import tempfile
import unicodedata

import common
import pe_image
from common import (EXE_NAME, SIGN_VARIABLES, SUMS_NAME, USERS_PART_ENDS, Failure,
                    zip_name_for)

ROOT = common.ROOT
SIGN_EXE = os.path.join(ROOT, "tools", "sign_exe.py")
# The signer may wait a minute for its password from a pipe, then runs
# osslsigncode, whose own limit fires first; this leaves room for both.
SIGN_SECONDS = 4 * common.TOOL_SECONDS + 60


def display_width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


# Notepad does not wrap by default, and the Chinese README keeps each
# paragraph on one line: the guide breaks a long Chinese line where a reader
# would, after a Chinese mark or at a space, never inside a phrase. The
# English README is wrapped already.
WIDTH = 78
BREAK_AFTER = "，。；：、）！？"


def wrapped(line):
    """line as lines of WIDTH columns at most, a list item's with its
    indent."""
    item = re.match(r"^(?:[-*]|\d+\.) ", line)
    indent = " " * (len(item[0]) if item else 0)
    lines = []
    while display_width(line) > WIDTH:
        cut, width = None, 0
        for at, c in enumerate(line):
            width += display_width(c)
            if width > WIDTH:
                break
            if c in BREAK_AFTER:
                cut = at + 1
            elif c == " " and at > len(indent):
                cut = at
        if not cut:
            break
        lines.append(line[:cut].rstrip())
        line = indent + line[cut:].lstrip()
    return lines + [line]


def plain_text(markdown):
    """The Markdown a README is written in, as text to read in Notepad."""
    lines, in_code = [], False
    for line in markdown.splitlines():
        if line.startswith("```"):
            in_code = not in_code
        elif in_code:
            lines.append("    " + line if line else "")
        elif heading := re.match(r"^(#+) (.*)$", line):
            title = heading[2]
            lines += [title, ("=" if len(heading[1]) == 1 else "-")
                      * display_width(title)]
        else:
            # The zip holds each README as .txt; a link names the file.
            line = re.sub(r"\[([^\]]+)\]\(([^)]+)\.md\)", r"\1 (\2.txt)", line)
            line = line.replace("`", "")
            lines += wrapped(line) if re.search("[\u3400-\u9fff]", line) else [line]
    return "\n".join(lines).strip("\n") + "\n"


def users_part(path, version):
    """The guide that ships with a release: the README's part for users, in
    which <version>, or <版本号>, is the release's own."""
    with open(path, encoding="utf-8") as file:
        markdown = file.read()
    if USERS_PART_ENDS not in markdown:
        raise Failure("%s has no line '%s'" % (path, USERS_PART_ENDS))
    guide = plain_text(markdown.split(USERS_PART_ENDS)[0])
    return guide.replace("<version>", version).replace("<版本号>", version)


def built_from(commit):
    """The lines that end each guide, in English and in Chinese, naming the
    commit that the exe records."""
    sha, dirty = commit.split("-")[0], commit.endswith("-dirty")
    if dirty:
        return ("\nThis copy was built from commit %s with uncommitted changes,"
                "\nso it cannot be checked against its source.\n" % sha,
                "\n此版本由提交 %s 加上未提交的改动构建，\n因此无法与源代码核对。\n"
                % sha)
    return ("\nThis copy was built from commit %s.\n" % sha,
            "\n此版本由提交 %s 构建。\n" % sha)


def for_notepad(text):
    """UTF-8 with a byte-order mark and CR LF, which every Notepad from
    Windows 7 on reads right."""
    return b"\xef\xbb\xbf" + text.replace("\n", "\r\n").encode("utf-8")


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def password_descriptors(path):
    """Returns (N,) where path is /dev/fd/N, as a shell's process
    substitution <(...) names it, and N is open here; otherwise (), and the
    signer then says that it cannot read the file."""
    found = re.fullmatch(r"/dev/fd/([0-9]+)", path)
    if not found:
        return ()
    try:
        os.fstat(int(found[1]))
    except OSError:
        return ()
    return (int(found[1]),)


def signed(exe, shipped, epoch):
    """Signs exe into shipped, and returns the signer's name. The signer
    runs as a program of its own, in a process group that is ended,
    osslsigncode with it, if the release is stopped. It gets this process's
    standard input and the descriptor that SIGN_PASSWORD_FILE names, where
    the password may come from."""
    status, out, err = common.run_in_group(
        [sys.executable, SIGN_EXE, exe, shipped, str(epoch)], SIGN_SECONDS, stdin=None,
        pass_fds=password_descriptors(os.environ.get("SIGN_PASSWORD_FILE", "")))
    said = err.decode(errors="replace").strip().splitlines()
    if status != 0:
        raise Failure(said[-1] if said else "signing failed, with status %d" % status)
    return out.decode().strip()


def pack(exe, version, epoch, folder):
    """Packs the release into folder; returns the signer's name, or None."""
    shipped = os.path.join(folder, EXE_NAME)
    signer = None
    if os.environ.get("SIGN_PFX"):
        signer = signed(exe, shipped, epoch)
    else:
        shutil.copyfile(exe, shipped)
    with open(shipped, "rb") as file:
        exe_bytes = file.read()
    commit = pe_image.source_commit(exe_bytes)
    if not commit:
        raise Failure("the exe records no commit: build it in a git clone, or "
                      "set SOURCE_COMMIT")
    english, chinese = built_from(commit)
    with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as file:
        license_text = file.read()
    entries = [
        common.zip_entry(EXE_NAME, exe_bytes, epoch),
        common.zip_entry("README.txt", for_notepad(users_part(
            os.path.join(ROOT, "README.md"), version) + english), epoch),
        common.zip_entry("README.zh-CN.txt", for_notepad(users_part(
            os.path.join(ROOT, "README.zh-CN.md"), version) + chinese), epoch),
        common.zip_entry("LICENSE.txt", for_notepad(license_text), epoch),
    ]
    zip_name = zip_name_for(version)
    common.write_zip(os.path.join(folder, zip_name), entries)
    with open(os.path.join(folder, SUMS_NAME), "w", encoding="ascii",
              newline="\n") as file:
        for name in (zip_name, EXE_NAME):
            file.write("%s  %s\n" % (sha256(os.path.join(folder, name)), name))
    return signer


def misspelt_signing():
    """A note on SIGN_ variables that nothing reads, as a misspelt one."""
    unread = sorted(name for name in os.environ if name.startswith("SIGN_")
                    and name not in SIGN_VARIABLES)
    if not unread:
        return ""
    return " (%s is set, but only %s are read)" % (
        ", ".join(unread), ", ".join(SIGN_VARIABLES))


def read_epoch(path):
    """The build's time: from 1980, which a zip can date, to the last second
    that the PE header's 32 bits can hold."""
    with open(path, encoding="ascii") as file:
        text = file.read().strip()
    if not re.fullmatch(r"[0-9]{1,10}", text) or not (
            common.FIRST_ZIP_SECOND <= int(text) <= 0xFFFFFFFF):
        raise Failure("the build's time, %r, is not seconds since 1970 from "
                      "1980 to 2106" % text[:24])
    return int(text)


def make_release(exe, version, epoch_file, out):
    """Packs the release into out, whole or not at all; returns the
    signer's name, or None."""
    epoch = read_epoch(epoch_file)
    if os.path.lexists(out):
        raise Failure("%s is there already: remove it first, as make dist does"
                      % out)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    staging = tempfile.mkdtemp(prefix=".dist-", dir=os.path.dirname(out))
    try:
        signer = pack(exe, version, epoch, staging)
        os.chmod(staging, common.as_umask_leaves(0o777))
        os.rename(staging, out)
    finally:
        shutil.rmtree(staging, ignore_errors=True)  # gone if renamed
    return signer


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    exe, version, epoch_file, out = sys.argv[1:]
    out = os.path.abspath(out)
    common.raise_on((signal.SIGTERM, signal.SIGINT, signal.SIGHUP))
    try:
        signer = make_release(exe, version, epoch_file, out)
    except common.Stopped as stopped:
        sys.exit("release: %s; no release was made" % stopped)
    except Failure as failure:
        sys.exit("release: %s" % failure)
    # From the clone, where the release is its own, as make dist makes it.
    inside = os.path.relpath(out, ROOT)
    shown = out if inside.startswith(os.pardir) else inside
    print("release: %s, %s%s" % (shown, common.signing_status(signer),
                                  misspelt_signing()))


if __name__ == "__main__":
    main()
