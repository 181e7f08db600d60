"""Checks what make manifests writes for a release: the files and their
folders, and in them the version of the build, the zip's own SHA-256, and
the release's URLs; that the same release gives the same bytes; and that a
release that does not match its SHA256SUMS, or a repository that is not
owner/name, is refused. The published schemas are checked by hand, with
../shared/tools/check-manifests.

    test_manifests.py SOURCE_DIR EXE VERSION EPOCH_FILE
"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock
import zipfile

import yaml

import fixtures
from common import EXE_NAME, zip_name_for
from fixtures import flip_byte, read, release_notes, unsigned_env

REPOSITORY = "example/pointer-precision-toggle"
RELEASES = "https://github.com/example/pointer-precision-toggle/releases"
IDENTIFIER = "example.PointerPrecisionToggle"
SCHEMA_LINE = ("# yaml-language-server: $schema=https://aka.ms/"
               "winget-manifest.%s.1.10.0.schema.json\n")


def make_manifests(dist, **env):
    return subprocess.run(
        [sys.executable, os.path.join(SOURCE, "tools", "manifests.py"), dist],
        env=unsigned_env(**env), capture_output=True, text=True,
        timeout=fixtures.STEP_SECONDS)


def files_below(folder):
    return {os.path.relpath(os.path.join(where, name), folder):
            read(os.path.join(where, name))
            for where, _, names in os.walk(folder) for name in names}


class Manifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="toggle-manifests-")
        cls.dist = os.path.join(cls.folder.name, "dist")
        made = BUILD.release(cls.dist)
        assert made.returncode == 0, made.stderr
        cls.made = make_manifests(cls.dist, REPOSITORY=REPOSITORY)
        cls.files = files_below(os.path.join(cls.dist, "manifests"))
        cls.zip_sha256 = hashlib.sha256(
            read(os.path.join(cls.dist, zip_name_for(VERSION)))).hexdigest()
        cls.zip_url = "%s/download/v%s/%s" % (RELEASES, VERSION, zip_name_for(VERSION))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def winget(self, suffix):
        path = "e/example/PointerPrecisionToggle/%s/%s%s" % (VERSION, IDENTIFIER, suffix)
        return self.files[path]

    def test_it_writes_the_files_in_their_layout_and_says_so(self):
        self.assertEqual(self.made.returncode, 0, self.made.stderr)
        self.assertEqual(self.made.stdout, "manifests: %s, for %s\n"
                         % (os.path.join(self.dist, "manifests"), REPOSITORY))
        folder = "e/example/PointerPrecisionToggle/%s/" % VERSION
        self.assertEqual(sorted(self.files), sorted([
            "pointer-precision-toggle.json",
            "pointer-precision-toggle-%s-winget.zip" % VERSION,
            *(folder + IDENTIFIER + suffix for suffix in (
                ".yaml", ".installer.yaml", ".locale.en-US.yaml",
                ".locale.zh-CN.yaml"))]))

    def test_scoop_names_the_builds_version_and_the_zips_hash(self):
        scoop = json.loads(self.files["pointer-precision-toggle.json"])
        self.assertEqual(scoop["version"], VERSION)
        self.assertEqual(scoop["architecture"], {"64bit": {
            "url": self.zip_url, "hash": self.zip_sha256}})
        self.assertEqual((scoop["bin"], scoop["license"], scoop["checkver"],
                          scoop["homepage"]),
                         (EXE_NAME, "MIT", "github",
                          "https://github.com/example/pointer-precision-toggle"))
        update = scoop["autoupdate"]["architecture"]["64bit"]
        self.assertEqual(update["url"], "%s/download/v$version/"
                         "pointer-precision-toggle-$version-windows-x64.zip" % RELEASES)
        self.assertEqual(update["hash"]["url"], "$baseurl/SHA256SUMS")

    def test_winget_names_the_builds_version_and_the_zips_hash(self):
        kinds = {".yaml": "version", ".installer.yaml": "installer",
                 ".locale.en-US.yaml": "defaultlocale",
                 ".locale.zh-CN.yaml": "locale"}
        for suffix, kind in kinds.items():
            with self.subTest(suffix):
                data = self.winget(suffix).decode("utf-8")
                self.assertTrue(data.startswith(SCHEMA_LINE % kind), data[:100])
                fields = yaml.safe_load(data)
                self.assertEqual((fields["PackageIdentifier"],
                                  fields["PackageVersion"],
                                  fields["ManifestVersion"]),
                                 (IDENTIFIER, VERSION, "1.10.0"))
        installer = yaml.safe_load(self.winget(".installer.yaml"))
        self.assertEqual(installer["Installers"], [{
            "Architecture": "x64", "InstallerUrl": self.zip_url,
            "InstallerSha256": self.zip_sha256.upper()}])
        self.assertEqual((installer["InstallerType"],
                          installer["NestedInstallerType"],
                          installer["NestedInstallerFiles"]),
                         ("zip", "portable", [{
                             "RelativeFilePath": EXE_NAME,
                             "PortableCommandAlias": "pointer-precision-toggle"}]))
        epoch = int(read(EPOCH_FILE))
        self.assertEqual(installer["ReleaseDate"],
                         time.strftime("%Y-%m-%d", time.gmtime(epoch)))
        english = yaml.safe_load(self.winget(".locale.en-US.yaml"))
        self.assertEqual((english["Publisher"], english["License"],
                          english["ReleaseNotesUrl"]),
                         ("example", "MIT", "%s/tag/v%s" % (RELEASES, VERSION)))
        chinese = yaml.safe_load(self.winget(".locale.zh-CN.yaml"))
        self.assertIn("提高指针精确度", chinese["ShortDescription"])

    def test_the_winget_zip_holds_the_four_files_flat(self):
        zipped = os.path.join(self.dist, "manifests",
                              "pointer-precision-toggle-%s-winget.zip" % VERSION)
        with zipfile.ZipFile(zipped) as archive:
            entries = {name: archive.read(name) for name in archive.namelist()}
        self.assertEqual(entries, {
            os.path.basename(path): data for path, data in self.files.items()
            if path.endswith(".yaml")})

    def test_the_same_release_gives_the_same_bytes(self):
        again = make_manifests(self.dist, GITHUB_REPOSITORY=REPOSITORY)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(files_below(os.path.join(self.dist, "manifests")),
                         self.files)

    def test_the_release_and_its_notes_stay_whole(self):
        checked = subprocess.run(
            [sys.executable, os.path.join(SOURCE, "tools", "release_files.py"),
             self.dist], capture_output=True, text=True,
            timeout=fixtures.STEP_SECONDS)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        with mock.patch.dict(os.environ, REPOSITORY=REPOSITORY):
            notes = release_notes(SOURCE, self.dist)
        self.assertIn("```\nscoop install %s/download/v%s/"
                      "pointer-precision-toggle.json\n```\n" % (RELEASES, VERSION),
                      notes)

    def test_a_repository_that_is_not_owner_slash_name_is_refused(self):
        for given in ("", "example", "example/", "/toggle", "a/b/c",
                      "example/toggle\n", "ex ample/toggle", "-example/toggle",
                      "example/..", "example/to ggle", "x" * 40 + "/toggle"):
            with self.subTest(given):
                refused = make_manifests(self.dist, REPOSITORY=given)
                self.assertNotEqual(refused.returncode, 0)
                self.assertEqual(len(refused.stderr.splitlines()), 1, refused.stderr)
                self.assertRegex(refused.stderr, "^manifests: REPOSITORY=")
        self.assertEqual(files_below(os.path.join(self.dist, "manifests")),
                         self.files, "refused, yet the manifests changed")

    def test_a_release_that_does_not_match_its_sums_is_refused(self):
        with tempfile.TemporaryDirectory(dir=self.folder.name) as folder:
            dist = os.path.join(folder, "dist")
            made = BUILD.release(dist)
            self.assertEqual(made.returncode, 0, made.stderr)
            flip_byte(os.path.join(dist, zip_name_for(VERSION)), 100)
            refused = make_manifests(dist, REPOSITORY=REPOSITORY)
            self.assertEqual(refused.stderr, "manifests: %s does not match "
                             "SHA256SUMS (in %s): run make dist again\n"
                             % (zip_name_for(VERSION), dist))
            self.assertFalse(os.path.exists(os.path.join(dist, "manifests")))


if __name__ == "__main__":
    SOURCE, EXE, VERSION, EPOCH_FILE = sys.argv[1:5]
    BUILD = fixtures.Build(SOURCE, EXE, VERSION, EPOCH_FILE)
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
