"""What a release holds, and the first check of a downloaded one: every file
against SHA256SUMS, then its zip unpacked. The Windows checks run it on
Windows' own Python, so it uses the standard library alone, and nothing of
it is POSIX-only.

    release_files.py FOLDER [UNPACK_TO]

FOLDER must hold the whole release, as check_release() says. With
UNPACK_TO, the zip's files are written there.
"""

import hashlib
import json
import os
import re
import stat
import sys
import zipfile

from common import (EXE_NAME, MANIFESTS_NAME, NOTES_NAME, SCOOP_NAME, SUMS_NAME,
                    Failure, release_zips, winget_zip_name_for, zip_name_for)

# sha256sum writes "HASH  NAME", or "HASH *NAME" in binary mode; PowerShell
# prints the hash in upper case.
SUMS_LINE = re.compile(r"^([0-9a-fA-F]{64}) [ *]([^/\\]+)$")
# No release comes near these; a file past them is not one of ours.
MOST_SUMS_BYTES = 4096
MOST_FILE_BYTES = 16 * 1024 * 1024
# How the winget installer manifest gives the zip's hash, in upper case.
INSTALLER_SHA256 = re.compile(
    rb"^\s*(?:-\s+)?InstallerSha256:\s*[\"']?([0-9A-Fa-f]{64})[\"']?\s*$", re.M)


def read_regular(path, most=MOST_FILE_BYTES):
    """The bytes of a regular file; anything else, a FIFO that would hang
    the read or a link that leads elsewhere, is refused before it is
    opened."""
    name = os.path.basename(path)
    try:
        found = os.lstat(path)
    except FileNotFoundError:
        raise Failure("%s is missing" % name) from None
    except OSError as error:
        raise Failure("%s cannot be read: %s" % (name, error.strerror)) from None
    if not stat.S_ISREG(found.st_mode):
        raise Failure("%s is not a regular file" % name)
    if found.st_size > most:
        raise Failure("%s is larger than any release's (%d bytes)"
                      % (name, found.st_size))
    with open(path, "rb") as file:
        return file.read(most + 1)


def parse_sums(data):
    """{name: lower-case hex} from SHA256SUMS's bytes."""
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        raise Failure("%s is not ASCII" % SUMS_NAME) from None
    listed = {}
    for number, line in enumerate(text.split("\n"), 1):
        line = line.rstrip("\r")
        if not line:
            continue
        shape = SUMS_LINE.match(line)
        if not shape or shape[2] in (".", ".."):
            raise Failure("%s line %d is not a SHA-256 and a file name"
                          % (SUMS_NAME, number))
        digest, name = shape[1].lower(), shape[2]
        if name in listed:
            raise Failure("%s line %d lists %s again" % (SUMS_NAME, number, name))
        listed[name] = digest
    if not listed:
        raise Failure("%s lists no file" % SUMS_NAME)
    return listed


def listed_in(folder):
    """{name: SHA-256} that the folder's SHA256SUMS lists, and the names of
    the folder's files."""
    if not os.path.isdir(folder):
        raise Failure("%s is not a folder" % folder)
    if not os.path.lexists(os.path.join(folder, SUMS_NAME)):
        raise Failure("%s holds no %s" % (folder, SUMS_NAME))
    listed = parse_sums(read_regular(os.path.join(folder, SUMS_NAME),
                                     MOST_SUMS_BYTES))
    return listed, set(os.listdir(folder))


def match(folder, listed):
    """Returns listed once each of its files in folder has the SHA-256 that
    it lists; raises Failure for the first that does not."""
    for name, digest in listed.items():
        data = read_regular(os.path.join(folder, name))
        if hashlib.sha256(data).hexdigest() != digest:
            raise Failure("%s does not match %s" % (name, SUMS_NAME))
    return listed


def check_release(folder):
    """Returns {name: SHA-256} of the release in folder, in SHA256SUMS's
    order, once each listed file is there and matches, and each file there
    is listed. The exceptions are the notes, the manifests folder that make
    manifests writes, and what a release page carries beside the release:
    the Scoop manifest and the winget zip, each of which must name the
    release zip's own SHA-256."""
    listed, present = listed_in(folder)
    published = sorted(present & ({SCOOP_NAME} | {
        winget_zip_name_for(version) for version in release_zips(listed).values()}))
    unlisted = sorted(present - set(listed) - set(published) - {SUMS_NAME, NOTES_NAME})
    if MANIFESTS_NAME in unlisted and os.path.isdir(os.path.join(folder, MANIFESTS_NAME)):
        unlisted.remove(MANIFESTS_NAME)
    if unlisted:
        raise Failure("%s is not in %s" % (unlisted[0], SUMS_NAME))
    match(folder, listed)
    for name in published:
        name_the_zip(folder, name, listed)
    return listed


def renamed(name, listed):
    """The listed name that name is, with " (1)" or the like put before its
    extension, as a browser names a file that it downloads again; or None."""
    found = re.fullmatch(r"(.+) \(\d+\)(\.[^.]+)?", name)
    original = found and found[1] + (found[2] or "")
    return original if original in listed else None


def check_downloaded(folder):
    """Returns {name: SHA-256} of the files in folder that SHA256SUMS
    lists, in its order, once each matches. The folder may hold other
    files, as a user's downloads folder does, and they are left alone,
    except an exe or a release zip that SHA256SUMS does not list, which is
    refused."""
    listed, present = listed_in(folder)
    unlisted = present - set(listed)
    ours = sorted(name for name in unlisted
                  if name.lower().endswith(".exe") or renamed(name, listed))
    ours += sorted(release_zips(unlisted))
    if ours:
        original = renamed(ours[0], listed)
        raise Failure("%s is not in %s%s" % (ours[0], SUMS_NAME, (
            ": a browser may have renamed %s so, downloading it again" % original)
            if original else ""))
    listed = {name: digest for name, digest in listed.items() if name in present}
    if not listed:
        raise Failure("%s holds none of the files that %s lists"
                      % (folder, SUMS_NAME))
    return match(folder, listed)


def name_the_zip(folder, name, listed):
    """Refuses a manifest from the release page, the Scoop file or the
    winget zip, unless every hash it gives is the release zip's."""
    zips = list(release_zips(listed))
    if len(zips) != 1:
        raise Failure("%s is beside no one release zip" % name)
    path = os.path.join(folder, name)
    if name == SCOOP_NAME:
        try:
            hashes = [json.loads(read_regular(path))["architecture"]["64bit"]["hash"]]
        except (ValueError, KeyError, TypeError):
            raise Failure("%s is not a Scoop manifest of ours" % name) from None
    else:
        hashes = [found.decode() for _, data in stored_entries(path)
                  for found in INSTALLER_SHA256.findall(data)]
    if not hashes or {str(h).lower() for h in hashes} != {listed[zips[0]]}:
        raise Failure("%s does not give the SHA-256 of %s" % (name, zips[0]))


def checked_release(folder):
    """The version, {name: SHA-256} and the exe of the release in folder,
    once check_release() passes and the one zip holds the bare exe; else
    fails with one line that says what to do."""
    try:
        digests = check_release(folder)
        versions = list(release_zips(digests).values())
        whole = len(versions) == 1 and EXE_NAME in digests
        if whole:
            exe = read_regular(os.path.join(folder, EXE_NAME))
            zipped = dict(stored_entries(os.path.join(folder, zip_name_for(versions[0]))))
    except Failure as failure:
        # What is wrong is a file's; the fix is to make the whole release.
        raise Failure("%s (in %s): run make dist again" % (failure, folder)) from None
    if not whole:
        raise Failure("%s holds no one release zip and exe: run make dist first"
                      % folder)
    if zipped.get(EXE_NAME) != exe:
        raise Failure("the zip's %s is not the bare one" % EXE_NAME)
    return versions[0], digests, exe


def stored_entries(path):
    """[(name, bytes)] of a release zip, whose entries are flat and stored:
    nothing is inflated, so no entry can be larger than the zip."""
    try:
        with zipfile.ZipFile(path) as archive:
            entries = []
            for info in archive.infolist():
                name = info.filename
                if (not re.fullmatch(r"[\w.-]+", name) or name.startswith(".")
                        or info.compress_type != zipfile.ZIP_STORED
                        or info.flag_bits & 0x1
                        or info.file_size > MOST_FILE_BYTES):
                    raise Failure("%s holds %r, which no release of ours "
                                  "does" % (os.path.basename(path), name))
                entries.append((name, archive.read(info)))
            return entries
    except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError, OSError,
            NotImplementedError) as error:
        raise Failure("%s is not a zip that a release of ours holds: %s"
                      % (os.path.basename(path), error)) from None


def unpack(folder, names, destination):
    zips = list(release_zips(names))
    if len(zips) != 1:
        raise Failure("%s holds no one release zip" % folder)
    entries = stored_entries(os.path.join(folder, zips[0]))
    os.makedirs(destination, exist_ok=True)
    for name, data in entries:
        with open(os.path.join(destination, name), "wb") as file:
            file.write(data)
    return zips[0], [name for name, _ in entries]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    folder = sys.argv[1]
    try:
        names = check_release(folder)
        for name in names:
            print("%s: matches %s" % (name, SUMS_NAME))
        if len(sys.argv) == 3:
            zip_name, entries = unpack(folder, names, sys.argv[2])
            print("%s: unpacked %s into %s" % (zip_name, ", ".join(entries),
                                               sys.argv[2]))
    except Failure as failure:
        sys.exit("release: %s" % failure)


if __name__ == "__main__":
    main()
