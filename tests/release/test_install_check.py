"""Checks the install check's logic here, with stand-ins for winget, Scoop's
PowerShell and the installed command: which steps run, in which order, and
that each failure names its step. The stand-in command is the Linux build,
on the tests' stand-in user32, so its report is the tool's own. Only the
release workflow's install job, on Windows, runs the real Scoop and winget.

    test_install_check.py HOST_EXE
"""

import hashlib
import io
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest
import zipfile
from unittest import mock

import cases
import common
import install_check
from fixtures import POSIX_ONLY, STEP_SECONDS, script
from common import Failure
from stand_in_files import StandInFiles
from clean_env import clean_env

# Each stand-in logs its command line, and installs or removes the command
# as the real one would.
WINGET = """#!/bin/sh
echo "winget $*" >>"$LOG"
case "$1" in
  --version) if [ -e "$REGISTERED" ]; then echo v1.29.280
             else echo "${WINGET_VERSION_SAYS-v1.12.340}"; fi ;;
  validate) echo "$WINGET_SAYS"; exit "${WINGET_STATUS:-0}" ;;
  install) mkdir -p "$LOCALAPPDATA/Microsoft/WinGet/Links" &&
           cp "$COMMAND" "$LOCALAPPDATA/Microsoft/WinGet/Links/" ;;
  uninstall) rm "$LOCALAPPDATA/Microsoft/WinGet/Links/pointer-precision-toggle" ;;
esac
"""
POWERSHELL = """#!/bin/sh
echo "powershell $*" >>"$LOG"
[ -z "${PSModulePath+set}" ] || echo "PSModulePath=$PSModulePath reached powershell" >>"$LOG"
shims="$USERPROFILE/scoop/shims"
case "$6 $7" in
  "-RunAsAdmin ") mkdir -p "$shims" ;;
  "install "*) cp "$COMMAND" "$shims/" ;;
  "uninstall "*) rm "$shims/pointer-precision-toggle" ;;
esac
case "$4" in
  "Get-AppxPackage -Name "*) echo "${APPX_INSTALLED:-}" ;;
  "Add-AppxPackage -DisableDevelopmentMode -Register "*)
    # Windows puts the newest winget in a folder on PATH.
    [ -n "${REGISTERS_NOTHING:-}" ] || { : >"$REGISTERED"; cp "$WINGET_STAND_IN" "$APPS/"; } ;;
esac
"""
# The pinned winget's assets, as small as they can be and laid out as the
# real ones are: the bundle names its x64 application's version, and the
# dependencies come for more than x64.
BUNDLE_MANIFEST = b"""<?xml version="1.0" encoding="utf-8"?>
<Bundle xmlns="http://schemas.microsoft.com/appx/2013/bundle">
  <Identity Name="Microsoft.DesktopAppInstaller" Version="2026.101.1.0"/>
  <Packages>
    <Package Type="resource" Version="1.29.280.0" FileName="AppInstaller_language.msix"/>
    <Package Type="application" Version="1.29.280.0" Architecture="x64"
             FileName="AppInstaller_x64.msix"/>
  </Packages>
</Bundle>
"""
APPX_MANIFEST = """<?xml version="1.0" encoding="utf-8"?>
<Package xmlns="http://schemas.microsoft.com/appx/manifest/foundation/windows10">
  <Identity Name="Microsoft.VCLibs.140.00.UWPDesktop" Version="14.0.33728.0"
            ProcessorArchitecture="%s"/>
</Package>
"""
VCLIBS = "Microsoft.VCLibs.140.00.UWPDesktop_14.0.33728.0_%s.appx"
TAG = "v1.0.0"
SCOOP_URL = ("https://github.com/example/toggle/releases/download/v1.0.0/"
             "pointer-precision-toggle.json")


class InstallCheck(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="toggle-install-")
        self.addCleanup(self.folder.cleanup)
        root = self.folder.name
        tools, self.winget_folder, apps = (os.path.join(root, name)
                                           for name in ("bin", "winget", "apps"))
        for folder in (tools, self.winget_folder, apps):
            os.makedirs(folder)
        script(self.winget_folder, "winget", WINGET)
        script(tools, "powershell", POWERSHELL)
        self.stand_in = StandInFiles(root)
        self.stand_in.set_record((6, 10, 1))
        self.command = script(root, "pointer-precision-toggle",
                              "#!/bin/sh\nexec %s\n" % shlex.quote(HOST_EXE))
        self.installer = os.path.join(root, "install.ps1")
        with open(self.installer, "wb") as file:
            file.write(b"# Scoop's installer, as downloaded\n")
        self.log = os.path.join(root, "log")
        env = clean_env(
            **self.stand_in.env({}, None),
            PATH=os.pathsep.join([self.winget_folder, tools, apps, os.environ["PATH"]]),
            LOG=self.log, REGISTERED=os.path.join(root, "registered"), APPS=apps,
            WINGET_STAND_IN=os.path.join(self.winget_folder, "winget"),
            COMMAND=self.command, USERPROFILE=os.path.join(root, "home"),
            LOCALAPPDATA=os.path.join(root, "local"), GITHUB_REF_NAME=TAG,
            GITHUB_REPOSITORY="example/toggle",
            # As pwsh leaves it for what it starts: its own modules first.
            PSModulePath="/pwsh/Modules:/WindowsPowerShell/Modules",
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

    def test_a_negative_value_found_reads_as_on_and_flips_back_to_on(self):
        self.stand_in.set_record((6, 10, -1))
        self.run_check(install_check.scoop)
        self.assertEqual(self.stand_in.get_record(), (6, 10, 1))

    def test_scoop_runs_only_the_installer_that_is_pinned(self):
        for pin, says in (("", "SCOOP_INSTALLER_URL and SCOOP_INSTALLER_SHA256 "
                               "are not set"),
                          ("0" * 64, "Scoop's installer is not the one pinned")):
            with self.subTest(pin=pin):
                os.environ["SCOOP_INSTALLER_SHA256"] = pin
                with self.assertRaisesRegex(Failure, says):
                    self.run_check(install_check.scoop)
                self.assertEqual(self.logged(), [], "it ran something")

    def test_winget_installs_the_published_manifest_and_uninstalls(self):
        downloaded = []

        def download(url, path):
            downloaded.append(url)
            common.write_zip(path, [common.zip_entry(name, b"manifest\n", 315532800)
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
                    common.write_zip(path, [common.zip_entry(name, b"manifest\n",
                                                             315532800)])
                with mock.patch.object(install_check, "download", download):
                    with self.assertRaisesRegex(
                            Failure, r"^pointer-precision-toggle-1\.0\.0-winget\.zip "
                            r"holds %r, which "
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
        for name, text, says in (
                ("no report", "#!/bin/sh\necho hello\n", "printed no report"),
                ("never flips back", "#!/bin/sh\ncat %s\n" % shlex.quote(same),
                 "did not flip the setting back"),
                ("fails", "#!/bin/sh\nexit 3\n",
                 "the first run of .* failed, with status 3")):
            with self.subTest(name):
                script(os.path.dirname(self.command), os.path.basename(self.command), text)
                with self.assertRaisesRegex(Failure, says):
                    install_check.flips_and_back(self.command, dict(os.environ))

    def dist_with_a_manifest(self):
        dist = os.path.join(self.folder.name, "dist")
        manifest = os.path.join(dist, "manifests", "e", "example",
                                "PointerPrecisionToggle", "1.0.0")
        os.makedirs(manifest, exist_ok=True)
        return dist, manifest

    def pinned_assets(self):
        """The pinned winget's assets, in a folder of their own; patches the
        pin to their URL and hashes."""
        folder = os.path.join(self.folder.name, "assets")
        os.makedirs(folder, exist_ok=True)
        for name, entries in (
                (install_check.BUNDLE, [("AppxMetadata/AppxBundleManifest.xml",
                                         BUNDLE_MANIFEST)]),
                (install_check.DEPENDENCIES, [
                    ("%s/%s" % (arch, VCLIBS % arch), appx(APPX_MANIFEST % arch))
                    for arch in ("x64", "x86")])):
            common.write_zip(os.path.join(folder, name),
                             [common.zip_entry(entry, data, 315532800)
                              for entry, data in entries])
        with open(os.path.join(folder, install_check.LICENSE), "wb") as file:
            file.write(b"<License/>\n")
        hashes = {name: hashlib.sha256(read(os.path.join(folder, name))).hexdigest()
                  for name in install_check.PINNED_ASSETS}
        for patch in (mock.patch.object(install_check, "PINNED_WINGET_URL",
                                        "file://%s/" % folder),
                      mock.patch.dict(install_check.PINNED_ASSETS, hashes)):
            patch.start()
            self.addCleanup(patch.stop)
        return folder

    def test_validate_needs_one_manifest_and_a_clean_exit(self):
        dist, first = self.dist_with_a_manifest()
        self.run_check(lambda work: install_check.validate(dist, work))
        self.assertEqual(self.logged(), ["winget --version",
                                         "winget validate --manifest %s "
                                         "--disable-interactivity" % first])
        # A warning is a non-zero exit, and fails.
        with mock.patch.dict(os.environ, WINGET_STATUS="1",
                             WINGET_SAYS="Manifest Warning: a field is old"):
            with self.assertRaisesRegex(
                    Failure, "winget validate failed, with status 1: "
                    "Manifest Warning: a field is old"):
                self.run_check(lambda work: install_check.validate(dist, work))
        os.makedirs(os.path.join(os.path.dirname(first), "1.0.1"))
        with self.assertRaisesRegex(Failure, "holds no one winget manifest"):
            self.run_check(lambda work: install_check.validate(dist, work))

    def test_a_winget_too_old_for_the_manifests_is_never_what_validates(self):
        dist, manifest = self.dist_with_a_manifest()
        self.pinned_assets()
        validate = "winget validate --manifest %s --disable-interactivity" % manifest
        command = "powershell -NoProfile -NonInteractive -Command "
        installs = [
            command + "Get-AppxPackage -Name 'Microsoft.VCLibs.140.00.UWPDesktop' | "
            "Where-Object Architecture -eq X64 | ForEach-Object { $_.Version }",
            command + "Add-AppxPackage -Path '%s'",
            command + "Add-AppxProvisionedPackage -Online -PackagePath '%s' -LicensePath "
            "'%s'",
            command + "Add-AppxPackage -DisableDevelopmentMode -Register (Join-Path "
            "(Get-AppxPackage -AllUsers -Name Microsoft.DesktopAppInstaller | Where-Object "
            "Version -eq '1.29.280.0' | Select-Object -First 1).InstallLocation "
            "AppxManifest.xml)"]
        for says, installed, says_first in (
                ("v1.12.340", "", "the runner's winget v1.12.340 reads ManifestVersion "
                                  "1.12.0"),
                ("v1.12.210", "", "the runner's winget v1.12.210 reads ManifestVersion "
                                  "1.12.0"),
                # 1.12's first previews, before the schema came.
                ("v1.12.210-preview", "", "the runner's winget v1.12.210-preview reads "
                                          "ManifestVersion 1.12.0"),
                ("v1.12.170-preview", "", "installing the pinned winget v1.29.280, since "
                 "winget v1.12.170-preview reads no ManifestVersion 1.12.0"),
                ("v1.11.510", "", "installing the pinned winget v1.29.280, since winget "
                                  "v1.11.510 reads no ManifestVersion 1.12.0"),
                ("v1.6.10121", "14.0.30704.0", "installing the pinned winget v1.29.280, "
                 "since winget v1.6.10121 reads no ManifestVersion 1.12.0"),
                ("v1.6.10121", "14.0.33728.0\n12.0.1.0", "installing the pinned winget"),
                (None, "", "installing the pinned winget v1.29.280, since there is "
                           "no winget")):
            with self.subTest(says=says, installed=installed):
                for path in (self.log, os.environ["REGISTERED"],
                             os.path.join(os.environ["APPS"], "winget")):
                    if os.path.exists(path):
                        os.remove(path)
                env = {"WINGET_VERSION_SAYS": says or "", "APPX_INSTALLED": installed}
                if says is None:  # no winget at all
                    env["PATH"] = os.environ["PATH"].split(os.pathsep, 1)[1]
                with mock.patch.dict(os.environ, env), \
                        mock.patch("sys.stdout", new_callable=io.StringIO) as printed, \
                        tempfile.TemporaryDirectory(dir=self.folder.name) as work:
                    install_check.validate(dist, work)
                self.assertIn("install-check: " + says_first, printed.getvalue())
                if says_first.startswith("the runner's"):
                    self.assertEqual(self.logged(), ["winget --version", validate])
                    continue
                # Only the pinned winget, which the install leaves on PATH, validates.
                newer = installed.startswith("14.0.33728")
                self.assertEqual(self.logged(), [
                    *(["winget --version"] if says else []), installs[0],
                    *([] if newer else [installs[1] % os.path.join(work, VCLIBS % "x64")]),
                    installs[2] % (os.path.join(work, install_check.BUNDLE),
                                   os.path.join(work, install_check.LICENSE)),
                    installs[3], "winget --version", validate])

    def test_the_pinned_winget_is_installed_only_as_pinned(self):
        dist, _ = self.dist_with_a_manifest()
        folder = self.pinned_assets()
        wrong = "0" * 64
        for name, patch, says in (
                ("a hash that is not the pin's",
                 mock.patch.dict(install_check.PINNED_ASSETS, {install_check.LICENSE: wrong}),
                 r"^%s of winget v1\.29\.280: its SHA-256 is [0-9a-f]{64}, but %s is "
                 r"pinned$" % (re.escape(install_check.LICENSE), wrong)),
                ("no network",
                 mock.patch.object(install_check, "PINNED_WINGET_URL",
                                   "file://%s/nowhere/" % folder),
                 r"^downloading file://.*/nowhere/%s failed: [^\n]+$"
                 % re.escape(install_check.BUNDLE)),
                ("a registration that leaves the old winget",
                 mock.patch.dict(os.environ, REGISTERS_NOTHING="1"),
                 r"^after installing the pinned winget v1\.29\.280, winget --version "
                 r"says v1\.6\.10121$")):
            with self.subTest(name), patch, \
                    mock.patch.dict(os.environ, WINGET_VERSION_SAYS="v1.6.10121"):
                if os.path.exists(self.log):
                    os.remove(self.log)
                with self.assertRaisesRegex(Failure, says):
                    self.run_check(lambda work: install_check.validate(dist, work))
                self.assertNotIn("validate", " ".join(self.logged()))
                if name != "a registration that leaves the old winget":
                    self.assertEqual(self.logged(), ["winget --version"], "it went on")

    def test_a_version_that_is_no_version_stops_in_one_line(self):
        dist, _ = self.dist_with_a_manifest()
        for says in ("", "Windows Package Manager", "v1.12.210-beta"):
            with self.subTest(says):
                if os.path.exists(self.log):
                    os.remove(self.log)
                checked = subprocess.run(
                    [sys.executable, install_check.__file__, "validate", dist],
                    env=dict(os.environ, WINGET_VERSION_SAYS=says),
                    capture_output=True, text=True, timeout=STEP_SECONDS)
                self.assertEqual(checked.returncode, 1)
                self.assertEqual(checked.stderr.splitlines(), [
                    "install-check: winget --version printed %r, which is no version"
                    % says])
                self.assertEqual(self.logged(), ["winget --version"], "it went on")

    def test_it_needs_nothing_that_windows_lacks(self):
        # Nor what the runner's Python lacks: PyYAML, asn1crypto and
        # cryptography, which only the release's own tools need.
        imported = subprocess.run(
            [sys.executable, "-c", "import sys\n"
             "sys.modules.update(dict.fromkeys(%r))\n"
             "import install_check" % (POSIX_ONLY + ("yaml", "asn1crypto", "cryptography"),)],
            capture_output=True, text=True, timeout=STEP_SECONDS)
        self.assertEqual(imported.returncode, 0, imported.stderr)

    def test_the_release_must_be_named_rightly(self):
        for name, value in (("GITHUB_REF_NAME", "main"),
                            ("GITHUB_REF_NAME", "v1.0.0; rm -rf /"),
                            ("GITHUB_REPOSITORY", "example")):
            with self.subTest(**{name: value}):
                with mock.patch.dict(os.environ, {name: value}):
                    with self.assertRaises(Failure):
                        install_check.published()


def read(path):
    with open(path, "rb") as file:
        return file.read()


def appx(manifest):
    """An appx that holds manifest, and nothing else."""
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as archive:
        archive.writestr("AppxManifest.xml", manifest)
    return data.getvalue()


if __name__ == "__main__":
    HOST_EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
