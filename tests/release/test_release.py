"""Checks the release that make dist makes: what a Windows user finds in it,
and that a second build of the same sources, elsewhere, gives the same bytes.

    test_release.py SOURCE_DIR EXE VERSION EPOCH_FILE
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import fixtures
import release_notes as notes_tool
from common import EXE_NAME, USERS_PART_ENDS, zip_name_for
from fixtures import (COPYRIGHT, POSIX_ONLY, copy_sources, read, release_notes, clean_env,
                      with_sums, write_sums, flip_byte, rewritten, deflated,
                      package_version)

ZIP_ENTRIES = [EXE_NAME, "README.txt", "README.zh-CN.txt", "LICENSE.txt"]
# Each step's, well within the TIMEOUT that tests/CMakeLists.txt gives
# the test.
BUILD_TIMEOUT_SECONDS = 240
BOM = b"\xef\xbb\xbf"
GUIDES = {"README.txt": "README.md", "README.zh-CN.txt": "README.zh-CN.md"}


def renamed(old, new):
    """A change for rewritten() that renames the entry old."""
    def change(info, data):
        if info.filename == old:
            info.filename = new
        return data
    return change


def release_files(folder):
    return {name: read(os.path.join(folder, name))
            for name in sorted(os.listdir(folder))}


def users_part(readme):
    with open(os.path.join(SOURCE, readme), encoding="utf-8") as file:
        return file.read().split(USERS_PART_ENDS)[0]


def pe_time_stamp(exe_bytes):
    header = struct.unpack_from("<I", exe_bytes, 0x3C)[0]
    assert exe_bytes[header:header + 4] == b"PE\0\0"
    return struct.unpack_from("<I", exe_bytes, header + 8)[0]


def released(exe, out):
    """Returns what the release step printed."""
    made = BUILD.run_release(out, exe)
    assert made.returncode == 0, made.stderr
    return made.stdout


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="toggle-release-")
        cls.out = os.path.join(cls.folder.name, "dist")
        cls.said = released(EXE, cls.out)
        cls.files = release_files(cls.out)
        cls.zip_name = zip_name_for(VERSION)
        cls.archive = zipfile.ZipFile(os.path.join(cls.out, cls.zip_name))
        cls.epoch = int(read(EPOCH_FILE))

    @classmethod
    def tearDownClass(cls):
        cls.archive.close()
        cls.folder.cleanup()

    def test_holds_the_zip_the_tested_exe_and_their_checksums(self):
        self.assertEqual(sorted(self.files),
                         sorted([self.zip_name, EXE_NAME, "SHA256SUMS"]))
        self.assertEqual(self.files[EXE_NAME], read(EXE))
        self.assertRegex(self.files["SHA256SUMS"].decode("ascii"),
                         r"\A[0-9a-f]{64}  %s\n[0-9a-f]{64}  %s\n\Z"
                         % (re.escape(self.zip_name), EXE_NAME))
        checked = subprocess.run(["sha256sum", "-c", "SHA256SUMS"],
                                 cwd=self.out, capture_output=True, text=True,
                                 timeout=BUILD_TIMEOUT_SECONDS)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_notes_promise_make_verify_only_for_a_release_it_can_check(self):
        sha = "0123456789" * 4
        for commit, checkable in ((sha, True), (sha + "-dirty", False)):
            with self.subTest(commit=commit):
                text = notes_tool.notes(VERSION, "sums\n", commit, None, [])
                self.assertEqual("`make verify RELEASE=FOLDER` rebuilds" in text, checkable)
                self.assertEqual("uncommitted changes on commit %s: no source can "
                                 "rebuild it, so `make verify` cannot check it" % sha
                                 in text, not checkable)

    def test_notes_give_the_sums_the_toolchain_and_that_it_is_unsigned(self):
        notes, said = release_notes(SOURCE, self.out, said=True)
        self.assertEqual(said, "release-notes: %s, unsigned\n"
                         % os.path.join(self.out, "RELEASE-NOTES.md"))
        self.assertIn("```\n%s```\n" % self.files["SHA256SUMS"].decode(), notes)
        self.assertIn("unsigned: the SHA-256 above is the only check", notes)
        self.assertIn("此版本没有签名", notes)
        # cmd and PowerShell in blocks of their own, each for both files.
        for command in ("certutil -hashfile %s SHA256",
                        "Get-FileHash .\\%s -Algorithm SHA256"):
            block = "```\n%s\n%s\n```\n" % (command % self.zip_name,
                                              command % EXE_NAME)
            self.assertIn(block, notes)
        self.assertIn("`make verify", notes)
        self.assertNotIn("Get-AuthenticodeSignature", notes)
        commit = recorded_commit()
        self.assertIn("Built from commit %s. / 由提交 %s 构建。" % (commit, commit), notes)
        for package in ("g++-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64",
                        "mingw-w64-x86-64-dev"):
            self.assertIn("- %s %s\n" % (package, package_version(package)), notes)

    def test_the_folder_is_as_open_as_the_umask_allows(self):
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(os.stat(self.out).st_mode & 0o777, 0o777 & ~umask)

    def test_says_last_that_it_is_unsigned(self):
        self.assertEqual(self.said.splitlines()[-1],
                         "release: %s, unsigned" % self.out)
        with tempfile.TemporaryDirectory(prefix="toggle-misspelt-") as folder:
            out = os.path.join(folder, "dist")
            made = BUILD.run_release(out, SIGN_PXF="/keys/a.pfx")
            self.assertEqual(made.returncode, 0, made.stderr)
            said = made.stdout.splitlines()[-1]
        self.assertEqual(said, "release: %s, unsigned (SIGN_PXF is set, but only "
                         "SIGN_PFX, SIGN_PASSWORD_FILE, SIGN_TIMESTAMP_URL are "
                         "read)" % out)

    def test_zip_holds_four_files_flat_dated_in_utc(self):
        self.assertEqual(self.archive.namelist(), ZIP_ENTRIES)
        self.assertEqual(self.archive.read(EXE_NAME), read(EXE))
        # A zip keeps local time to two seconds; the build's time, in UTC.
        when = time.gmtime(self.epoch - self.epoch % 2)[:6]
        for entry in self.archive.infolist():
            with self.subTest(entry.filename):
                self.assertEqual(entry.date_time, when)
                self.assertEqual(entry.create_system, 0)
                self.assertEqual(entry.external_attr, 0x20)
                self.assertEqual(entry.compress_type, zipfile.ZIP_STORED)

    def test_texts_open_right_in_notepad(self):
        for name in ZIP_ENTRIES[1:]:
            with self.subTest(name):
                data = self.archive.read(name)
                self.assertTrue(data.startswith(BOM))
                self.assertNotRegex(data, rb"[^\r]\n", "a bare LF")
                self.assertNotIn(b"\r\r", data)
                data[len(BOM):].decode("utf-8")

    def test_each_guide_is_the_users_part_of_its_own_readme(self):
        # A heading of a README's users' part is a line of its own in the
        # guide, underlined; a heading of the other README's is not.
        headings = [set(re.findall(r"^#+ (.+)$", users_part(readme), re.M))
                    for readme in GUIDES.values()]
        for guide, own, other in zip(GUIDES, headings, reversed(headings)):
            with self.subTest(guide):
                text = self.archive.read(guide)[len(BOM):].decode("utf-8")
                titles = set(re.findall(r"^(.+)\r\n[=-]+\r$", text, re.M))
                self.assertLessEqual(own, titles)
                self.assertFalse(titles & (other - own),
                                 "a heading of the other README")
                # Neither the developers' part nor Markdown's fences.
                self.assertNotIn("make test", text)
                self.assertNotIn("```", text)
                self.assertNotIn("<!--", text)
                # What it points to, the zip holds.
                named = set(re.findall(r"[\w./-]+\.(?:txt|md)\b", text))
                self.assertLessEqual(named, set(ZIP_ENTRIES), "names a file "
                                     "that the zip does not hold")
                sections = set(re.findall(r'[Ss]ee "([^"]+)"|见“([^”]+)”', text))
                self.assertLessEqual({a or b for a, b in sections}, titles,
                                     "points to a section it does not hold")
        with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as file:
            license_text = file.read()
        self.assertIn(COPYRIGHT, license_text)
        self.assertEqual(self.archive.read("LICENSE.txt"),
                         BOM + license_text.replace("\n", "\r\n").encode())

    def test_each_guide_names_its_own_folder_and_scoop_manifest(self):
        folder = zip_name_for(VERSION)[:-len(".zip")]
        for guide in GUIDES:
            with self.subTest(guide):
                text = self.archive.read(guide).decode("utf-8-sig")
                # In cmd, and in PowerShell.
                self.assertIn('cd /d "%%USERPROFILE%%\\Downloads\\%s"' % folder, text)
                self.assertIn('cd "$env:USERPROFILE\\Downloads\\%s"' % folder, text)
                self.assertRegex(text, r"scoop install https://github\.com/<[^/]+>/<[^/]+>"
                                 r"/releases/download/v%s/pointer-precision-toggle\.json"
                                 % re.escape(VERSION))
                self.assertNotRegex(text, "<version>|<版本号>|<tag>|<标签>")

    def test_the_chinese_guide_breaks_no_line_inside_a_phrase(self):
        text = self.archive.read("README.zh-CN.txt").decode("utf-8-sig")
        # A list item goes on indented; a code block, four spaces in.
        self.assertNotRegex(text, r"[\u3400-\u9fff]\r\n {0,3}[\u3400-\u9fff]")
        # A mark that closes a phrase stays at the end of it.
        self.assertNotRegex(text, r"\r\n *[，。；：、）！？]")

    def test_guides_end_with_the_commit_that_the_exe_records(self):
        commit = recorded_commit()
        self.assertRegex(commit, r"^[0-9a-f]{40}(-dirty)?$")
        self.assertIn("SourceCommit\0".encode("utf-16-le")
                      + commit.encode("utf-16-le"), read(EXE))
        sha = commit.split("-")[0]
        for guide, english in (("README.txt", True), ("README.zh-CN.txt", False)):
            with self.subTest(guide):
                text = self.archive.read(guide).decode("utf-8-sig")
                if commit.endswith("-dirty"):
                    ending = ("This copy was built from commit %s with uncommitted "
                              "changes,\r\nso it cannot be checked against its "
                              "source.\r\n" if english else
                              "此版本由提交 %s 加上未提交的改动构建，\r\n"
                              "因此无法与源代码核对。\r\n") % sha
                else:
                    ending = ("This copy was built from commit %s.\r\n" if english
                              else "此版本由提交 %s 构建。\r\n") % sha
                self.assertTrue(text.endswith("\r\n\r\n" + ending), text[-200:])

    def test_exe_is_stamped_with_the_commit_time_or_source_date_epoch(self):
        if "SOURCE_DATE_EPOCH" in os.environ:
            expected = int(os.environ["SOURCE_DATE_EPOCH"])
        else:
            expected = int(subprocess.run(
                ["git", "-C", SOURCE, "log", "-1", "--no-show-signature",
                 "--format=%ct"], check=True,
                capture_output=True, text=True).stdout)
        self.assertEqual(self.epoch, expected,
                         "built at another commit: build again first")
        self.assertEqual(pe_time_stamp(read(EXE)), expected)

    def test_names_no_path_of_the_build_machine(self):
        for path in (SOURCE, os.path.dirname(os.path.abspath(EXE))):
            for spelling in (path.encode(), path.encode("utf-16-le")):
                for name, data in self.files.items():
                    self.assertNotIn(spelling, data, "%s names %s" % (name, path))


class ReleaseFiles(unittest.TestCase):
    """The first check of a downloaded release, which the Windows checks run
    before they unpack the zip and test its exe."""

    def check(self, release, unpack_to=None):
        """Runs the tool as Windows' Python would: without the modules that
        only POSIX has."""
        tool = os.path.join(SOURCE, "tools", "release_files.py")
        return subprocess.run(
            [sys.executable, "-c", "import runpy, sys\n"
             "sys.modules.update(dict.fromkeys(%r))\n"
             "sys.argv[:1] = []\n"
             "runpy.run_path(sys.argv[0], run_name='__main__')"
             % (POSIX_ONLY,), tool, release, *([unpack_to] if unpack_to else [])],
            env=clean_env(), capture_output=True, text=True,
            timeout=BUILD_TIMEOUT_SECONDS)

    def test_a_true_release_matches_and_unpacks_to_its_zip(self):
        with tempfile.TemporaryDirectory(prefix="toggle-sums-") as folder:
            release, shipped = os.path.join(folder, "dist"), os.path.join(folder, "shipped")
            released(EXE, release)
            with open(os.path.join(release, "RELEASE-NOTES.md"), "w") as file:
                file.write("the notes, which SHA256SUMS does not list\n")
            checked = self.check(release, shipped)
            self.assertEqual(checked.returncode, 0, checked.stderr)
            self.assertIn("%s: matches SHA256SUMS" % EXE_NAME, checked.stdout)
            self.assertEqual(sorted(os.listdir(shipped)), sorted(ZIP_ENTRIES))
            self.assertEqual(read(os.path.join(shipped, EXE_NAME)), read(EXE))

    def test_a_release_that_is_not_as_summed_fails_in_one_line(self):
        zip_name = zip_name_for(VERSION)
        sums = read(os.path.join(self.copy_of_the_true_release(), "SHA256SUMS")).decode().splitlines()
        exe_sum = sums[1].split()[0]

        def change_a_byte(folder):
            flip_byte(os.path.join(folder, EXE_NAME), 0x60)

        def add(name):
            return lambda folder: open(os.path.join(folder, name), "w").close()

        tampered = (
            ("one byte of the exe changed", change_a_byte,
             "%s does not match SHA256SUMS" % EXE_NAME),
            ("a file that is not listed", add("extra.dll"),
             "extra.dll is not in SHA256SUMS"),
            ("an empty SHA256SUMS", lambda folder: with_sums(folder, []),
             "SHA256SUMS lists no file"),
            ("a name listed twice", lambda folder: with_sums(folder, sums + sums[1:]),
             "SHA256SUMS line 3 lists %s again" % EXE_NAME),
            ("a listed file missing",
             lambda folder: os.remove(os.path.join(folder, zip_name)),
             "%s is missing" % zip_name),
            ("a line of another shape",
             lambda folder: with_sums(folder, [sums[0], exe_sum + "\t" + EXE_NAME]),
             "SHA256SUMS line 2 is not a SHA-256 and a file name"),
            ("a name that leads out of the folder",
             lambda folder: with_sums(folder, sums + [exe_sum + "  ../" + EXE_NAME]),
             "SHA256SUMS line 3 is not a SHA-256 and a file name"),
            ("a listed FIFO, which would hang a read",
             lambda folder: (with_sums(folder, sums + [exe_sum + "  pipe"]),
                             os.mkfifo(os.path.join(folder, "pipe"))),
             "pipe is not a regular file"),
            *(("an entry named %s" % name,
               lambda folder, name=name: (
                   rewritten(os.path.join(folder, zip_name), renamed("README.txt", name)),
                   write_sums(folder, [zip_name, EXE_NAME])),
               "%s holds %r, which no release of ours does" % (zip_name, name))
              for name in ("../x", "d/x", "d\\x", ".hidden")),
            ("a deflated entry in the zip",
             lambda folder: (rewritten(os.path.join(folder, zip_name),
                                       deflated("README.txt")),
                             write_sums(folder, [zip_name, EXE_NAME])),
             "%s holds 'README.txt', which no release of ours does" % zip_name),
        )
        for name, tamper, says in tampered:
            with self.subTest(name):
                release = self.copy_of_the_true_release()
                tamper(release)
                checked = self.check(release, release + "-shipped")
                self.assertEqual(checked.returncode, 1)
                self.assertEqual(checked.stderr.splitlines(), ["release: " + says])

    def test_both_forms_that_sha256sum_writes_and_upper_case_are_read(self):
        release = self.copy_of_the_true_release()
        sums = read(os.path.join(release, "SHA256SUMS")).decode().splitlines()
        digest, name = sums[1].split("  ")
        with_sums(release, [sums[0], digest.upper() + " *" + name])
        checked = self.check(release)
        self.assertEqual(checked.returncode, 0, checked.stderr)

    def copy_of_the_true_release(self):
        folder = tempfile.mkdtemp(dir=self.folder.name)
        shutil.copytree(self.true_release, os.path.join(folder, "dist"))
        return os.path.join(folder, "dist")

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="toggle-sums-")
        cls.true_release = os.path.join(cls.folder.name, "true")
        released(EXE, cls.true_release)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()


def python_packages():
    """(step, module, package) of each line of tools/python-packages: the
    table of what install-deps installs for the tools' imports."""
    with open(os.path.join(SOURCE, "tools", "python-packages"), encoding="utf-8") as file:
        return [tuple(line.split()) for line in file
                if line.strip() and not line.startswith("#")]


# An install-deps that records the steps that it is asked for, and fails so
# that the make target stops there.
RECORDS_STEPS = """#!/bin/sh
echo "$@" >>"$STEPS_LOG"
exit 1
"""


class EachStepInstallsWhatItsToolImports(fixtures.InAClone):
    def steps_of(self, target, *args):
        """The install-deps steps that make target asks for."""
        log = os.path.join(self.folder.name, "steps-" + target)
        subprocess.run(["make", target, *args], cwd=self.clone, capture_output=True,
                       timeout=BUILD_TIMEOUT_SECONDS,
                       env=clean_env(STEPS_LOG=log, ALLOW_DIRTY="1",
                                     REPOSITORY="example/toggle"))
        with open(log, encoding="utf-8") as file:
            return file.read().split()

    def run_without(self, steps, tool, *args, **env):
        """Runs tool with each third-party module that steps do not install
        taken away, as on a fresh machine that ran only those steps."""
        table = python_packages()
        installed = {module for step, module, _ in table if step in steps}
        missing = sorted({module for _, module, _ in table} - installed)
        return subprocess.run(
            [sys.executable, "-c", "import runpy, sys\n"
             "sys.modules.update(dict.fromkeys(%r))\n"
             "sys.argv[:1] = []\n"
             "runpy.run_path(sys.argv[0], run_name='__main__')" % (missing,),
             os.path.join(SOURCE, "tools", tool), *args],
            env=clean_env(**env), capture_output=True, text=True,
            timeout=BUILD_TIMEOUT_SECONDS)

    def test_each_make_target_runs_on_what_its_steps_install(self):
        fixtures.script(os.path.join(self.clone, "tools"), "install-deps", RECORDS_STEPS)
        release = os.path.join(self.clone, "build", "dist")
        os.makedirs(release)
        with tempfile.TemporaryDirectory(prefix="toggle-steps-") as folder:
            out = os.path.join(folder, "dist")
            made = self.run_without(self.steps_of("dist"), "release.py", EXE, VERSION,
                                    EPOCH_FILE, out)
            self.assertEqual(made.returncode, 0, made.stderr)
            for target, tool, says in (
                    ("manifests", "manifests.py", "^manifests: "),
                    ("release-notes", "release_notes.py", "^release-notes: "),
                    ("verify", "verify_release.py", "^verify: usage: ")):
                with self.subTest(target):
                    steps = self.steps_of(target, "RELEASE=" + release)
                    ran = self.run_without(steps, tool,
                                           *([] if target == "verify" else [out]),
                                           REPOSITORY="example/toggle")
                    self.assertRegex(ran.stdout + ran.stderr, says)
                    self.assertNotIn("Traceback", ran.stderr)


class NotesCheckFirst(unittest.TestCase):
    def test_notes_for_files_that_are_not_the_release_fail_and_keep_the_old(self):
        def exe_changed(folder):
            with open(os.path.join(folder, EXE_NAME), "ab") as file:
                file.write(b"signed, say")

        def exe_changed_and_summed(folder):
            exe_changed(folder)
            write_sums(folder, [zip_name_for(VERSION), EXE_NAME])

        with tempfile.TemporaryDirectory(prefix="toggle-notes-") as folder:
            true = os.path.join(folder, "true")
            released(EXE, true)
            release_notes(SOURCE, true)
            for what, tamper, says in (
                    ("another exe", exe_changed,
                     "%s does not match SHA256SUMS (in %%s): run make dist again"
                     % EXE_NAME),
                    ("another exe, summed again", exe_changed_and_summed,
                     "the zip's %s is not the bare one" % EXE_NAME)):
                with self.subTest(what):
                    out = os.path.join(folder, what)
                    shutil.copytree(true, out)
                    tamper(out)
                    notes = read(os.path.join(out, "RELEASE-NOTES.md"))
                    written = fixtures.notes_run(SOURCE, out)
                    self.assertNotEqual(written.returncode, 0)
                    self.assertEqual(written.stderr.splitlines(),
                                     ["release-notes: " + says.replace("%s", out)])
                    self.assertEqual(read(os.path.join(out, "RELEASE-NOTES.md")), notes)
                    self.assertEqual([name for name in os.listdir(out)
                                      if name.startswith(".")], [])


class OnlyANewFolder(unittest.TestCase):
    def test_a_release_into_a_folder_that_is_there_is_refused_and_leaves_it(self):
        # make dist, under its lock, removes the old release first.
        with tempfile.TemporaryDirectory(prefix="toggle-there-") as folder:
            out = os.path.join(folder, "dist")
            os.makedirs(out)
            with open(os.path.join(out, "old"), "w") as file:
                file.write("an older release\n")
            refused = BUILD.run_release(out)
            self.assertEqual((refused.returncode, refused.stderr.splitlines()),
                             (1, ["release: %s is there already: remove it first, "
                                  "as make dist does" % out]))
            self.assertEqual(os.listdir(out), ["old"])
            self.assertEqual(os.listdir(folder), ["dist"])


def build_script(name, out, **env):
    """Runs the build's script cmake/name, which writes out, as the build
    does, with env's variables set."""
    return subprocess.run(
        ["cmake", "-DSOURCE_DIR=" + SOURCE, "-DOUT=" + out, "-P",
         os.path.join(SOURCE, "cmake", name)],
        env=clean_env(**env), capture_output=True, text=True,
        timeout=BUILD_TIMEOUT_SECONDS)


class BuildInputs(unittest.TestCase):
    def test_a_time_or_a_commit_that_no_build_can_hold_stops_it(self):
        sha = "0123456789abcdef0123456789abcdef01234567"
        # The build's script, the variable that it reads, what it writes of a
        # value that it takes, and what its refusal says; each value, and
        # whether the build takes it.
        epoch = ("source-date-epoch.cmake", "SOURCE_DATE_EPOCH", "%s\n",
                 "from 1980 to 2106")
        commit = ("source-commit.cmake", "SOURCE_COMMIT", '#define SOURCE_COMMIT "%s"\n',
                  "SOURCE_COMMIT is not a full SHA in lower case: '%s'")
        rows = [(epoch, value, holds) for value, holds in (
            ("1734000000", True), ("4294967295", True),
            ("1734000000000", False),  # milliseconds
            ("4294967296", False), ("9" * 22, False), ("315532799", False),
            ("-1", False))]
        rows += [(commit, value, holds) for value, holds in (
            (sha, True), (sha + "-dirty", True), ("abc", False), (sha[:12], False),
            (sha + "8", False), (sha.upper(), False), ("unknown", False),
            ("-dirty", False))]
        with tempfile.TemporaryDirectory(prefix="toggle-inputs-") as folder:
            for (name, variable, written, refusal), value, holds in rows:
                with self.subTest(variable, value=value):
                    out = os.path.join(folder, name)
                    found = build_script(name, out, **{variable: value})
                    self.assertEqual(found.returncode == 0, holds, found.stderr)
                    if holds:
                        self.assertEqual(read(out).decode(), written % value)
                    else:
                        # CMake folds a long message: unfold it.
                        self.assertIn(refusal.replace("%s", value),
                                      " ".join(found.stderr.split()))
                    if variable == "SOURCE_DATE_EPOCH":
                        self.assert_the_release_reads_it_again(folder, value, holds)

    def assert_the_release_reads_it_again(self, folder, epoch, holds):
        """Asserts that the release step reads the build's time again
        itself, and refuses the same times in one line, before zipfile
        would fail on them."""
        path = os.path.join(folder, "epoch")
        with open(path, "w", encoding="ascii") as file:
            file.write(epoch + "\n")
        shutil.rmtree(os.path.join(folder, "dist"), ignore_errors=True)
        released = BUILD.run_release(os.path.join(folder, "dist"), epoch_file=path)
        self.assertEqual(released.returncode == 0, holds, released.stderr)
        if not holds:
            self.assertEqual(released.stderr.splitlines(), [
                "release: the build's time, %r, is not seconds since "
                "1970 from 1980 to 2106" % epoch[:24]])

    def test_an_exe_that_records_no_commit_makes_no_release(self):
        with tempfile.TemporaryDirectory(prefix="toggle-commit-") as folder:
            exe = os.path.join(folder, EXE_NAME)
            key = "SourceCommit".encode("utf-16-le")
            with open(exe, "wb") as file:
                file.write(read(EXE).replace(key, "SourceCommix".encode("utf-16-le")))
            out = os.path.join(folder, "dist")
            made = BUILD.run_release(out, exe)
            self.assertEqual((made.returncode, made.stderr), (
                1, "release: the exe records no commit: build it in a git clone, or "
                   "set SOURCE_COMMIT\n"))
            self.assertFalse(os.path.exists(out))


def recorded_commit():
    """The commit that the build of EXE recorded."""
    header = read(os.path.join(os.path.dirname(EXE), "source-commit.h")).decode()
    return re.fullmatch(r'#define SOURCE_COMMIT "([^"]*)"\n', header)[1]


def charmap(env):
    return subprocess.run(["locale", "charmap"], env=env, check=True,
                          capture_output=True, text=True).stdout.strip()


def another_locale():
    """Locale variables whose character set is not this run's."""
    for name in ("C.UTF-8", "C"):
        changes = {"LC_ALL": name, "LANG": name}
        if charmap(dict(os.environ, **changes)) != charmap(os.environ):
            return changes
    raise AssertionError("no locale with another character set")


class Repeats(unittest.TestCase):
    def test_another_folder_time_zone_umask_and_locale_give_the_same_bytes(self):
        with tempfile.TemporaryDirectory(prefix="toggle-repeat-") as folder:
            first = os.path.join(folder, "first")
            released(EXE, first)

            # A name that a shell would run, were it ever handed one.
            copy = os.path.join(folder, "another clone's $(touch INJECTED) copy")
            copy_sources(SOURCE, copy)
            epoch = str(int(read(EPOCH_FILE)))
            env = clean_env(TZ="<+14>-14", SOURCE_DATE_EPOCH=epoch,
                               SOURCE_COMMIT=recorded_commit())
            env.update(another_locale())
            for command in (["cmake", "--preset", "windows"],
                            ["cmake", "--build", "--preset", "windows",
                             "--target", "pointer-precision-toggle"],
                            fixtures.Build(copy, os.path.join(
                                copy, "build", "windows", EXE_NAME), VERSION, os.path.join(
                                    copy, "build", "windows", "source-date-epoch"))
                            .release_command(os.path.join(copy, "build", "dist"))):
                built = subprocess.run(command, cwd=copy, env=env,
                                       capture_output=True, text=True,
                                       umask=0o077,
                                       timeout=BUILD_TIMEOUT_SECONDS)
                self.assertEqual(built.returncode, 0, built.stdout + built.stderr)

            injected = [os.path.join(where, "INJECTED")
                        for where, _, names in os.walk(folder)
                        if "INJECTED" in names]
            self.assertEqual(injected, [], "the folder's name ran as a command")
            again = release_files(os.path.join(copy, "build", "dist"))
            files = release_files(first)
            self.assertEqual(sorted(again), sorted(files))
            self.assertEqual([name for name in files if again[name] != files[name]],
                             [], "these differ")
            for name, data in again.items():
                self.assertNotIn(copy.encode(), data, name)


if __name__ == "__main__":
    SOURCE, EXE, VERSION, EPOCH_FILE = sys.argv[1:5]
    fixtures.InAClone.source = SOURCE
    BUILD = fixtures.Build(SOURCE, EXE, VERSION, EPOCH_FILE)
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
