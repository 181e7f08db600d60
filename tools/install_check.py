"""Checks on Windows that the package managers take a release as a user
would. The release workflow runs it; each failure names the step.

    install_check.py validate FOLDER   winget validate on the winget
                                       manifest that make manifests wrote
                                       in FOLDER, before publishing
    install_check.py scoop             after publishing: Scoop installs the
    install_check.py winget            release from its URLs, or winget
                                       does, and the command it puts on
                                       PATH flips the setting and back

GITHUB_REPOSITORY
and GITHUB_REF_NAME, which GitHub sets, name the release.
Scoop's installer, from SCOOP_INSTALLER_URL, is run only if its SHA-256 is
SCOOP_INSTALLER_SHA256: it is downloaded code, which a maintainer reads once,
at a commit, and pins. Where the runner's winget is too old to read the
manifests, the pinned winget below is installed first, each of its files
checked against its SHA-256.
"""

import glob
import hashlib
import io
import os
import re
import shutil
import sys
import tempfile
import urllib.request
import zipfile
import xml.etree.ElementTree

import common
import release_files
from common import (COMMAND, MANIFESTS_NAME, PACKAGE, SCOOP_NAME, WINGET_READS_IT_FROM,
                    WINGET_VERSION, Failure)
from exe_report import LABEL_BEFORE, report

INSTALL_SECONDS = 600
# The winget that reads the manifests where the runner's does not: a release
# of microsoft/winget-cli, from its assets, as plain downloads that need no
# API call. The bundle's hash is the one that Microsoft's own manifest for
# it in microsoft/winget-pkgs gives; the other two were read from the
# release's listing.
PINNED_WINGET = "v1.29.280"
PINNED_WINGET_URL = "https://github.com/microsoft/winget-cli/releases/download/%s/" % PINNED_WINGET
BUNDLE = "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe.msixbundle"
DEPENDENCIES = "DesktopAppInstaller_Dependencies.zip"
LICENSE = "e53e159d00e04f729cc2180cffd1c02e_License1.xml"
PINNED_ASSETS = {
    BUNDLE: "0809fa9f52e395d6e7de692331dce847ac991952675116bb4d8aae2ddcc20946",
    DEPENDENCIES: "3bbfcaa5cb011c48fac48d896d64a5c7c6898859a9f3d01555c8cd000f4e2962",
    LICENSE: "bcb15118ec47df24e3e6013a7006147c3a15b3a8104ed660fe87c8b4ed01f485",
}
# Windows PowerShell, whose Appx module Add-AppxPackage comes from.
POWERSHELL = ["powershell", "-NoProfile", "-NonInteractive", "-Command"]


def step(what, argv, timeout=INSTALL_SECONDS, env=None, binary=False):
    """Runs one step's command, with PowerShell's modules as a user's
    powershell finds them; fails with its name and the end of its output
    unless it exits 0."""
    print("install-check: %s: %s" % (what, " ".join(argv)), flush=True)
    env = common.without_pwsh_modules(os.environ if env is None else env)
    finished = common.run(argv, timeout=timeout, env=env, binary=binary)
    if finished.returncode != 0:
        said = finished.stdout + finished.stderr
        if binary:
            said = said.decode(errors="replace")
        raise Failure("%s failed, with status %d: %s" % (
            what, finished.returncode, " | ".join(said.strip().splitlines()[-3:])))
    return finished


def found_value(output):
    found = re.search(re.escape(LABEL_BEFORE) + rb"(-?\d+) - ", output)
    return int(found[1]) if found else None


def flips_and_back(command, env):
    """Runs command twice: each run must print the whole report, the
    first flip the setting and the second put back what the first found."""
    first = step("the first run of %s" % command, [command], env=env,
                 binary=True).stdout
    value = found_value(first)
    now = 0 if value else 1
    if value is None or first != report(value, now):
        raise Failure("the first run of %s printed no report: %r" % (command, first[:200]))
    second = step("the second run of %s" % command, [command], env=env,
                  binary=True).stdout
    if second != report(now, 0 if now else 1):
        raise Failure("the second run of %s did not flip the setting back: %r"
                      % (command, second[:200]))


def on_path(folders):
    """The environment, with folders first on PATH: an installer adds its
    own to the user's PATH, which this process does not see."""
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([*folders, env.get("PATH", "")])
    return env


def command_in(env):
    found = shutil.which(COMMAND, path=env["PATH"])
    if not found:
        raise Failure("%s is not on PATH after the install" % COMMAND)
    return found


def published():
    owner, name = common.repository(os.environ)
    tag = os.environ.get("GITHUB_REF_NAME", "")
    if not re.fullmatch(r"v\d+\.\d+\.\d+", tag):
        raise Failure("GITHUB_REF_NAME=%r is not a release's tag" % tag[:40])
    return owner, name, tag


def download(url, path):
    """Writes what url serves to path, a piece at a time; returns its
    SHA-256, in hex."""
    print("install-check: downloading %s" % url, flush=True)
    digest = hashlib.sha256()
    try:
        with urllib.request.urlopen(url, timeout=common.TOOL_SECONDS) as answer, \
                open(path, "wb") as file:
            for piece in iter(lambda: answer.read(1 << 20), b""):
                digest.update(piece)
                file.write(piece)
    except OSError as error:
        raise Failure("downloading %s failed: %s" % (url, error)) from None
    return digest.hexdigest()


def version_of(text):
    """The numbers of a version such as v1.12.340 or 14.0.33728.0, or of a
    winget preview's, such as v1.12.210-preview."""
    shape = re.fullmatch(r"v?(\d+(?:\.\d+)+)(?:-preview)?", text.strip())
    return tuple(map(int, shape[1].split("."))) if shape else None


def winget_version():
    """What winget --version says, logged; None where there is no winget."""
    if not shutil.which("winget"):
        print("install-check: no winget on PATH", flush=True)
        return None
    said = step("winget's version", ["winget", "--version"]).stdout.strip()
    print("install-check: winget %s" % said, flush=True)
    if version_of(said) is None:
        raise Failure("winget --version printed %r, which is no version" % said[:40])
    return said


def winget_that_reads_the_manifests(work):
    """Makes the winget on PATH one that reads the manifests' ManifestVersion:
    the runner's, where it is new enough, or else the pinned one. Windows,
    not the runner image, brings winget, and has brought older ones."""
    said = winget_version()
    if said and version_of(said) >= WINGET_READS_IT_FROM:
        print("install-check: the runner's winget %s reads ManifestVersion %s"
              % (said, WINGET_VERSION), flush=True)
        return
    print("install-check: installing the pinned winget %s, since %s" % (
        PINNED_WINGET, "winget %s reads no ManifestVersion %s" % (said, WINGET_VERSION)
        if said else "there is no winget"), flush=True)
    install_pinned_winget(work)
    said = winget_version()
    if said != PINNED_WINGET:
        raise Failure("after installing the pinned winget %s, winget --version "
                      "says %s" % (PINNED_WINGET, said))


def pinned_asset(name, work):
    path = os.path.join(work, name)
    digest = download(PINNED_WINGET_URL + name, path)
    if digest != PINNED_ASSETS[name]:
        raise Failure("%s of winget %s: its SHA-256 is %s, but %s is pinned"
                      % (name, PINNED_WINGET, digest, PINNED_ASSETS[name]))
    return path


def manifest_root(package, inside, name):
    """The root element of the XML manifest inside package, an appx or an
    msix bundle, by path or as a file, which name names."""
    try:
        with zipfile.ZipFile(package) as archive:
            return xml.etree.ElementTree.fromstring(archive.read(inside))
    except (OSError, KeyError, zipfile.BadZipFile,
            xml.etree.ElementTree.ParseError) as error:
        raise Failure("%s holds no %s that can be read: %s"
                      % (name, inside, error)) from None


def quoted(text):
    """text as a PowerShell string that nothing in it can end."""
    return "'%s'" % text.replace("'", "''")


def add_dependency(name, data, work):
    """Adds the appx, named name, that data holds, if it is for x64 and no
    version as new is installed already."""
    identity = manifest_root(io.BytesIO(data), "AppxManifest.xml", name).find(
        "{*}Identity")
    if identity is None or identity.get("ProcessorArchitecture") != "x64":
        return
    package, needed = identity.get("Name", ""), version_of(identity.get("Version", ""))
    shown = step("the installed versions of %s" % package, [
        *POWERSHELL, "Get-AppxPackage -Name %s | Where-Object Architecture -eq X64 "
        "| ForEach-Object { $_.Version }" % quoted(package)])
    installed = filter(None, map(version_of, shown.stdout.splitlines()))
    if needed and any(version >= needed for version in installed):
        print("install-check: %s %s or newer is installed already"
              % (package, identity.get("Version")), flush=True)
        return
    path = os.path.join(work, name)
    with open(path, "wb") as file:
        file.write(data)
    step("adding %s" % name, [*POWERSHELL, "Add-AppxPackage -Path %s" % quoted(path)])


def install_pinned_winget(work):
    """Installs the pinned winget for all users, as Microsoft.WinGet.Client
    does: its x64 dependencies, the bundle with its license, which Windows
    Server asks for, then the installed package registered."""
    paths = {name: pinned_asset(name, work) for name in PINNED_ASSETS}
    with zipfile.ZipFile(paths[DEPENDENCIES]) as archive:
        for entry in sorted(archive.namelist()):
            if entry.lower().endswith(".appx"):
                add_dependency(os.path.basename(entry), archive.read(entry), work)
    bundle = manifest_root(paths[BUNDLE], "AppxMetadata/AppxBundleManifest.xml", BUNDLE)
    package = next((found for found in bundle.findall(".//{*}Package")
                    if found.get("Type") == "application"
                    and found.get("Architecture") == "x64"), None)
    if package is None:
        raise Failure("%s holds no x64 application" % BUNDLE)
    step("provisioning winget %s" % PINNED_WINGET, [
        *POWERSHELL, "Add-AppxProvisionedPackage -Online -PackagePath %s "
        "-LicensePath %s" % (quoted(paths[BUNDLE]), quoted(paths[LICENSE]))])
    step("registering winget %s" % PINNED_WINGET, [
        *POWERSHELL, "Add-AppxPackage -DisableDevelopmentMode -Register (Join-Path "
        "(Get-AppxPackage -AllUsers -Name Microsoft.DesktopAppInstaller | "
        "Where-Object Version -eq %s | Select-Object -First 1).InstallLocation "
        "AppxManifest.xml)" % quoted(package.get("Version", ""))])


def validate(dist, work):
    folders = glob.glob(os.path.join(dist, MANIFESTS_NAME, "*", "*", PACKAGE, "*"))
    if len(folders) != 1:
        raise Failure("%s holds no one winget manifest: run make manifests"
                      % os.path.join(dist, MANIFESTS_NAME))
    winget_that_reads_the_manifests(work)
    step("winget validate", ["winget", "validate", "--manifest", folders[0],
                             "--disable-interactivity"])


def scoop(work):
    owner, name, tag = published()
    url = os.environ.get("SCOOP_INSTALLER_URL", "")
    pinned = os.environ.get("SCOOP_INSTALLER_SHA256", "").lower()
    if not url or not re.fullmatch(r"[0-9a-f]{64}", pinned):
        raise Failure("SCOOP_INSTALLER_URL and SCOOP_INSTALLER_SHA256 are not "
                      "set: read Scoop's installer at a commit, and pin its URL "
                      "and SHA-256 in the release workflow")
    installer = os.path.join(work, "install.ps1")
    digest = download(url, installer)
    if digest != pinned:
        raise Failure("Scoop's installer is not the one pinned: its SHA-256 is "
                      "%s" % digest)
    powershell = ["powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File"]
    step("installing Scoop", [*powershell, installer, "-RunAsAdmin"])
    home = os.environ.get("SCOOP") or os.path.join(os.environ["USERPROFILE"], "scoop")
    shims = os.path.join(home, "shims")
    scoop_command = [*powershell, os.path.join(shims, "scoop.ps1")]
    env = on_path([shims])
    step("scoop install", [*scoop_command, "install", common.release_url(
        owner, name, tag, SCOOP_NAME)], env=env)
    flips_and_back(command_in(env), env)
    step("scoop uninstall", [*scoop_command, "uninstall", COMMAND], env=env)


def winget(work):
    owner, name, tag = published()
    winget_that_reads_the_manifests(work)
    version = tag[1:]
    zipped = os.path.join(work, common.winget_zip_name_for(version))
    download(common.release_url(owner, name, tag, os.path.basename(zipped)), zipped)
    folder = os.path.join(work, "manifest")
    os.makedirs(folder)
    for entry, data in release_files.stored_entries(zipped):
        with open(os.path.join(folder, entry), "wb") as file:
            file.write(data)
    step("enabling local manifests", ["winget", "settings", "--enable",
                                      "LocalManifestFiles"])
    step("winget install", ["winget", "install", "--manifest", folder,
                            "--accept-package-agreements",
                            "--accept-source-agreements",
                            "--disable-interactivity"])
    local = os.environ.get("LOCALAPPDATA", "")
    env = on_path([os.path.join(local, "Microsoft", "WinGet", "Links"),
                   os.path.join(os.environ.get("ProgramFiles", ""), "WinGet", "Links")])
    flips_and_back(command_in(env), env)
    # Unlike the install, the uninstall opens the configured sources, whose
    # terms the runner has not accepted.
    step("winget uninstall", ["winget", "uninstall", "--manifest", folder,
                              "--accept-source-agreements",
                              "--disable-interactivity"])


def main():
    checks = {"validate": lambda work: validate(sys.argv[2], work),
              "scoop": scoop, "winget": winget}
    what = sys.argv[1] if len(sys.argv) > 1 else None
    if what not in checks or len(sys.argv) != (3 if what == "validate" else 2):
        sys.exit(__doc__)
    try:
        with tempfile.TemporaryDirectory(prefix="install-check-") as work:
            checks[what](work)
    except Failure as failure:
        sys.exit("install-check: %s" % failure)
    print("install-check: %s: passed" % what)


if __name__ == "__main__":
    main()
