"""Checks make verify: a release made in one clone, checked from another
folder as a user downloaded it, true or tampered with.

    check_verify.py SOURCE_DIR VERSION
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

from check_release import EXE_NAME, ZIP_NAME, copy_sources, unsigned_env
from check_signing import DAY, make_pfx

# Each verify builds the release anew; its own build's limit is 600 s.
VERIFY_TIMEOUT_SECONDS = 700


def git(repo, *args):
    subprocess.run(["git", "-C", repo, "-c", "user.name=test",
                    "-c", "user.email=test@invalid", *args], check=True,
                   capture_output=True, timeout=VERIFY_TIMEOUT_SECONDS)


def write_sums(folder):
    names = sorted(name for name in os.listdir(folder) if name != "SHA256SUMS")
    with open(os.path.join(folder, "SHA256SUMS"), "w", encoding="ascii") as file:
        for name in names:
            with open(os.path.join(folder, name), "rb") as data:
                file.write("%s  %s\n" % (hashlib.sha256(data.read()).hexdigest(),
                                         name))


class Verify(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="toggle-verify-")
        cls.repo = os.path.join(cls.folder.name, "source")
        copy_sources(SOURCE, cls.repo)
        git(cls.repo, "init", "--quiet")
        git(cls.repo, "add", "--all")
        git(cls.repo, "commit", "--quiet", "--message", "the release")
        git(cls.repo, "tag", "v" + VERSION)
        subprocess.run(["make", "-s", "dist"], cwd=cls.repo, env=unsigned_env(),
                       check=True, capture_output=True,
                       timeout=VERIFY_TIMEOUT_SECONDS)
        cls.dist = os.path.join(cls.repo, "build", "dist")
        cls.zip_name = ZIP_NAME % VERSION

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def download(self, name):
        """A copy of the release, as a user keeps it, elsewhere."""
        folder = os.path.join(self.folder.name, "downloads", name)
        shutil.copytree(self.dist, folder)
        return folder

    def verify(self, release, repo=None):
        """Runs make verify; it leaves the clone as it was, and no folder of
        its own behind."""
        repo = repo or self.repo
        before = self.state_of(repo)
        temporary = tempfile.mkdtemp(dir=self.folder.name)
        checked = subprocess.run(["make", "-s", "verify"], cwd=repo,
                                 env=unsigned_env(RELEASE=release, TMPDIR=temporary),
                                 capture_output=True, text=True,
                                 timeout=VERIFY_TIMEOUT_SECONDS)
        self.assertEqual(os.listdir(temporary), [], "left behind")
        self.assertEqual(self.state_of(repo), before, "the clone changed")
        return checked

    @staticmethod
    def state_of(repo):
        shown = subprocess.run(
            ["git", "-C", repo, "status", "--porcelain", "--ignored"],
            capture_output=True, text=True, check=True).stdout
        refs = subprocess.run(["git", "-C", repo, "show-ref"],
                              capture_output=True, text=True).stdout
        return shown, refs

    def assert_said(self, checked, status, lines):
        self.assertEqual(checked.returncode != 0, status != 0, checked.stderr)
        for line in lines:
            self.assertIn(line, checked.stdout.splitlines(), checked.stdout)

    def test_a_true_release_is_the_same(self):
        checked = self.verify(self.download("true"))
        self.assert_said(checked, 0, [self.zip_name + ": same", EXE_NAME + ": same"])

    def test_a_release_signed_with_the_test_certificate_is_the_same(self):
        folder, now = self.folder.name, time.time()
        password_file = os.path.join(folder, "password")
        with open(password_file, "w", encoding="utf-8") as file:
            file.write("pw-verify\n")
        pfx = make_pfx(folder, "verify-signer", "pw-verify", now - DAY, now + DAY)
        signed = os.path.join(folder, "downloads", "signed")
        subprocess.run(
            [sys.executable, os.path.join(self.repo, "tools", "release.py"),
             os.path.join(self.repo, "build", "windows", EXE_NAME), VERSION,
             os.path.join(self.repo, "build", "windows", "source-date-epoch"),
             signed], env=unsigned_env(SIGN_PFX=pfx, SIGN_PASSWORD_FILE=password_file),
            check=True, capture_output=True, timeout=VERIFY_TIMEOUT_SECONDS)
        with open(os.path.join(signed, EXE_NAME), "rb") as file:
            self.assertIn(b"verify-signer", file.read(), "not signed")
        checked = self.verify(signed)
        self.assert_said(checked, 0, [self.zip_name + ": same", EXE_NAME + ": same"])

        # Bytes put after the signature are outside what it signed.
        with open(os.path.join(signed, EXE_NAME), "ab") as file:
            file.write(b"\0")
        write_sums(signed)
        checked = self.verify(signed)
        self.assert_said(checked, 1, [
            EXE_NAME + ": differs: its signature does not cover the file"])

    def test_a_byte_changed_in_the_exe_makes_it_differ(self):
        release = self.download("one-byte")
        exe = os.path.join(release, EXE_NAME)
        with open(exe, "r+b") as file:
            file.seek(0x60)  # the DOS stub's message
            byte = file.read(1)
            file.seek(0x60)
            file.write(bytes([byte[0] ^ 0x20]))
        write_sums(release)
        checked = self.verify(release)
        self.assert_said(checked, 1, [EXE_NAME + ": differs",
                                      self.zip_name + ": same"])

    def test_a_changed_guide_in_the_zip_is_named(self):
        release = self.download("changed-guide")
        path = os.path.join(release, self.zip_name)
        with zipfile.ZipFile(path) as archive:
            entries = [(info, archive.read(info)) for info in archive.infolist()]
        with zipfile.ZipFile(path, "w") as archive:
            for info, data in entries:
                if info.filename == "README.txt":
                    data = data.replace(b"SmartScreen", b"SmartScreem")
                archive.writestr(info, data)
        write_sums(release)
        checked = self.verify(release)
        self.assert_said(checked, 1, [self.zip_name + ": differs: README.txt",
                                      EXE_NAME + ": same"])

    def test_an_exe_that_sha256sums_does_not_match_stops_first(self):
        release = self.download("not-summed")
        with open(os.path.join(release, EXE_NAME), "ab") as file:
            file.write(b"\0")
        checked = self.verify(release)
        self.assertNotEqual(checked.returncode, 0)
        self.assertEqual(checked.stderr.splitlines()[0],
                         "verify: %s does not match SHA256SUMS" % EXE_NAME)
        self.assertNotIn("same", checked.stdout)

    def test_a_clone_without_the_tag_says_to_fetch_it(self):
        clone = os.path.join(self.folder.name, "no-tags")
        subprocess.run(["git", "clone", "--quiet", "--no-tags", self.repo, clone],
                       check=True, capture_output=True, timeout=VERIFY_TIMEOUT_SECONDS)
        checked = self.verify(self.download("untagged"), repo=clone)
        self.assertNotEqual(checked.returncode, 0)
        self.assertIn("verify: this clone has no tag v%s: fetch the tags" % VERSION,
                      checked.stderr.splitlines()[0])


if __name__ == "__main__":
    SOURCE, VERSION = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
