"""Checks the install check's logic here, with stand-ins for winget, Scoop's
PowerShell and the installed command: which steps run, in which order, and
that each failure names its step. The stand-in command is the Linux build,
on the tests' stand-in user32, so its report is the tool's own. Only the
release workflow's install job, on Windows, runs the real Scoop and winget.

    test_install_check.py HOST_EXE
"""

import hashlib
import os
import shlex
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import cases
import common
import install_check
from fixtures import POSIX_ONLY, STEP_SECONDS
from install_check import Failed
from stand_in_files import StandInFiles
from clean_env import clean_env

# Each stand-in logs its command line, and installs or removes the command
# as the real one would.
WINGET = """#!/bin/sh
echo "winget $*" >>"$LOG"
case "$1" in
  --version) echo "${WINGET_VERSION_SAYS-v1.11.510}" ;;
  validate) echo "$WINGET_SAYS"; exit "${WINGET_STATUS:-0}" ;;
  install) mkdir -p "$LOCALAPPDATA/Microsoft/WinGet/Links" &&
           cp "$COMMAND" "$LOCALAPPDATA/Microsoft/WinGet/Links/" ;;
  uninstall) rm "$LOCALAPPDATA/Microsoft/WinGet/Links/pointer-precision-toggle" ;;
esac
"""
POWERSHELL = """#!/bin/sh
echo "powershell $*" >>"$LOG"
shims="$USERPROFILE/scoop/shims"
case "$6 $7" in
  "-RunAsAdmin ") mkdir -p "$shims" ;;
  "install "*) cp "$COMMAND" "$shims/" ;;
  "uninstall "*) rm "$shims/pointer-precision-toggle" ;;
esac
"""
TAG = "v1.0.0"
SCOOP_URL = ("https://github.com/example/toggle/releases/download/v1.0.0/"
             "pointer-precision-toggle.json")


def executable(path, text):
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)
    os.chmod(path, 0o755)


class InstallCheck(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="toggle-install-")
        self.addCleanup(self.folder.cleanup)
        root = self.folder.name
        tools = os.path.join(root, "bin")
        os.makedirs(tools)
        executable(os.path.join(tools, "winget"), WINGET)
        executable(os.path.join(tools, "powershell"), POWERSHELL)
        self.stand_in = StandInFiles(root)
        self.stand_in.set_record((6, 10, 1))
        self.command = os.path.join(root, "pointer-precision-toggle")
        executable(self.command, "#!/bin/sh\nexec %s\n" % shlex.quote(HOST_EXE))
        self.installer = os.path.join(root, "install.ps1")
        with open(self.installer, "wb") as file:
            file.write(b"# Scoop's installer, as downloaded\n")
        self.log = os.path.join(root, "log")
        env = clean_env(
            **self.stand_in.env({}, None),
            PATH=tools + os.pathsep + os.environ["PATH"], LOG=self.log,
            COMMAND=self.command, USERPROFILE=os.path.join(root, "home"),
            LOCALAPPDATA=os.path.join(root, "local"), GITHUB_REF_NAME=TAG,
            GITHUB_REPOSITORY="example/toggle",
            SCOOP_INSTALLER_URL="file://" + self.installer,
            SCOOP_INSTALLER_SHA256=hashlib.sha256(read(self.installer)).hexdigest())
        patched = mock.patch.dict(os.environ, env, clear=True)
        patched.start()
        self.addCleanup(patched.stop)

    def logged(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as file:
            return file.read().splitlines()

    def run_check(self, check):
        with tempfile.TemporaryDirectory(dir=self.folder.name) as work:
            check(work)

    def test_scoop_installs_from_the_release_flips_twice_and_uninstalls(self):
        self.run_check(install_check.scoop)
        shims = os.path.join(os.environ["USERPROFILE"], "scoop", "shims")
        scoop = "powershell -NoProfile -ExecutionPolicy Bypass -File "
        self.assertEqual(self.logged()[1:], [
            "%s%s install %s" % (scoop, os.path.join(shims, "scoop.ps1"), SCOOP_URL),
            "%s%s uninstall pointer-precision-toggle"
            % (scoop, os.path.join(shims, "scoop.ps1"))])
        self.assertRegex(self.logged()[0], r"install\.ps1 -RunAsAdmin$")
        self.assertEqual(self.stand_in.get_record(), (6, 10, 1), "not put back")

    def test_scoop_runs_only_the_installer_that_is_pinned(self):
        for pin, says in (("", "SCOOP_INSTALLER_URL and SCOOP_INSTALLER_SHA256 "
                               "are not set"),
                          ("0" * 64, "Scoop's installer is not the one pinned")):
            with self.subTest(pin=pin):
                os.environ["SCOOP_INSTALLER_SHA256"] = pin
                with self.assertRaisesRegex(Failed, says):
                    self.run_check(install_check.scoop)
                self.assertEqual(self.logged(), [], "it ran something")

    def test_winget_installs_the_published_manifest_and_uninstalls(self):
        downloaded = []

        def download(url, path):
            downloaded.append(url)
            common.write_zip(path, [common.stored(name, b"manifest\n", 315532800)
                                    for name in ("a.yaml", "a.installer.yaml")])
        with mock.patch.object(install_check, "download", download):
            self.run_check(install_check.winget)
        self.assertEqual(downloaded, [
            "https://github.com/example/toggle/releases/download/v1.0.0/"
            "pointer-precision-toggle-1.0.0-winget.zip"])
        verbs = [line.split()[1] for line in self.logged()]
        self.assertEqual(verbs, ["--version", "settings", "install", "uninstall"])
        # Both open winget's sources, whose terms the runner has not accepted.
        for line in self.logged()[2:]:
            self.assertIn(" --accept-source-agreements ", line)
        self.assertEqual(self.stand_in.get_record(), (6, 10, 1), "not put back")

    def test_a_winget_zip_whose_names_lead_elsewhere_is_not_unpacked(self):
        for name in ("../x", "d/x"):
            with self.subTest(name):
                if os.path.exists(self.log):
                    os.remove(self.log)

                def download(url, path, name=name):
                    common.write_zip(path, [common.stored(name, b"manifest\n",
                                                          315532800)])
                with mock.patch.object(install_check, "download", download):
                    with self.assertRaisesRegex(
                            Failed, r"^the winget zip: winget\.zip holds %r, which "
                            "no release of ours does$" % name):
                        self.run_check(install_check.winget)
                self.assertEqual([line.split()[1] for line in self.logged()],
                                 ["--version"], "it went on")
                self.assertFalse(os.path.exists(os.path.join(self.folder.name, "x")))

    def test_a_run_that_does_not_report_or_flip_back_fails_naming_it(self):
        # The same report at every run: the setting never changes.
        same = os.path.join(self.folder.name, "the same report")
        with open(same, "wb") as file:
            file.write(cases.report(1, 0))
        for name, script, says in (
                ("no report", "#!/bin/sh\necho hello\n", "printed no report"),
                ("never flips back", "#!/bin/sh\ncat %s\n" % shlex.quote(same),
                 "did not flip the setting back"),
                ("fails", "#!/bin/sh\nexit 3\n",
                 "the first run of .* failed, with status 3")):
            with self.subTest(name):
                executable(self.command, script)
                with self.assertRaisesRegex(Failed, says):
                    install_check.flips_and_back(self.command, dict(os.environ))

    def test_validate_needs_one_manifest_and_a_clean_exit(self):
        dist = os.path.join(self.folder.name, "dist")
        first = os.path.join(dist, "manifests", "e", "example",
                             "PointerPrecisionToggle", "1.0.0")
        os.makedirs(first)
        install_check.validate(dist)
        self.assertEqual(self.logged(), ["winget --version",
                                         "winget validate --manifest %s "
                                         "--disable-interactivity" % first])
        # A warning is a non-zero exit, and fails.
        with mock.patch.dict(os.environ, WINGET_STATUS="1",
                             WINGET_SAYS="Manifest Warning: a field is old"):
            with self.assertRaisesRegex(
                    Failed, "winget validate failed, with status 1: "
                    "Manifest Warning: a field is old"):
                install_check.validate(dist)
        os.makedirs(os.path.join(os.path.dirname(first), "1.0.1"))
        with self.assertRaisesRegex(Failed, "holds no one winget manifest"):
            install_check.validate(dist)

    def test_a_winget_older_than_the_manifests_stops_in_one_line(self):
        dist = os.path.join(self.folder.name, "dist")
        os.makedirs(os.path.join(dist, "manifests", "e", "example",
                                 "PointerPrecisionToggle", "1.0.0"))
        for says, refused in (
                ("v1.11.510", None), ("v1.10.0", None),
                ("v1.6.10121", "winget v1.6.10121 is older than 1.10.0, the "
                               "ManifestVersion that the manifests use"),
                ("v1.9.25200", "winget v1.9.25200 is older than 1.10.0, the "
                               "ManifestVersion that the manifests use"),
                ("", "winget --version printed '', which is no version"),
                ("Windows Package Manager", "winget --version printed "
                 "'Windows Package Manager', which is no version")):
            with self.subTest(says):
                if os.path.exists(self.log):
                    os.remove(self.log)
                checked = subprocess.run(
                    [sys.executable, install_check.__file__, "validate", dist],
                    env=dict(os.environ, WINGET_VERSION_SAYS=says),
                    capture_output=True, text=True, timeout=STEP_SECONDS)
                self.assertIn("install-check: winget %s\n" % says, checked.stdout)
                verbs = [line.split()[1] for line in self.logged()]
                if refused is None:
                    self.assertEqual(checked.returncode, 0, checked.stderr)
                    self.assertEqual(verbs, ["--version", "validate"])
                else:
                    self.assertEqual(checked.returncode, 1)
                    self.assertEqual(verbs, ["--version"], "it went on")
                    self.assertEqual(checked.stderr.splitlines(),
                                     ["install-check: " + refused])

    def test_it_needs_nothing_that_windows_lacks(self):
        imported = subprocess.run(
            [sys.executable, "-c", "import sys\n"
             "sys.modules.update(dict.fromkeys(%r))\n"
             "import install_check" % (POSIX_ONLY,)],
            capture_output=True, text=True, timeout=STEP_SECONDS)
        self.assertEqual(imported.returncode, 0, imported.stderr)

    def test_the_release_must_be_named_rightly(self):
        for name, value in (("GITHUB_REF_NAME", "main"),
                            ("GITHUB_REF_NAME", "v1.0.0; rm -rf /"),
                            ("GITHUB_REPOSITORY", "example")):
            with self.subTest(**{name: value}):
                with mock.patch.dict(os.environ, {name: value}):
                    with self.assertRaises(Failed):
                        install_check.release()


def read(path):
    with open(path, "rb") as file:
        return file.read()


if __name__ == "__main__":
    HOST_EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
