"""Checks make verify: a release made in one clone, checked from another
folder as a user downloaded it, true or tampered with.

    test_verify.py SOURCE_DIR VERSION FIXTURE make
    test_verify.py SOURCE_DIR VERSION FIXTURE GROUP

The first makes the releases in the folder FIXTURE, once, for the groups of
checks, which run side by side; the second runs one group of the checks
that GROUPS names.
"""

import concurrent.futures
import contextlib
import io
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from unittest import mock

import authenticode
from asn1crypto import parser as asn1_parser
import fixtures
import pe_image
import verify_release
from common import EXE_NAME, Failure, zip_name_for
from verify_release import BUILD_TIMEOUT_SECONDS
from fixtures import (DAY, TimeStampAuthority, committed_copy, deflated, flip_byte,
                      git, make_ca, make_pfx, read, rewritten, clean_env, script,
                      write_sums)

# Each verify builds the release anew, within the limit that verify sets;
# the test's own is a little longer, so that verify's fires first.
VERIFY_TIMEOUT_SECONDS = BUILD_TIMEOUT_SECONDS + 100


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)
    return path


# Tamperings of a release: each takes the folder and its zip's name, and
# changes a few bytes, then SHA256SUMS to match, as one who forged the
# download would.

def patch(path, at, data):
    with open(path, "r+b") as file:
        file.seek(at)
        file.write(data)


def central_entry(path, index=0):
    data, at = read(path), -1
    for _ in range(index + 1):
        at = data.index(b"PK\x01\x02", at + 1)
    return at


def hidden_entry_in_front(path):
    data = read(path)
    hidden = b"hidden.txt"
    body = b"run me"
    local = struct.pack("<4sHHHHHIIIHH", b"PK\x03\x04", 10, 0, 0, 0, 0x21,
                        zipfile.crc32(body), len(body), len(body), len(hidden), 0)
    write(path, local + hidden + body + data)


def comment_on(info, data):
    info.comment = b"see the release page"
    return data


def extra_on(info, data):
    info.extra = struct.pack("<HH", 0xCAFE, 4) + b"data"
    return data


def signature_grown(path):
    """64 bytes put after the PKCS#7 blob, inside the certificate table, with
    its size and the WIN_CERTIFICATE's length grown to match."""
    data = bytearray(read(path))
    directory = pe_image.pe_header(bytes(data)) + pe_image.CERTIFICATE_DIRECTORY
    offset, size = struct.unpack_from("<II", data, directory)
    struct.pack_into("<I", data, directory + 4, size + 64)
    struct.pack_into("<I", data, offset, size + 64)
    write(path, bytes(data) + b"\x5a" * 64)


def signature_blob(data):
    """Where the PKCS#7 blob starts in a signed exe, and its length."""
    offset, _ = pe_image.certificate_table(data)
    return offset + 8, authenticode.der_length(data[offset + 8:])


def der_elements(der, at=0, end=None):
    """(start, first byte of the value, last byte) of each DER element from
    at to end, and of each element inside one that holds others."""
    end = len(der) if end is None else end
    while at < end:
        _, constructed, _, header, contents, trailer = asn1_parser.parse(der[at:end])
        value = at + len(header)
        yield at, value, value + len(contents) - 1
        if constructed:
            yield from der_elements(der, value, value + len(contents))
        at = value + len(contents) + len(trailer)


def signature_value_changed(path):
    """A byte of the signer's signature value, the last of the blob."""
    data = read(path)
    start, length = signature_blob(data)
    flip_byte(path, start + length - 10)


def time_stamp_token(data):
    """The time stamp's token in a signed exe: its place and the token."""
    start, length = signature_blob(data)
    layout = authenticode.laid_out(data[start:start + length])
    token = layout.token.dump()
    return data.index(token, start), layout.token


def authority_certificate_changed(path):
    """A byte of the signature value of the time-stamp authority's
    certificate, its last, which the token carries."""
    data = read(path)
    at, token = time_stamp_token(data)
    certificate = token["content"]["certificates"][0].chosen.dump()
    flip_byte(path, data.index(certificate, at) + len(certificate) - 1)


def token_signature_changed(path):
    """A byte of the authority's signature value in the token."""
    data = read(path)
    at, token = time_stamp_token(data)
    value = token["content"]["signer_infos"][0]["signature"].contents
    flip_byte(path, data.index(value, at) + len(value) // 2)


def read_blob(exe):
    start, length = signature_blob(exe)
    return exe[start:start + length]


def with_last_replaced(der, depth, new):
    """der with the last element inside it, depth levels down, replaced by
    new, and each length on the way made to fit."""
    class_, method, tag, _, contents, _ = asn1_parser.parse(der)
    children, at = [], 0
    while at < len(contents):
        _, _, _, header, value, trailer = asn1_parser.parse(contents[at:])
        children.append(contents[at:at + len(header) + len(value) + len(trailer)])
        at += len(children[-1])
    children[-1] = new if depth == 1 else with_last_replaced(children[-1], depth - 1, new)
    return asn1_parser.emit(class_, method, tag, b"".join(children))


def with_signer_info_changed(exe, change):
    """exe with its signer info as change(signer_info) leaves it, in a
    certificate table made to fit the new signature. The signer info is the
    last element of the signer infos, of the SignedData, of the [0] that
    holds it, and of the ContentInfo, so only it is encoded again: change
    must set the field of the signer info that it changes."""
    blob = read_blob(exe)
    signer_info = authenticode.AuthenticodeSignature.load(blob)["content"]["signer_infos"][0]
    change(signer_info)
    der = with_last_replaced(blob, 4, signer_info.dump())
    table = struct.pack("<IHH", 8 + len(der), 0x0200, 0x0002) + der
    table += b"\0" * (-len(table) % 8)
    start, _ = signature_blob(exe)
    data = bytearray(exe[:start - 8])
    directory = pe_image.pe_header(exe) + pe_image.CERTIFICATE_DIRECTORY
    struct.pack_into("<I", data, directory + 4, len(table))
    return bytes(data) + table


def code_changed_under_the_signature(path):
    """A byte of the program itself, which the signature signs."""
    flip_byte(path, 0x400 + 0x40)


def without_the_exe(path):
    with zipfile.ZipFile(path) as archive:
        entries = [(info, archive.read(info)) for info in archive.infolist()
                   if info.filename != EXE_NAME]
    with zipfile.ZipFile(path, "w") as archive:
        for info, data in entries:
            archive.writestr(info, data)


def in_zip(change):
    return lambda folder, zip_name: change(os.path.join(folder, zip_name))


def in_exe(change):
    return lambda folder, zip_name: change(os.path.join(folder, EXE_NAME))


# A code-signing certificate whose key identifier is its issuer's.
KEY_ID_CONFIG = """\
[req]
distinguished_name = name
[name]
[issuer]
subjectKeyIdentifier = 01:02:03:04
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign
[leaf]
subjectKeyIdentifier = 01:02:03:04
authorityKeyIdentifier = keyid:always, issuer:always
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
"""
TRUE = "the true release"
SIGNED = "the signed release"
CHAINED = "a release signed by a certificate whose issuer it carries"
LEAF_ONLY = "a release signed by a certificate whose issuer it does not carry"
STAMPED = "a release signed by a certificate whose issuer it carries, time-stamped"
UNCHAINED_STAMP = ("a release time-stamped by an authority whose issuer the token "
                   "does not carry")
# What verify says under a file of STAMPED that is the same.
STAMPED_BY = re.compile(r"^  signed by CN=verify-stamped, time-stamped by "
                        r"CN=verify-tsa at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$")
# (what, which release, tampering, what verify says): a line of its output
# for "differs", or the one line of its errors where it stops.
TAMPERED = (
    ("a byte of the exe's stub", TRUE, in_exe(lambda p: flip_byte(p, 0x60)),
     "%s: differs: the headers, from byte 96" % EXE_NAME),
    ("a hidden entry in front of the zip", TRUE, in_zip(hidden_entry_in_front),
     "ZIP: differs: %s's local header" % EXE_NAME),
    ("bytes after the zip's end record", TRUE,
     in_zip(lambda p: write(p, read(p) + b"appended")),
     "ZIP: differs: bytes after the end record"),
    ("an archive comment", TRUE, in_zip(lambda p: rewritten_comment(p)),
     "ZIP: differs: the end record"),
    ("an entry comment", TRUE, in_zip(lambda p: rewritten(p, comment_on)),
     "ZIP: differs: %s's central directory entry" % EXE_NAME),
    ("an extra field with a payload", TRUE, in_zip(lambda p: rewritten(p, extra_on)),
     "ZIP: differs: %s's local header" % EXE_NAME),
    ("the flag bits of an entry", TRUE,
     in_zip(lambda p: patch(p, central_entry(p, 1) + 8, b"\x00\x08")),
     "ZIP: differs: README.txt's central directory entry"),
    ("the internal attributes of an entry", TRUE,
     in_zip(lambda p: patch(p, central_entry(p, 2) + 36, b"\x01")),
     "ZIP: differs: README.zh-CN.txt's central directory entry"),
    ("the system an entry was made by", TRUE,
     in_zip(lambda p: patch(p, central_entry(p, 3) + 5, b"\x03")),
     "ZIP: differs: LICENSE.txt's central directory entry"),
    ("a changed guide", TRUE, in_zip(lambda p: rewritten(p, guide_changed)),
     "ZIP: differs: README.txt's local header"),  # its CRC-32 comes first
    ("bytes appended to the bare exe", TRUE,
     in_exe(lambda p: write(p, read(p) + b"appended")),
     "%s: differs: it is longer" % EXE_NAME),
    ("bytes grown inside the signature", SIGNED, in_exe(signature_grown),
     "%s: differs: its certificate table holds more than the signature" % EXE_NAME),
    ("a byte after the signature", SIGNED, in_exe(lambda p: write(p, read(p) + b"\0")),
     "%s: differs: its certificate table is not the end of the file" % EXE_NAME),
    ("a byte of the signature value", SIGNED, in_exe(signature_value_changed),
     "%s: differs: its signature does not verify with its signer's certificate"
     % EXE_NAME),
    ("a byte of the program that the signature signs", SIGNED,
     in_exe(code_changed_under_the_signature),
     "%s: differs: its signature does not cover the file" % EXE_NAME),
    ("a byte of the time-stamp authority's certificate", STAMPED,
     in_exe(authority_certificate_changed),
     "%s: differs: its signature carries a certificate that does not verify against "
     "its issuer: CN=verify-tsa" % EXE_NAME),
    ("a byte of the time stamp's signature value", STAMPED, in_exe(token_signature_changed),
     "%s: differs: its signature's time stamp does not verify with its authority's "
     "certificate" % EXE_NAME),
    ("a signature that does not carry its signer's issuer", LEAF_ONLY,
     lambda folder, zip_name: None,
     "%s: cannot check: its signer's certificate was issued by CN=verify-ca, "
     "which the signature does not carry" % EXE_NAME),
    ("a zip that holds no exe", TRUE, in_zip(without_the_exe),
     "verify: ZIP holds no %s: this is not a release that this project makes"
     % EXE_NAME),
    ("random bytes as the exe", TRUE, in_exe(lambda p: write(p, os.urandom(4096))),
     "verify: %s is not a 64-bit Windows exe" % EXE_NAME),
    ("an exe shorter than its headers", TRUE, in_exe(lambda p: write(p, read(p)[:0x50])),
     "verify: %s is not a 64-bit Windows exe: it is shorter than its headers"
     % EXE_NAME),
    ("a truncated zip", TRUE, in_zip(lambda p: write(p, read(p)[:-30])),
     "verify: ZIP is not a zip that a release of ours holds: File is not a zip"
     " file"),
    ("a bad CRC", TRUE, in_zip(lambda p: replace_in(p, b"SmartScreen", b"SmartScreem")),
     "verify: ZIP is not a zip that a release of ours holds: Bad CRC-32 for "
     "file 'README.txt'"),
    ("an encrypted entry", TRUE,
     in_zip(lambda p: patch(p, central_entry(p, 0) + 8, b"\x01")),
     "verify: ZIP holds 'pointer-precision-toggle.exe', which no release of ours "
     "does"),
    ("a deflated entry, which verify never inflates", TRUE,
     in_zip(lambda p: rewritten(p, deflated(EXE_NAME))),
     "verify: ZIP holds 'pointer-precision-toggle.exe', which no release of ours "
     "does"),
    ("a local name other than the central one", TRUE,
     in_zip(lambda p: local_name_changed(p)),
     "verify: ZIP is not a zip that a release of ours holds: File name in "
     "directory 'README.txt' and header b'READMF.txt' differ."),
)


def local_name_changed(path):
    """README.txt's local header names READMF.txt."""
    data = read(path)
    at = data.index(b"PK\x03\x04", 1)
    assert data[at + 30:at + 40] == b"README.txt"
    patch(path, at + 30 + len("READM"), b"F")


def guide_changed(info, data):
    """A word of the English guide changed."""
    if info.filename == "README.txt":
        return data.replace(b"SmartScreen", b"SmartScreem")
    return data


def rewritten_comment(path):
    with zipfile.ZipFile(path, "a") as archive:
        archive.comment = b"hello"


def replace_in(path, old, new):
    data = read(path)
    assert data.count(old) >= 1, old
    write(path, data.replace(old, new, 1))


def signed_release(folder, repo, name="verify-signer", pfx=None, timestamp_url=None,
                   **certificate):
    """The release of repo's build signed by a throwaway certificate of that
    name, self-signed unless make_pfx is told otherwise, or by pfx, and
    time-stamped where a URL is given."""
    now = time.time()
    password_file = os.path.join(folder, name + "-password")
    with open(password_file, "w", encoding="utf-8") as file:
        file.write("pw-verify\n")
    pfx = pfx or make_pfx(folder, name, "pw-verify", now - DAY, now + DAY, **certificate)
    signed = os.path.join(folder, name + "-release")
    build = os.path.join(repo, "build", "windows")
    made = fixtures.Build(repo, os.path.join(build, EXE_NAME), VERSION,
                          os.path.join(build, "source-date-epoch")).run_release(
        signed, SIGN_PFX=pfx, SIGN_PASSWORD_FILE=password_file,
        SIGN_TIMESTAMP_URL=timestamp_url)
    assert made.returncode == 0, made.stderr
    assert name.encode() in read(os.path.join(signed, EXE_NAME)), "not signed"
    return signed


def make_releases(fixture):
    """Makes, in the folder fixture, a repository of the sources, its
    release, and the same release signed in each way that the checks need;
    index.json names them."""
    shutil.rmtree(fixture, ignore_errors=True)
    os.makedirs(fixture)
    repo = os.path.join(fixture, "source")
    commit = committed_copy(SOURCE, repo, "the release")
    subprocess.run(["make", "-s", "dist"], cwd=repo, env=clean_env(), check=True,
                   capture_output=True, timeout=VERIFY_TIMEOUT_SECONDS)
    ca = make_ca(fixture, "verify-ca")

    def stamped(signer, authority, with_chain):
        with TimeStampAuthority(fixture, authority, with_chain) as stamping:
            return signed_release(fixture, repo, signer, ca=ca, timestamp_url=stamping.url)
    # The signed releases are made side by side; each signs in a folder of
    # its own.
    with concurrent.futures.ThreadPoolExecutor(5) as pool:
        making = {SIGNED: pool.submit(signed_release, fixture, repo),
                  CHAINED: pool.submit(signed_release, fixture, repo, "verify-issued", ca=ca),
                  LEAF_ONLY: pool.submit(signed_release, fixture, repo, "verify-leaf-only",
                                         ca=ca, with_chain=False),
                  STAMPED: pool.submit(stamped, "verify-stamped", "verify-tsa", True),
                  UNCHAINED_STAMP: pool.submit(stamped, "verify-unchained",
                                               "verify-unchained-tsa", False)}
        releases = {which: future.result() for which, future in making.items()}
    releases[TRUE] = os.path.join(repo, "build", "dist")
    with open(os.path.join(fixture, "index.json"), "w", encoding="utf-8") as file:
        json.dump({"commit": commit, "releases": releases}, file)


class Verify(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="toggle-verify-")
        with open(os.path.join(FIXTURE, "index.json"), encoding="utf-8") as file:
            index = json.load(file)
        cls.commit, cls.releases = index["commit"], index["releases"]
        cls.zip_name = zip_name_for(VERSION)
        # Each group works in a clone of its own, since git status rewrites a
        # clone's index. The rebuild that the checks compare with is the
        # fixture's release, and the build's time that packs it again.
        cls.repo = os.path.join(cls.folder.name, "source")
        fixture_repo = os.path.join(FIXTURE, "source")
        git(cls.folder.name, "clone", "--quiet", fixture_repo, cls.repo)
        shutil.copytree(os.path.join(fixture_repo, "build", "dist"),
                        os.path.join(cls.repo, "build", "dist"))
        os.makedirs(os.path.join(cls.repo, "build", "windows"))
        for name in ("source-date-epoch", EXE_NAME):
            shutil.copy(os.path.join(fixture_repo, "build", "windows", name),
                        os.path.join(cls.repo, "build", "windows"))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def download(self, which=TRUE, name=None):
        """A copy of a release, as a user keeps it, elsewhere."""
        folder = tempfile.mkdtemp(dir=self.folder.name, prefix="download-")
        folder = os.path.join(folder, name or "release")
        shutil.copytree(self.releases[which], folder)
        return folder

    def verify(self, release, repo=None, **env):
        """Runs make verify; it leaves the clone as it was, and no folder of
        its own behind."""
        repo = repo or self.repo
        before = self.state_of(repo)
        temporary = tempfile.mkdtemp(dir=self.folder.name)
        checked = subprocess.run(["make", "-s", "verify"], cwd=repo,
                                 env=clean_env(RELEASE=release, TMPDIR=temporary,
                                               PYTHONDONTWRITEBYTECODE=None, **env),
                                 capture_output=True, text=True,
                                 timeout=VERIFY_TIMEOUT_SECONDS)
        self.assertEqual(os.listdir(temporary), [], "left behind")
        self.assertEqual(self.state_of(repo), before, "the clone changed")
        return checked

    @staticmethod
    def state_of(repo):
        shown = subprocess.run(
            ["git", "-C", repo, "status", "--porcelain", "--ignored"],
            env=clean_env(), capture_output=True, text=True, check=True).stdout
        refs = subprocess.run(["git", "-C", repo, "show-ref", "--head"],
                              env=clean_env(), capture_output=True, text=True).stdout
        index = read(os.path.join(repo, ".git", "index"))
        return shown, refs, index

    def assert_same(self, checked):
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn(self.zip_name + ": same", checked.stdout.splitlines())
        self.assertIn(EXE_NAME + ": same", checked.stdout.splitlines())

    def assert_stops(self, checked, line):
        self.assertNotEqual(checked.returncode, 0)
        self.assertEqual(checked.stderr.splitlines()[:1], [line], checked.stderr)
        self.assertNotIn(": same", checked.stdout)

    def test_true_releases_are_the_same_in_a_clone_with_no_tag(self):
        self.assertEqual(git(self.repo, "tag"), "")
        for which in (TRUE, SIGNED, CHAINED, STAMPED):
            with self.subTest(which):
                checked = self.verify(self.download(which))
                self.assert_same(checked)
                lines = checked.stdout.splitlines()
                signed = [next(iter(lines[lines.index(name + ": same") + 1:]), "")
                          for name in (self.zip_name, EXE_NAME)]
                if which == TRUE:
                    self.assertFalse([line for line in signed if "signed by" in line])
                elif which == STAMPED:
                    for line in signed:
                        self.assertRegex(line, STAMPED_BY)
                else:
                    self.assertEqual(signed, ["  signed by CN=verify-%s" % (
                        "signer" if which == SIGNED else "issued")] * 2)

    def test_the_exe_alone_or_the_zip_alone_with_sha256sums_is_the_same(self):
        # As the README offers them: SHA256SUMS lists both, a user keeps one.
        for kept in (EXE_NAME, self.zip_name):
            with self.subTest(kept):
                release = self.download(STAMPED)
                for name in (EXE_NAME, self.zip_name):
                    if name != kept:
                        os.remove(os.path.join(release, name))
                checked = self.verify(release)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                lines = checked.stdout.splitlines()
                self.assertEqual(lines[:3], ["SHA256SUMS: matches " + kept, kept + ": same",
                                             lines[2]])
                self.assertRegex(lines[2], STAMPED_BY)

    def compared(self, release):
        """What verify says of release against the one rebuild that the
        class made, in this process, as make verify would say it: its lines,
        and whether every file was the same; or its one line where it
        stops, and None."""
        printed = io.StringIO()
        with tempfile.TemporaryDirectory(dir=self.folder.name) as work, \
                contextlib.redirect_stdout(printed):
            try:
                download = verify_release.downloaded(release)
                same = verify_release.compare(download, self.repo, work)
            except Failure as failure:
                return "verify: %s" % failure, None
        return printed.getvalue(), same

    def test_each_tampered_release_differs_or_stops_in_one_line(self):
        for what, which, tamper, says in TAMPERED:
            with self.subTest(what):
                release = self.download(which)
                tamper(release, self.zip_name)
                write_sums(release, sorted(name for name in os.listdir(release)
                                           if name != "SHA256SUMS"))
                said, same = self.compared(release)
                says = says.replace("ZIP", self.zip_name)
                if says.startswith("verify: "):
                    self.assertEqual((said, same), (says, None))
                else:
                    self.assertIs(same, False, said)
                    lines = said.splitlines()
                    self.assertIn(says, lines, said)
                    # A file that differs gets no signer's name under it.
                    after = lines[lines.index(says) + 1:][:1]
                    self.assertFalse(after and after[0].startswith("  signed by"), said)

    def test_a_signature_that_cannot_be_taken_off_differs(self):
        # osslsigncode, which fails to take one off, and does all else.
        stand_ins = tempfile.mkdtemp(dir=self.folder.name)
        script(stand_ins, "osslsigncode", '#!/bin/sh\n[ "$1" = remove-signature ] && '
               '{ echo "Failed"; exit 1; }\nexec %s "$@"\n' % shutil.which("osslsigncode"))
        with mock.patch.dict(os.environ, PATH=stand_ins + os.pathsep + os.environ["PATH"]):
            said, same = self.compared(self.download(SIGNED))
        self.assertIs(same, False)
        self.assertIn("%s: differs: its signature cannot be taken off" % EXE_NAME,
                      said.splitlines())

    def test_a_clone_that_fails_stops_in_gits_own_line(self):
        # git, which cannot clone, and does all else.
        stand_ins = tempfile.mkdtemp(dir=self.folder.name)
        script(stand_ins, "git", '#!/bin/sh\n[ "$1" = clone ] && { echo "fatal: no room '
               'left" >&2; exit 128; }\nexec %s "$@"\n' % shutil.which("git"))
        self.assert_stops(self.verify(self.download(),
                                      PATH=stand_ins + os.pathsep + os.environ["PATH"]),
                          "verify: git clone failed: fatal: no room left")

    def test_bad_input_stops_in_one_line_before_any_build(self):
        release = self.download()
        sums = os.path.join(release, "SHA256SUMS")
        first = read(sums).decode().splitlines()[0]
        twice = self.download()
        write(os.path.join(twice, "SHA256SUMS"),
              read(os.path.join(twice, "SHA256SUMS")) + (first + "\n").encode())
        not_summed = self.download()
        write(os.path.join(not_summed, EXE_NAME),
              read(os.path.join(not_summed, EXE_NAME)) + b"\0")
        zip_alone = self.download()
        write_sums(zip_alone, [self.zip_name])
        no_sums = self.download()
        os.remove(os.path.join(no_sums, "SHA256SUMS"))
        other_exe = self.download()
        shutil.copy(os.path.join(other_exe, EXE_NAME), os.path.join(other_exe, "other.EXE"))
        downloaded_again, renamed_alone = self.download(), self.download()
        again = "pointer-precision-toggle (1).exe"
        shutil.copy(os.path.join(downloaded_again, EXE_NAME),
                    os.path.join(downloaded_again, again))
        os.rename(os.path.join(renamed_alone, EXE_NAME), os.path.join(renamed_alone, again))
        os.remove(os.path.join(renamed_alone, self.zip_name))
        browser = ("verify: %s is not in SHA256SUMS: a browser may have renamed %s so, "
                   "downloading it again" % (again, EXE_NAME))
        injected = os.path.join(self.folder.name, "INJECTED")
        for what, given, says in (
                ("no RELEASE", "", "verify: usage: make verify RELEASE=FOLDER "
                 "[COMMIT=SHA], where FOLDER holds SHA256SUMS with the zip, the "
                 "bare exe, or both"),
                ("a folder that is not there", release + "-gone",
                 "verify: RELEASE=%s-gone: there is no such folder" % release),
                ("a file, not its folder", sums,
                 "verify: RELEASE=%s is a file: give the folder that holds it "
                 "and SHA256SUMS" % sums),
                ("a name listed twice", twice,
                 "verify: SHA256SUMS line 3 lists %s again" % self.zip_name),
                ("a file that SHA256SUMS does not match", not_summed,
                 "verify: %s does not match SHA256SUMS" % EXE_NAME),
                ("a folder without SHA256SUMS", no_sums,
                 "verify: %s holds no SHA256SUMS" % no_sums),
                ("an unlisted exe beside a listed zip", zip_alone,
                 "verify: %s is not in SHA256SUMS" % EXE_NAME),
                ("an unlisted exe of another name", other_exe,
                 "verify: other.EXE is not in SHA256SUMS"),
                ("the exe downloaded again beside it", downloaded_again, browser),
                ("the exe downloaded again alone", renamed_alone, browser),
                ("what make would run", "$(shell touch %s)" % injected,
                 "verify: RELEASE=$(shell touch %s): there is no such folder"
                 % injected)):
            with self.subTest(what):
                self.assert_stops(self.verify(given), says)
        self.assertFalse(os.path.exists(injected), "make ran RELEASE")

    def test_the_users_clone_and_environment_play_no_part(self):
        # Git exports GIT_DIR to hooks; make expands what it is given.
        release = self.download(name="rel$HOME and more")
        checked = self.verify(release, GIT_DIR=os.path.join(self.repo, ".git"),
                              LDFLAGS="-Wl,--no-insert-timestamp",
                              CXXFLAGS="-O0", SOURCE_DATE_EPOCH="1000000000")
        self.assert_same(checked)

    def test_the_commit_comes_from_the_release(self):
        other = os.path.join(self.folder.name, "other-history")
        committed_copy(SOURCE, other, "another commit")
        git(other, "tag", "v" + VERSION)
        self.assert_stops(self.verify(self.download(), repo=other),
                          "verify: the tag v%s names commit %s, but the release "
                          "records %s" % (VERSION, git(other, "rev-parse", "HEAD"),
                                          self.commit))
        self.assert_stops(self.verify(self.download(), COMMIT="nonsense"),
                          "verify: COMMIT=nonsense names no commit in this clone")
        git(other, "tag", "-d", "v" + VERSION)
        another = git(other, "rev-parse", "HEAD")
        self.assert_stops(self.verify(self.download(), repo=other, COMMIT=another),
                          "verify: COMMIT=%s is not %s, the commit that the "
                          "release records" % (another, self.commit))
        self.assert_stops(self.verify(self.download(), repo=other),
                          "verify: this clone lacks commit %s, which the release "
                          "was built from: fetch it (git fetch origin), and run "
                          "make verify again" % self.commit)

    def signature_problem(self, exe):
        """What verify says of a signed exe's signature, without a rebuild."""
        with tempfile.TemporaryDirectory(dir=self.folder.name) as work:
            try:
                return authenticode.problem(exe, work)
            except authenticode.CannotTell as why:
                return "cannot check: %s" % why

    def test_a_byte_changed_anywhere_in_the_signature_is_found(self):
        for which, issuer in ((SIGNED, "verify-signer"), (CHAINED, "verify-ca"),
                              (STAMPED, "verify-(tsa-)?ca")):
            with self.subTest(which):
                self.assert_every_change_is_found(
                    read(os.path.join(self.releases[which], EXE_NAME)), issuer)

    def assert_every_change_is_found(self, exe, issuer):
        self.assertIsNone(self.signature_problem(exe))
        start, length = signature_blob(exe)
        # The tag of each element of the signature's ASN.1, and the first and
        # last byte of what each holds: every field, signed or not.
        places = sorted({at for element in der_elements(exe[start:start + length])
                         for at in element if at < length} | {length - 1})

        def changed_at(at):
            data = bytearray(exe)
            data[start + at] ^= 0x01
            return at, self.signature_problem(bytes(data))
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            found = dict(pool.map(changed_at, places))
        self.assertGreater(len(found), 100)
        self.assertEqual([at for at, problem in found.items() if problem is None], [],
                         "verify takes these changed bytes for the signature's own")
        for at, problem in found.items():
            with self.subTest(at=at):
                # The subject of a self-signed certificate, or of the issuer
                # carried, changed, leaves the signer's or the authority's
                # issuer uncarried, and the time stamp's attribute type
                # changed leaves another attribute: the changes that can pass
                # for a signature Windows may trust.
                self.assertRegex(problem, r"^its signature[ ']|^cannot check: its "
                                 r"(signer|time-stamp authority)'s certificate was "
                                 r"issued by CN=%s,|^cannot check: it carries unsigned "
                                 r"attributes other than" % issuer)

    def test_unsigned_attributes_other_than_a_time_stamp_cannot_be_checked(self):
        with tempfile.TemporaryDirectory(dir=self.folder.name) as work:
            signed = os.path.join(self.releases[SIGNED], EXE_NAME)
            blob = os.path.join(work, "with-blob.exe")
            subprocess.run(["osslsigncode", "add", "-addUnauthenticatedBlob", "-in",
                            signed, "-out", blob], check=True, capture_output=True,
                           timeout=60)
            self.assertEqual(self.signature_problem(read(blob)),
                             "cannot check: it carries unsigned attributes other than "
                             "one RFC 3161 time stamp, which are not checked here")

    def test_a_time_stamp_is_judged_by_the_fields_that_no_signature_covers(self):
        signed, stamped = (read(os.path.join(self.releases[which], EXE_NAME))
                           for which in (SIGNED, STAMPED))
        stamp = authenticode.AuthenticodeSignature.load(
            read_blob(stamped))["content"]["signer_infos"][0]["unsigned_attrs"]

        def borrowed_stamp(signer_info):
            signer_info["unsigned_attrs"] = stamp

        def another_digest_named(exe):
            # sha512WithRSA in place of the RSA algorithm that the authority
            # named, whose DER is as long: PKCS #1's OIDs differ in their last
            # byte. openssl takes the algorithm from the key and the digest
            # from the signer info, so it passes this.
            _, token = time_stamp_token(exe)
            named = token["content"]["signer_infos"][0]["signature_algorithm"].dump()
            pkcs1 = bytes.fromhex("06092a864886f70d0101")
            self.assertEqual(named[2:2 + len(pkcs1)], pkcs1)
            at = exe.index(named, exe.index(token["content"]["signer_infos"][0].dump()))
            at += 2 + len(pkcs1)
            return exe[:at] + b"\x0d" + exe[at + 1:]

        def second_attribute(signer_info):
            attributes = signer_info["unsigned_attrs"]
            attributes.append(attributes[0])
            signer_info["unsigned_attrs"] = attributes

        # Written again unchanged, the signature is still intact.
        self.assertIsNone(self.signature_problem(
            with_signer_info_changed(stamped, lambda signer_info: None)))
        for what, exe, says in (
                ("the time stamp of another signature",
                 with_signer_info_changed(signed, borrowed_stamp),
                 "its signature's time stamp stamps another signature"),
                ("an algorithm that is not the one the authority signed with",
                 another_digest_named(stamped), "its signature's time stamp names "
                 "another algorithm than its authority's RSA key's"),
                ("a second attribute after the time stamp",
                 with_signer_info_changed(stamped, second_attribute),
                 "cannot check: it carries unsigned attributes other than one RFC "
                 "3161 time stamp, which are not checked here")):
            with self.subTest(what):
                self.assertEqual(self.signature_problem(exe), says)

    def test_a_certificate_that_names_its_own_key_as_its_issuers_is_self_signed(self):
        # By key identifier alone, as openssl shows it with the issuer's name
        # and serial: CN=key-id-self's issuer is itself, whose key did not
        # sign it.
        work = tempfile.mkdtemp(dir=self.folder.name)
        with open(os.path.join(work, "key-id.cnf"), "w", encoding="ascii") as file:
            file.write(KEY_ID_CONFIG)
        fixtures.openssl(work, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         "issuer.key", "-out", "issuer.pem", "-subj", "/CN=key-id-issuer",
                         "-days", "2", "-config", "key-id.cnf", "-extensions", "issuer")
        fixtures.openssl(work, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         "leaf.key", "-out", "leaf.csr", "-subj", "/CN=key-id-self",
                         "-config", "key-id.cnf")
        fixtures.openssl(work, "x509", "-req", "-in", "leaf.csr", "-CA", "issuer.pem",
                         "-CAkey", "issuer.key", "-set_serial", "2", "-days", "2",
                         "-extfile", "key-id.cnf", "-extensions", "leaf", "-out", "leaf.pem")
        fixtures.openssl(work, "pkcs12", "-export", "-in", "leaf.pem", "-inkey", "leaf.key",
                         "-out", "key-id.pfx", "-passout", "stdin", stdin=b"pw-verify\n")
        release = signed_release(work, self.repo, "key-id-self",
                                 pfx=os.path.join(work, "key-id.pfx"))
        self.assertEqual(self.signature_problem(read(os.path.join(release, EXE_NAME))),
                         "its signature carries a certificate that does not verify "
                         "against its issuer: CN=key-id-self")

    def test_a_chain_is_checked_as_far_as_it_is_carried(self):
        for which, says in ((CHAINED, None), (STAMPED, None), (LEAF_ONLY, (
                "cannot check: its signer's certificate was issued by "
                "CN=verify-ca, which the signature does not carry")), (UNCHAINED_STAMP, (
                    "cannot check: its time-stamp authority's certificate was issued by "
                    "CN=verify-unchained-tsa-ca, which the signature does not carry"))):
            with self.subTest(which):
                exe = read(os.path.join(self.releases[which], EXE_NAME))
                self.assertEqual(self.signature_problem(exe), says)

    def test_the_signatures_padding_must_be_zeros(self):
        exe = read(os.path.join(self.releases[TRUE], EXE_NAME))
        directory = pe_image.pe_header(exe) + pe_image.CERTIFICATE_DIRECTORY
        der = b"\x30\x03\x02\x01\x01"  # 8 + 5 bytes, padded to 16
        for padding, problem in ((b"\0\0\0", None), (b"\0\x01\0", (
                "its certificate table holds more than the signature"))):
            with self.subTest(padding=padding):
                signed = bytearray(exe + struct.pack("<IHH", 16, 0x200, 2) + der + padding)
                struct.pack_into("<II", signed, directory, len(exe), 16)
                self.assertEqual(authenticode.signature_problem(bytes(signed)), problem)

    def test_a_bare_exe_and_a_zips_exe_that_record_other_commits_stop(self):
        release = self.download()
        other = ("1" if self.commit[0] != "1" else "2") + self.commit[1:]
        path = os.path.join(release, EXE_NAME)
        write(path, read(path).replace(self.commit.encode("utf-16-le"),
                                       other.encode("utf-16-le")))
        write_sums(release, [self.zip_name, EXE_NAME])
        self.assert_stops(self.verify(release),
                          "verify: the bare exe and the zip's name other "
                          "commits: %s" % ", ".join(sorted((self.commit, other))))

    def test_make_dist_says_why_signing_failed_in_the_tools_own_line(self):
        clone = os.path.join(self.folder.name, "signing-fails")
        git(self.folder.name, "clone", "--quiet", self.repo, clone)
        not_one = os.path.join(self.folder.name, "not-a-certificate.pfx")
        write(not_one, b"not PKCS#12\n")
        # As a person runs it, not as a make inside make test would.
        finished = subprocess.run(["make", "dist", "SIGN_PFX=" + not_one], cwd=clone,
                                  env=clean_env(), capture_output=True, text=True,
                                  timeout=VERIFY_TIMEOUT_SECONDS)
        self.assertEqual(finished.returncode, 2)
        self.assertRegex(finished.stderr, r"\Arelease: SIGN_PFX is not a PKCS#12 file: "
                         r"%s\nmake: \*\*\* \[Makefile:\d+: dist\] Error 1\n\Z"
                         % re.escape(not_one))
        self.assertFalse(os.path.exists(os.path.join(clone, "build", "dist")))

    def test_a_release_of_uncommitted_changes_cannot_be_checked(self):
        dirty = os.path.join(self.folder.name, "dirty")
        git(self.folder.name, "clone", "--quiet", self.repo, dirty)
        with open(os.path.join(dirty, "LICENSE"), "a", encoding="utf-8") as file:
            file.write("changed\n")
        subprocess.run(["make", "-s", "dist"], cwd=dirty,
                       env=clean_env(ALLOW_DIRTY="1"), check=True,
                       capture_output=True, timeout=VERIFY_TIMEOUT_SECONDS)
        self.assert_stops(self.verify(os.path.join(dirty, "build", "dist")),
                          "verify: this release was made from uncommitted changes "
                          "on commit %s, so no source can rebuild it, and it "
                          "cannot be checked" % self.commit)

    def test_stopped_during_the_rebuild_it_leaves_nothing(self):
        temporary = tempfile.mkdtemp(dir=self.folder.name)
        checking = subprocess.Popen(
            ["make", "-s", "verify"], cwd=self.repo, start_new_session=True,
            env=clean_env(RELEASE=self.download(), TMPDIR=temporary),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + VERIFY_TIMEOUT_SECONDS
            # Once the clone has a build folder, make dist is under way.
            while not any(os.path.isdir(os.path.join(temporary, name, "source", "build"))
                          for name in os.listdir(temporary)):
                self.assertIsNone(checking.poll(), "it ended before the rebuild")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            os.killpg(checking.pid, signal.SIGTERM)
            _, stderr = checking.communicate(timeout=VERIFY_TIMEOUT_SECONDS)
            # The rebuild, in a group of its own, has ended with verify.
            rebuilding = fixtures.processes(b"TMPDIR=" + temporary.encode())
        finally:
            if checking.poll() is None:
                os.killpg(checking.pid, signal.SIGKILL)
                checking.wait()
        self.assertIn("verify: stopped by SIGTERM", stderr)
        self.assertEqual(rebuilding, [], "the rebuild runs on")
        time.sleep(1)  # what the rebuild left running would write by now
        self.assertEqual(os.listdir(temporary), [], "left behind")


# The checks in groups that ctest runs side by side, each a test of its own.
GROUPS = {
    "same": ("test_true_releases_are_the_same_in_a_clone_with_no_tag",
             "test_the_commit_comes_from_the_release"),
    "same-in-part": ("test_the_exe_alone_or_the_zip_alone_with_sha256sums_is_the_same",
                     "test_the_users_clone_and_environment_play_no_part"),
    "stops": ("test_each_tampered_release_differs_or_stops_in_one_line",
              "test_a_signature_that_cannot_be_taken_off_differs",
              "test_a_clone_that_fails_stops_in_gits_own_line",
              "test_bad_input_stops_in_one_line_before_any_build",
              "test_a_bare_exe_and_a_zips_exe_that_record_other_commits_stop",
              "test_make_dist_says_why_signing_failed_in_the_tools_own_line",
              "test_a_release_of_uncommitted_changes_cannot_be_checked",
              "test_stopped_during_the_rebuild_it_leaves_nothing"),
    "signatures": ("test_a_byte_changed_anywhere_in_the_signature_is_found",
                   "test_unsigned_attributes_other_than_a_time_stamp_cannot_be_checked",
                   "test_a_time_stamp_is_judged_by_the_fields_that_no_signature_covers",
                   "test_a_certificate_that_names_its_own_key_as_its_issuers_is_self_signed",
                   "test_a_chain_is_checked_as_far_as_it_is_carried",
                   "test_the_signatures_padding_must_be_zeros"),
}


if __name__ == "__main__":
    SOURCE, VERSION, FIXTURE, GROUP = sys.argv[1:5]
    if GROUP == "make":
        make_releases(FIXTURE)
    else:
        fixtures.run_group(Verify, GROUPS, GROUP, sys.argv[:1] + sys.argv[5:])
