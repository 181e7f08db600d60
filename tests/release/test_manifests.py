"""Checks what make manifests writes for a release: the files and their
folders, and in them the version of the build, the zip's own SHA-256, and
the release's URLs; that the same release gives the same bytes; and that a
release that does not match its SHA256SUMS, or a repository that is not
owner/name, is refused. Neither Scoop nor winget runs here, so each file is
held to its published schema, and each winget file to the header rule that
winget validate applies.

    test_manifests.py SOURCE_DIR EXE VERSION EPOCH_FILE
"""

import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock
import zipfile

import jsonschema
import yaml

import common
import fixtures
import manifests
import release_files
from common import EXE_NAME, winget_zip_name_for, zip_name_for
from fixtures import flip_byte, read, release_notes, clean_env, write_sums

REPOSITORY = "example/pointer-precision-toggle"
RELEASES = "https://github.com/example/pointer-precision-toggle/releases"
IDENTIFIER = "example.PointerPrecisionToggle"
# winget validate takes the type from the schema line and compares it, case
# and all, with these words alone, then with the file's ManifestType; the
# line's version, with ManifestVersion. A mismatch is a warning, which fails.
HEADER = re.compile(r"# yaml-language-server: \$schema=https://aka\.ms/"
                    r"winget-manifest\.(\w+)\.(\d+\.\d+\.\d+)\.schema\.json")
WINGET_TYPES = ("singleton", "version", "installer", "defaultLocale", "locale",
                "merged")


def make_manifests(dist, **env):
    return subprocess.run(
        [sys.executable, os.path.join(SOURCE, "tools", "manifests.py"), dist],
        env=clean_env(**env), capture_output=True, text=True,
        timeout=fixtures.STEP_SECONDS)


def header_faults(text):
    """What winget finds wrong with a winget file's first line."""
    first = text.split("\n", 1)[0]
    header = HEADER.fullmatch(first)
    if not header:
        return ["the first line is not winget's schema line: %r" % first[:100]]
    fields = yaml.safe_load(text)
    faults = []
    if header[1] not in WINGET_TYPES:
        faults.append("winget knows no manifest type %r" % header[1])
    if header[1] != fields.get("ManifestType"):
        faults.append("the header's type %r is not ManifestType %r"
                      % (header[1], fields.get("ManifestType")))
    if header[2] != fields.get("ManifestVersion"):
        faults.append("the header's version %r is not ManifestVersion %r"
                      % (header[2], fields.get("ManifestVersion")))
    return faults


def schema_faults(path, data):
    """Where a manifest breaks its published schema: Scoop's for the JSON
    file, winget's for its ManifestType and ManifestVersion."""
    folder = os.path.join(SOURCE, "third_party", "manifest-schemas")
    if path.endswith(".json"):
        fields, schema = json.loads(data), os.path.join(folder, "scoop", "schema.json")
    else:
        fields = yaml.safe_load(data)
        version = fields.get("ManifestVersion")
        schema = os.path.join(folder, "winget-%s" % version, "manifest.%s.%s.json"
                              % (fields.get("ManifestType"), version))
        if not os.path.isfile(schema):
            return ["no published schema for %s" % os.path.basename(schema)]
    with open(schema, encoding="utf-8") as file:
        validator = jsonschema.Draft7Validator(json.load(file))
    return ["%s: %s" % ("/".join(map(str, error.path)) or "(top)", error.message)
            for error in validator.iter_errors(fields)]


def check_release_files(folder):
    return subprocess.run(
        [sys.executable, os.path.join(SOURCE, "tools", "release_files.py"), folder],
        env=clean_env(), capture_output=True, text=True, timeout=fixtures.STEP_SECONDS)


def files_below(folder):
    return {os.path.relpath(os.path.join(where, name), folder):
            read(os.path.join(where, name))
            for where, _, names in os.walk(folder) for name in names}


class Manifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="toggle-manifests-")
        cls.dist = os.path.join(cls.folder.name, "dist")
        made = BUILD.run_release(cls.dist)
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
                 ".locale.en-US.yaml": "defaultLocale",
                 ".locale.zh-CN.yaml": "locale"}
        for suffix, kind in kinds.items():
            with self.subTest(suffix):
                fields = yaml.safe_load(self.winget(suffix))
                self.assertEqual(fields["ManifestType"], kind)
                self.assertEqual((fields["PackageIdentifier"],
                                  fields["PackageVersion"],
                                  fields["ManifestVersion"]),
                                 (IDENTIFIER, VERSION, "1.12.0"))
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

    def test_each_winget_file_has_the_header_that_winget_reads(self):
        for path, data in self.files.items():
            if path.endswith(".yaml"):
                with self.subTest(path):
                    self.assertEqual(header_faults(data.decode("utf-8")), [])
        # The rule itself, on the default locale file with a fault each.
        good = self.winget(".locale.en-US.yaml").decode("utf-8")
        self.assertIn("winget-manifest.defaultLocale.1.12.0.schema.json", good)
        for fault, text in (
                ("the schema's own lower case",
                 good.replace(".defaultLocale.", ".defaultlocale.", 1)),
                ("another type", good.replace(".defaultLocale.", ".locale.", 1)),
                ("another version", good.replace(".1.12.0.schema", ".1.10.0.schema", 1)),
                ("not the first line", "\n" + good),
                ("ManifestType unlike the header",
                 good.replace("ManifestType: defaultLocale", "ManifestType: locale"))):
            with self.subTest(fault):
                self.assertNotEqual(header_faults(text), [])

    def test_each_file_keeps_its_published_schema(self):
        for path, data in self.files.items():
            if not path.endswith(".zip"):
                with self.subTest(path):
                    self.assertEqual(schema_faults(path, data), [])
        # Without a field that the schema requires, the check fails.
        for suffix in (".yaml", ".installer.yaml", ".locale.en-US.yaml",
                       ".locale.zh-CN.yaml"):
            with self.subTest("no PackageIdentifier in " + suffix):
                text = self.winget(suffix).decode("utf-8")
                without = re.sub(r"(?m)^PackageIdentifier: .*\n", "", text)
                self.assertNotEqual(without, text)
                self.assertIn("'PackageIdentifier' is a required property",
                              "\n".join(schema_faults(suffix, without)))
        scoop = json.loads(self.files["pointer-precision-toggle.json"])
        del scoop["version"]
        self.assertIn("'version' is a required property", "\n".join(
            schema_faults("pointer-precision-toggle.json", json.dumps(scoop))))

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
        checked = check_release_files(self.dist)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        notes = release_notes(SOURCE, self.dist, REPOSITORY=REPOSITORY)
        self.assertIn("```\nscoop install %s/download/v%s/"
                      "pointer-precision-toggle.json\n```\n" % (RELEASES, VERSION),
                      notes)
        # The winget zip that the release page carries, by its own name.
        self.assertEqual(notes.count("extract `%s` from this page"
                                     % winget_zip_name_for(VERSION)), 1)
        self.assertIn("`winget install --manifest <that folder>`", notes)

    def test_a_release_pages_files_in_one_folder_are_a_release(self):
        """What a user has who downloads every file of the release page:
        the manifests must name the zip beside them."""
        winget_zip = winget_zip_name_for(VERSION)
        other_hash = "0" * 64

        def page():
            folder = tempfile.mkdtemp(dir=self.folder.name)
            for name in (EXE_NAME, zip_name_for(VERSION), "SHA256SUMS"):
                shutil.copy(os.path.join(self.dist, name), folder)
            for name in ("pointer-precision-toggle.json", winget_zip):
                shutil.copy(os.path.join(self.dist, "manifests", name), folder)
            return folder

        def scoop_hash(folder, value):
            path = os.path.join(folder, "pointer-precision-toggle.json")
            scoop = json.loads(read(path))
            scoop["architecture"]["64bit"]["hash"] = value
            with open(path, "w", encoding="utf-8") as file:
                json.dump(scoop, file)

        def winget_hash(folder, value):
            path = os.path.join(folder, winget_zip)
            entries = [(name, data.replace(self.zip_sha256.upper().encode(),
                                           value.encode()))
                       for name, data in release_files.stored_entries(path)]
            common.write_zip(path, [common.zip_entry(name, data, 315532800)
                                    for name, data in entries])

        def another_installer_hash(folder):
            path = os.path.join(folder, winget_zip)
            entries = [(name, data + b"InstallerSha256: %s\n" % other_hash.encode()
                        if name.endswith(".installer.yaml") else data)
                       for name, data in release_files.stored_entries(path)]
            common.write_zip(path, [common.zip_entry(name, data, 315532800)
                                    for name, data in entries])

        def two_zips(folder):
            second = zip_name_for("9.9.8")
            shutil.copy(os.path.join(folder, zip_name_for(VERSION)),
                        os.path.join(folder, second))
            write_sums(folder, [EXE_NAME, zip_name_for(VERSION), second])

        def add(name, data=b""):
            def write(folder):
                with open(os.path.join(folder, name), "wb") as file:
                    file.write(data)
            return write

        checked = check_release_files(page())
        self.assertEqual(checked.returncode, 0, checked.stderr)
        gives = "%%s does not give the SHA-256 of %s" % zip_name_for(VERSION)
        for fault, tamper, says in (
                ("Scoop names another zip", lambda f: scoop_hash(f, other_hash),
                 gives % "pointer-precision-toggle.json"),
                ("winget names another zip", lambda f: winget_hash(f, other_hash.upper()),
                 gives % winget_zip),
                ("winget names no zip", lambda f: winget_hash(f, "none"),
                 gives % winget_zip),
                ("winget names another zip too", another_installer_hash,
                 gives % winget_zip),
                ("two release zips", two_zips,
                 "%s is beside no one release zip" % winget_zip),
                ("Scoop's file is not JSON",
                 add("pointer-precision-toggle.json", b"{"),
                 "pointer-precision-toggle.json is not a Scoop manifest of ours"),
                ("a winget zip of another version",
                 add(winget_zip_name_for("9.9.9")),
                 "%s is not in SHA256SUMS" % winget_zip_name_for("9.9.9")),
                ("any other file", add("setup.exe"), "setup.exe is not in SHA256SUMS")):
            with self.subTest(fault):
                folder = page()
                tamper(folder)
                checked = check_release_files(folder)
                self.assertEqual(checked.returncode, 1)
                self.assertEqual(checked.stderr, "release: %s\n" % says)

    def test_a_write_that_fails_keeps_the_old_manifests(self):
        dist = os.path.join(tempfile.mkdtemp(dir=self.folder.name), "dist")
        shutil.copytree(self.dist, dist)
        out = os.path.join(dist, "manifests")
        rename, failed = os.rename, []

        def no_room_for_the_new(source, destination):
            # The first move into place fails; putting the old back may not.
            if destination == out and not failed:
                failed.append(source)
                raise OSError(28, "No space left on device")
            rename(source, destination)
        with mock.patch.object(manifests.os, "rename", no_room_for_the_new):
            with self.assertRaises(OSError):
                manifests.write(dist, "example", "pointer-precision-toggle")
        self.assertEqual(files_below(out), self.files)
        self.assertEqual(sorted(os.listdir(dist)), sorted(os.listdir(self.dist)),
                         "it left something behind")

    def test_an_exe_stamped_before_1980_is_refused_in_one_line(self):
        dist = os.path.join(tempfile.mkdtemp(dir=self.folder.name), "dist")
        shutil.copytree(self.dist, dist, ignore=shutil.ignore_patterns("manifests"))
        exe = bytearray(read(os.path.join(dist, EXE_NAME)))
        struct.pack_into("<I", exe, struct.unpack_from("<I", exe, 0x3C)[0] + 8,
                         315532799)
        with open(os.path.join(dist, EXE_NAME), "wb") as file:
            file.write(exe)
        fixtures.rewritten(os.path.join(dist, zip_name_for(VERSION)),
                           lambda info, data: bytes(exe) if info.filename == EXE_NAME
                           else data)
        fixtures.write_sums(dist, [zip_name_for(VERSION), EXE_NAME])
        refused = make_manifests(dist, REPOSITORY=REPOSITORY)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr, "manifests: %s is stamped 315532799, "
                         "before 1980, which no zip entry can be dated, and no "
                         "release of ours is\n" % EXE_NAME)
        self.assertFalse(os.path.exists(os.path.join(dist, "manifests")))

    def test_a_repository_that_is_not_owner_slash_name_is_refused(self):
        # An empty one is none, and origin's is taken: the make test shows it.
        for given in ("example", "example/", "/toggle", "a/b/c",
                      "example/toggle\n", "ex ample/toggle", "-example/toggle",
                      "example/..", "example/to ggle", "x" * 40 + "/toggle"):
            with self.subTest(given):
                refused = make_manifests(self.dist, REPOSITORY=given)
                self.assertNotEqual(refused.returncode, 0)
                self.assertEqual(len(refused.stderr.splitlines()), 1, refused.stderr)
                self.assertRegex(refused.stderr, "^manifests: REPOSITORY=")
        self.assertEqual(files_below(os.path.join(self.dist, "manifests")),
                         self.files, "refused, yet the manifests changed")

    def test_the_owner_names_the_winget_folder_as_winget_pkgs_lays_it_out(self):
        # Its first letter in lower case, then the owner as it is, who may
        # have up to 32 characters.
        for owner, folder in (("Example", "e/Example"), ("X" * 32, "x/" + "X" * 32),
                              ("X" * 33, None)):
            with self.subTest(owner), \
                    tempfile.TemporaryDirectory(dir=self.folder.name) as work:
                dist = os.path.join(work, "dist")
                shutil.copytree(self.dist, dist, ignore=shutil.ignore_patterns("manifests"))
                made = make_manifests(dist, REPOSITORY=owner + "/pointer-precision-toggle")
                if folder is None:
                    self.assertEqual(made.stderr, "manifests: the owner %s is longer than "
                                     "the 32 characters that a winget identifier's part "
                                     "may have\n" % owner)
                    continue
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertIn("%s/PointerPrecisionToggle/%s/%s.PointerPrecisionToggle.yaml"
                              % (folder, VERSION, owner),
                              files_below(os.path.join(dist, "manifests")))

    def test_a_release_that_does_not_match_its_sums_is_refused(self):
        with tempfile.TemporaryDirectory(dir=self.folder.name) as folder:
            dist = os.path.join(folder, "dist")
            made = BUILD.run_release(dist)
            self.assertEqual(made.returncode, 0, made.stderr)
            flip_byte(os.path.join(dist, zip_name_for(VERSION)), 100)
            refused = make_manifests(dist, REPOSITORY=REPOSITORY)
            self.assertEqual(refused.stderr, "manifests: %s does not match "
                             "SHA256SUMS (in %s): run make dist again\n"
                             % (zip_name_for(VERSION), dist))
            self.assertFalse(os.path.exists(os.path.join(dist, "manifests")))
            # Before any make dist, there is no release to write them for.
            shutil.rmtree(dist)
            refused = make_manifests(dist, REPOSITORY=REPOSITORY)
            self.assertEqual(refused.stderr, "manifests: no release in %s: run make "
                             "dist first\n" % dist)


if __name__ == "__main__":
    SOURCE, EXE, VERSION, EPOCH_FILE = sys.argv[1:5]
    BUILD = fixtures.Build(SOURCE, EXE, VERSION, EPOCH_FILE)
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
