"""Checks that make dist signs the release with a certificate it is given,
and refuses one it cannot trust today. The certificates are made here, at
test time, and thrown away.

    test_signing.py SOURCE_DIR EXE VERSION EPOCH_FILE HELPERS USER32 TEMPLATE
"""

import os
import re
import secrets
import signal
import socket
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

from unittest import mock

import authenticode
import cases
import fixtures
import sign_exe
from common import EXE_NAME, Failure, zip_name_for
from fixtures import (DAY, RELEASE_SECONDS, TimeStampAuthority, make_ca, make_pfx,
                      package_version, read, release_notes, clean_env)
import wine_runs
from wine_backend import WineBackend

TIMEOUT_SECONDS = 120


def closed_port():
    """A port of this machine's on which nothing listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def staging_left(out):
    """The folders that a release into out staged and left behind."""
    parent = os.path.dirname(out)
    return [name for name in os.listdir(parent) if name.startswith(".dist-")]


def log_command_lines(folder, log, *programs):
    """Puts a program of each name first on PATH, which writes its command
    line to log and runs the real one; returns that PATH."""
    shims = os.path.join(folder, "shims")
    os.makedirs(shims, exist_ok=True)
    for program in programs:
        real = shutil.which(program)
        with open(os.path.join(shims, program), "w", encoding="ascii") as file:
            file.write('#!/bin/sh\necho %s "$*" >>"%s"\nexec "%s" "$@"\n'
                       % (program, log, real))
        os.chmod(os.path.join(shims, program), 0o755)
    return shims + os.pathsep + os.environ["PATH"]


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="toggle-signing-")
        cls.password = "pw " + secrets.token_hex(8)
        cls.password_file = os.path.join(cls.folder.name, "password")
        with open(cls.password_file, "w", encoding="utf-8") as file:
            file.write(cls.password + "\n")
        now = time.time()
        # Named so that the issuer sorts last: the signature lists it first.
        cls.ca = make_ca(cls.folder.name, "zz-root-ca")
        cls.pfx = make_pfx(cls.folder.name, "aa-leaf", cls.password,
                           now - DAY, now + 30 * DAY, ca=cls.ca)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def out(self, name):
        return os.path.join(self.folder.name, "dist-" + name)

    def signed_release(self, name):
        """Signs a release; the password shows in no output and on no
        command line of the programs that it reaches."""
        out = self.out(name)
        log = os.path.join(self.folder.name, "command-lines-" + name)
        made = BUILD.run_release(out, SIGN_PFX=self.pfx,
                                 SIGN_PASSWORD_FILE=self.password_file,
                                 PATH=log_command_lines(self.folder.name, log,
                                                        "osslsigncode"))
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertNotIn(self.password, made.stdout + made.stderr)
        with open(log, encoding="utf-8") as file:
            command_lines = file.read()
        self.assertIn("osslsigncode sign", command_lines)
        self.assertNotIn(self.password, command_lines)
        self.assertRegex(made.stdout.splitlines()[-1], r", signed by CN=aa-leaf$")
        return out

    def test_signs_so_that_the_certificate_verifies_it_and_sums_cover_it(self):
        out = self.signed_release("signed")
        exe = os.path.join(out, EXE_NAME)
        verified = subprocess.run(
            ["osslsigncode", "verify", "-CAfile", self.ca + ".pem", "-in", exe],
            capture_output=True, text=True, timeout=TIMEOUT_SECONDS, check=False)
        self.assertEqual(verified.returncode, 0, verified.stdout)
        self.assertIn("Text description: pointer-precision-toggle",
                      verified.stdout)
        self.assertIn("Message digest algorithm  : SHA256", verified.stdout)
        when = time.gmtime(int(read(EPOCH_FILE)))
        self.assertIn("Signing time: %s %2d %s GMT" % (
            time.strftime("%b", when), when.tm_mday,
            time.strftime("%H:%M:%S %Y", when)), verified.stdout)

        with zipfile.ZipFile(os.path.join(out, zip_name_for(VERSION))) as archive:
            self.assertEqual(archive.read(EXE_NAME), read(exe))
        checked = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=out,
                                 capture_output=True, timeout=TIMEOUT_SECONDS)
        self.assertEqual(checked.returncode, 0, checked.stdout)

    def test_notes_name_the_signer_from_the_signature(self):
        out = self.signed_release("notes")
        notes, said = release_notes(SOURCE, out, said=True)
        self.assertEqual(said, "release-notes: %s, signed by CN=aa-leaf\n"
                         % os.path.join(out, "RELEASE-NOTES.md"))
        self.assertIn("```\n%s```\n" % read(os.path.join(out, "SHA256SUMS")).decode(),
                      notes)
        self.assertIn("is signed by `CN=aa-leaf`", notes)
        self.assertIn("由 `CN=aa-leaf` 签名", notes)
        self.assertIn("Get-AuthenticodeSignature .\\%s" % EXE_NAME, notes)
        self.assertIn("- osslsigncode %s\n" % package_version("osslsigncode"), notes)
        self.assertNotIn("unsigned", notes)

    def test_the_signer_is_the_one_that_the_signature_names(self):
        # Beside its chain, the PFX carries another leaf, which no
        # certificate names as issuer either.
        folder, now = self.folder.name, time.time()
        fixtures.openssl(folder, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:P-256", "-nodes", "-keyout", "extra.key",
                         "-out", "extra.pem", "-subj", "/CN=aa-extra", "-days", "2")
        others = os.path.join(folder, "chain-and-extra.pem")
        with open(others, "wb") as file:
            file.write(read(self.ca + ".pem") + read(os.path.join(folder, "extra.pem")))
        pfx = make_pfx(folder, "ab-leaf", self.password, now - DAY, now + DAY, ca=self.ca,
                       with_chain=False, holds=("-in", "cert.pem", "-inkey", "key.pem",
                                                "-certfile", others))
        out = self.out("extra-leaf")
        made = BUILD.run_release(out, SIGN_PFX=pfx,
                                 SIGN_PASSWORD_FILE=self.password_file)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertRegex(made.stdout, r", signed by CN=ab-leaf\n\Z")
        exe = read(os.path.join(out, EXE_NAME))
        carried = authenticode.laid_out(authenticode.signature_der(exe)).certificates
        self.assertEqual(sorted(authenticode.name_of(certificate, "subject")
                                for certificate in carried),
                         ["CN=aa-extra", "CN=ab-leaf", "CN=zz-root-ca"])
        _, said = release_notes(SOURCE, out, said=True)
        self.assertEqual(said, "release-notes: %s, signed by CN=ab-leaf\n"
                         % os.path.join(out, "RELEASE-NOTES.md"))

    def test_same_key_and_commit_sign_to_the_same_bytes(self):
        first, again = self.signed_release("first"), self.signed_release("again")
        for name in sorted(os.listdir(first)):
            self.assertEqual(read(os.path.join(first, name)),
                             read(os.path.join(again, name)), name)

    def test_without_its_signature_it_is_the_tested_exe(self):
        out = self.signed_release("unsigned-again")
        bare = os.path.join(self.folder.name, "bare.exe")
        subprocess.run(["osslsigncode", "remove-signature", "-in",
                        os.path.join(out, EXE_NAME), "-out", bare], check=True,
                       capture_output=True, timeout=TIMEOUT_SECONDS)
        self.assertNotEqual(read(os.path.join(out, EXE_NAME)), read(EXE))
        self.assertEqual(read(bare), read(EXE))

    def test_signed_exe_still_runs_under_wine_and_flips(self):
        out = self.signed_release("run")
        backend = WineBackend(os.path.join(out, EXE_NAME), *WINE_ARGS)
        try:
            backend.set_record((6, 10, 1))
            finished = backend.run()
            self.assertEqual((finished.status, finished.stdout, finished.stderr,
                              finished.record),
                             (0, cases.report(1, 0), b"", (6, 10, 0)))
        finally:
            backend.close()

    def test_a_time_stamp_from_an_authority_is_verified_and_named(self):
        out = self.out("stamped")
        with TimeStampAuthority(self.folder.name, "aa-authority") as authority:
            made = BUILD.run_release(out, SIGN_PFX=self.pfx,
                                     SIGN_PASSWORD_FILE=self.password_file,
                                     SIGN_TIMESTAMP_URL=authority.url)
            self.assertEqual(made.returncode, 0, made.stderr)
            exe = os.path.join(out, EXE_NAME)
            verified = subprocess.run(
                ["osslsigncode", "verify", "-CAfile", self.ca + ".pem",
                 "-TSA-CAfile", authority.ca + ".pem", "-in", exe],
                capture_output=True, text=True, timeout=TIMEOUT_SECONDS, check=False)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertIn("Timestamp Server Signature verification: ok", verified.stdout)
        with tempfile.TemporaryDirectory(dir=self.folder.name) as work:
            self.assertIsNone(authenticode.problem(read(exe), work))
        signer, stamped_by, when = authenticode.signers(read(exe))
        self.assertEqual((signer, stamped_by), ("CN=aa-leaf", "CN=aa-authority"))
        self.assertLess(abs(when.timestamp() - time.time()), 300, "the authority's time")

    def test_the_password_from_a_named_pipe_as_a_password_manager_writes_it(self):
        pipe = os.path.join(self.folder.name, "password-pipe")
        os.mkfifo(pipe)

        def write_once():
            with open(pipe, "w", encoding="utf-8") as file:
                file.write(self.password + "\n")
        writer = threading.Thread(target=write_once, daemon=True)
        writer.start()
        made = BUILD.run_release(self.out("piped"), SIGN_PFX=self.pfx,
                                 SIGN_PASSWORD_FILE=pipe)
        if writer.is_alive():  # the release never opened the pipe
            os.close(os.open(pipe, os.O_RDONLY | os.O_NONBLOCK))
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertRegex(made.stdout, r", signed by CN=aa-leaf\n\Z")
        # With no writer, a wait that the test shortens ends in one line.
        with mock.patch.object(sign_exe, "PIPE_SECONDS", 0.3), \
                mock.patch.dict(os.environ, SIGN_PASSWORD_FILE=pipe):
            started = time.monotonic()
            with self.assertRaisesRegex(Failure, r"^nothing was written to the named "
                                        r"pipe that SIGN_PASSWORD_FILE names within "
                                        r"0\.3 s$"):
                sign_exe.read_password()
            self.assertLess(time.monotonic() - started, 10)

    def test_a_chinese_password_opens_the_pfx_whatever_the_locale(self):
        # Every tool that makes a PFX writes its password in UTF-8.
        folder, now = self.folder.name, time.time()
        password = "密码-S3cret"
        pfx = make_pfx(folder, "chinese", password, now - DAY, now + DAY)
        password_file = os.path.join(folder, "password-chinese")
        with open(password_file, "wb") as file:
            file.write(password.encode("utf-8") + b"\r\n")  # as Notepad saves it
        locales = os.path.join(folder, "locales")
        os.makedirs(locales)
        subprocess.run(["localedef", "-i", "zh_CN", "-f", "GB18030",
                        os.path.join(locales, "zh_CN.GB18030")], check=True,
                       capture_output=True, timeout=TIMEOUT_SECONDS)
        for locale, encoding in (
                ({"LOCPATH": locales, "LC_ALL": "zh_CN.GB18030"}, "GB18030"),
                ({"LC_ALL": "C", "PYTHONUTF8": "0"}, "ANSI_X3.4-1968")):
            with self.subTest(locale):
                said = subprocess.run(
                    [sys.executable, "-c", "import locale; print(locale."
                     "getpreferredencoding(False))"], env=clean_env(**locale),
                    capture_output=True, text=True, check=True).stdout.strip()
                self.assertEqual(said, encoding, "not the locale meant")
                shutil.rmtree(self.out("chinese"), ignore_errors=True)
                made = BUILD.run_release(self.out("chinese"), SIGN_PFX=pfx,
                                         SIGN_PASSWORD_FILE=password_file, **locale)
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertRegex(made.stdout, r"signed by CN=chinese\n\Z")

    def test_a_release_stopped_while_signing_leaves_nothing(self):
        # A server that takes the connection and never answers stands in for
        # a slow time-stamp server.
        out = self.out("stopped")
        ours = "TOGGLE_SIGNING_STOP=%d" % os.getpid()
        with socket.create_server(("127.0.0.1", 0)) as server:
            server.settimeout(RELEASE_SECONDS)
            making = subprocess.Popen(
                BUILD.release_command(out),
                env=clean_env(**dict([ours.split("=")]), SIGN_PFX=self.pfx,
                              SIGN_PASSWORD_FILE=self.password_file,
                              SIGN_TIMESTAMP_URL="http://127.0.0.1:%d/"
                              % server.getsockname()[1]),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                connection, _ = server.accept()  # osslsigncode is signing
                with connection:
                    making.send_signal(signal.SIGTERM)
                    _, stderr = making.communicate(timeout=TIMEOUT_SECONDS)
                    # The signer, osslsigncode with it, has ended by then.
                    self.assertEqual(fixtures.processes(ours.encode()), [])
            finally:
                if making.poll() is None:
                    making.kill()
                    making.wait()
        self.assertNotEqual(making.returncode, 0)
        self.assertEqual(stderr.splitlines(),
                         ["release: stopped by SIGTERM; no release was made"])
        self.assertFalse(os.path.exists(out), "a release is left")
        self.assertEqual(staging_left(out), [])

    def test_bad_input_fails_with_one_line_and_leaves_no_release(self):
        folder, now = self.folder.name, time.time()
        not_pkcs12 = os.path.join(folder, "not-pkcs12.pfx")
        with open(not_pkcs12, "w", encoding="ascii") as file:
            file.write("-----BEGIN CERTIFICATE-----\n")
        secret = self.password.encode()
        passwords = {name: os.path.join(folder, "password-" + name)
                     for name in ("latin-1", "utf-16", "utf-8-bom")}
        for name, data in (("latin-1", b"caf\xe9-" + secret),
                           ("utf-16", "\ufeff".encode("utf-16-le")
                            + self.password.encode("utf-16-le")),
                           ("utf-8-bom", b"\xef\xbb\xbf" + secret)):
            with open(passwords[name], "wb") as file:
                file.write(data + b"\n")
        nothing_on_path = os.path.join(folder, "nothing-on-path")
        os.makedirs(nothing_on_path)
        with_the_password = {"SIGN_PASSWORD_FILE": self.password_file}
        wrong = os.path.join(folder, "password-wrong")
        with open(wrong, "w", encoding="utf-8") as file:
            file.write("not the password\n")
        # A password file that is one byte over the limit, the password first.
        too_long = os.path.join(folder, "password-too-long")
        with open(too_long, "wb") as file:
            line = secret + b"\n"
            file.write(line + b"x" * (sign_exe.PASSWORD_FILE_BYTES + 1 - len(line)))
        refusing = "http://127.0.0.1:%d/" % closed_port()
        def pfx(name, valid_from=now - DAY, valid_to=now + DAY, **changes):
            """A throwaway certificate's PFX, with this test's password, to
            sign with, and the password file with it."""
            return {"SIGN_PFX": make_pfx(folder, name, self.password, valid_from,
                                         valid_to, **changes), **with_the_password}
        kinds = (
            ("names no file", {"SIGN_PFX": os.path.join(folder, "missing.pfx")},
             "SIGN_PFX names no file"),
            ("not PKCS#12", {"SIGN_PFX": not_pkcs12}, "not a PKCS#12 file"),
            ("no password file", {"SIGN_PFX": self.pfx},
             "could not be opened with an empty password, tried since no "
             "SIGN_PASSWORD_FILE is set"),
            ("wrong password", {"SIGN_PFX": self.pfx, "SIGN_PASSWORD_FILE": wrong},
             "could not be opened: is the password right\\?$"),
            ("not for code signing", pfx("web", usage="serverAuth"),
             "not for code signing"),
            ("expired", pfx("expired", now - 30 * DAY, now - DAY), "has expired"),
            ("not yet valid", pfx("future", now + DAY, now + 30 * DAY), "not valid yet"),
            ("a usage list that is no list of usages",
             pfx("malformed", usage="DER:30:03:02:01:01"),
             "the certificate in .* cannot be read"),
            ("no extended key usage at all", pfx("no-usage", usage=None),
             "not for code signing: it lacks the Code Signing extended key usage"),
            ("Microsoft individual code signing only", pfx("individual", usage="msCodeInd"),
             "not for code signing"),
            ("Microsoft commercial code signing only", pfx("commercial", usage="msCodeCom"),
             "not for code signing"),
            ("a key and no certificate",
             pfx("key-only", holds=("-nocerts", "-inkey", "key.pem")),
             "holds no certificate"),
            ("a certificate and no key",
             pfx("certificate-only", holds=("-nokeys", "-in", "cert.pem")),
             "holds no private key"),
            ("a password file that is not UTF-8",
             {"SIGN_PFX": self.pfx, "SIGN_PASSWORD_FILE": passwords["latin-1"]},
             "is not UTF-8"),
            ("a password file in UTF-16",
             {"SIGN_PFX": self.pfx, "SIGN_PASSWORD_FILE": passwords["utf-16"]},
             "UTF-16"),
            ("a password file with a UTF-8 byte-order mark",
             {"SIGN_PFX": self.pfx, "SIGN_PASSWORD_FILE": passwords["utf-8-bom"]},
             "byte-order mark"),
            ("the password given as the file's name",
             {"SIGN_PFX": self.pfx, "SIGN_PASSWORD_FILE": self.password},
             "SIGN_PASSWORD_FILE names no file"),
            ("a descriptor that is not open",
             {"SIGN_PFX": self.pfx, "SIGN_PASSWORD_FILE": "/dev/fd/99"},
             "^release: SIGN_PASSWORD_FILE names no file that can be read"),
            ("a folder as the password file",
             {"SIGN_PFX": self.pfx, "SIGN_PASSWORD_FILE": folder},
             "^release: SIGN_PASSWORD_FILE names a folder, not a file$"),
            ("a password file one byte over the limit",
             {"SIGN_PFX": self.pfx, "SIGN_PASSWORD_FILE": too_long},
             "holds more than %d bytes" % sign_exe.PASSWORD_FILE_BYTES),
            ("a device as the password file",
             {"SIGN_PFX": self.pfx, "SIGN_PASSWORD_FILE": "/dev/zero"},
             "is neither a regular file nor a named pipe"),
            ("a time-stamp server that refuses",
             {"SIGN_PFX": self.pfx, **with_the_password,
              "SIGN_TIMESTAMP_URL": refusing},
             "^release: osslsigncode could not get a time stamp from %s: "
             % re.escape(refusing)),
            ("no osslsigncode",
             {"SIGN_PFX": self.pfx, **with_the_password,
              "PATH": nothing_on_path},
             "osslsigncode is not installed"),
        )
        # Validity goes by the clock: the build's time stamp may well lie
        # within it.
        while_valid = os.path.join(folder, "epoch-while-valid")
        with open(while_valid, "w", encoding="ascii") as file:
            file.write("%d\n" % (now - 10 * DAY))
        for name, signing, says in kinds:
            with self.subTest(name):
                out = self.out("bad")
                made = BUILD.run_release(out, epoch_file=while_valid, **signing)
                self.assertNotEqual(made.returncode, 0)
                lines = made.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, made.stderr)
                self.assertRegex(lines[0], says)
                self.assertNotIn(self.password, made.stdout + made.stderr)
                self.assertNotIn("caf", made.stdout + made.stderr)
                self.assertFalse(os.path.exists(out), "a release is left")
                self.assertEqual(staging_left(out), [])


# The checks in groups that ctest runs side by side, each a test of its own.
GROUPS = {
    "inputs": ("test_bad_input_fails_with_one_line_and_leaves_no_release",
               "test_the_password_from_a_named_pipe_as_a_password_manager_writes_it"),
    "locales": ("test_a_chinese_password_opens_the_pfx_whatever_the_locale",),
    "signs": ("test_signs_so_that_the_certificate_verifies_it_and_sums_cover_it",
              "test_notes_name_the_signer_from_the_signature",
              "test_the_signer_is_the_one_that_the_signature_names",
              "test_same_key_and_commit_sign_to_the_same_bytes",
              "test_without_its_signature_it_is_the_tested_exe",
              "test_signed_exe_still_runs_under_wine_and_flips",
              "test_a_time_stamp_from_an_authority_is_verified_and_named",
              "test_a_release_stopped_while_signing_leaves_nothing"),
}


if __name__ == "__main__":
    SOURCE, EXE, VERSION, EPOCH_FILE, HELPERS, USER32, TEMPLATE, GROUP = sys.argv[1:9]
    WINE_ARGS = (HELPERS, USER32, wine_runs.own_prefix(TEMPLATE))
    BUILD = fixtures.Build(SOURCE, EXE, VERSION, EPOCH_FILE)
    fixtures.run_group(Signing, GROUPS, GROUP, sys.argv[:1] + sys.argv[9:])
