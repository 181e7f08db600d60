"""Checks on Windows that the package managers take a release as a user
would. The release workflow runs it; each failure names the step.

    install_check.py validate FOLDER   winget validate on the winget
                                       manifest that make manifests wrote
                                       in FOLDER, before publishing
    install_check.py scoop             after publishing: Scoop installs the
    install_check.py winget            release from its URLs, or winget
                                       does, and the command it puts on
                                       PATH flips the setting and back

It imports tests/cases and tools/, which PYTHONPATH names. GITHUB_REPOSITORY
and GITHUB_REF_NAME, which GitHub sets, name the release.
Scoop's installer, from SCOOP_INSTALLER_URL, is run only if its SHA-256 is
SCOOP_INSTALLER_SHA256: it is downloaded code, which a maintainer reads once,
at a commit, and pins.
"""

import glob
import hashlib
import os
import re
import shutil
import sys
import tempfile
import urllib.request

import common
import release_files
from cases import LABEL_BEFORE, report
from common import MANIFESTS_NAME, SCOOP_NAME
from manifests import COMMAND, PACKAGE, WINGET_VERSION

INSTALL_SECONDS = 600


class Failed(Exception):
    """The step that failed, and why, in one line."""


def step(what, argv, timeout=INSTALL_SECONDS, env=None):
    """Runs one step's command; fails with its name and the end of its
    output unless it exits 0."""
    print("install-check: %s: %s" % (what, " ".join(argv)), flush=True)
    finished = common.run(argv, Failed, timeout=timeout, env=env)
    if finished.returncode != 0:
        said = (finished.stdout + finished.stderr).decode(errors="replace")
        raise Failed("%s failed, with status %d: %s" % (
            what, finished.returncode, " | ".join(said.strip().splitlines()[-3:])))
    return finished


def found_value(output):
    found = re.search(re.escape(LABEL_BEFORE) + rb"(-?\d+) - ", output)
    return int(found[1]) if found else None


def flips_and_back(command, env):
    """Runs command twice: each run must print the whole report, the
    first flip the setting and the second put back what the first found."""
    first = step("the first run of %s" % command, [command], env=env).stdout
    value = found_value(first)
    now = 0 if value else 1
    if value is None or first != report(value, now):
        raise Failed("the first run of %s printed no report: %r" % (command, first[:200]))
    second = step("the second run of %s" % command, [command], env=env).stdout
    if second != report(now, 0 if now else 1):
        raise Failed("the second run of %s did not flip the setting back: %r"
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
        raise Failed("%s is not on PATH after the install" % COMMAND)
    return found


def release():
    owner, name = common.repository(os.environ, Failed)
    tag = os.environ.get("GITHUB_REF_NAME", "")
    if not re.fullmatch(r"v\d+\.\d+\.\d+", tag):
        raise Failed("GITHUB_REF_NAME=%r is not a release's tag" % tag[:40])
    return owner, name, tag


def download(url, path):
    print("install-check: downloading %s" % url, flush=True)
    try:
        with urllib.request.urlopen(url, timeout=common.TOOL_SECONDS) as answer:
            data = answer.read()
    except OSError as error:
        raise Failed("downloading %s failed: %s" % (url, error)) from None
    with open(path, "wb") as file:
        file.write(data)
    return data


def winget_new_enough():
    """Logs winget's version, and fails unless it reads the manifests'
    ManifestVersion: Windows, not the runner image, brings winget, and some
    images have had one older than that."""
    said = step("winget's version", ["winget", "--version"]).stdout.decode(
        errors="replace").strip()
    print("install-check: winget %s" % said, flush=True)
    shape = re.fullmatch(r"v?(\d+)\.(\d+)(?:\.\d+)*", said)
    wanted = tuple(map(int, WINGET_VERSION.split(".")[:2]))
    if not shape:
        raise Failed("winget --version printed %r, which is no version" % said[:40])
    if tuple(map(int, shape.groups())) < wanted:
        raise Failed("winget %s is older than %s, the ManifestVersion that "
                     "the manifests use" % (said, WINGET_VERSION))


def validate(dist):
    winget_new_enough()
    folders = glob.glob(os.path.join(dist, MANIFESTS_NAME, "*", "*", PACKAGE, "*"))
    if len(folders) != 1:
        raise Failed("%s holds no one winget manifest: run make manifests"
                     % os.path.join(dist, MANIFESTS_NAME))
    step("winget validate", ["winget", "validate", "--manifest", folders[0],
                             "--disable-interactivity"])


def scoop(work):
    owner, name, tag = release()
    url = os.environ.get("SCOOP_INSTALLER_URL", "")
    pinned = os.environ.get("SCOOP_INSTALLER_SHA256", "").lower()
    if not url or not re.fullmatch(r"[0-9a-f]{64}", pinned):
        raise Failed("SCOOP_INSTALLER_URL and SCOOP_INSTALLER_SHA256 are not "
                     "set: read Scoop's installer at a commit, and pin its URL "
                     "and SHA-256 in the release workflow")
    installer = os.path.join(work, "install.ps1")
    digest = hashlib.sha256(download(url, installer)).hexdigest()
    if digest != pinned:
        raise Failed("Scoop's installer is not the one pinned: its SHA-256 is "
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
    owner, name, tag = release()
    winget_new_enough()
    version = tag[1:]
    zipped = os.path.join(work, "winget.zip")
    download(common.release_url(owner, name, tag,
                                common.winget_zip_name_for(version)), zipped)
    folder = os.path.join(work, "manifest")
    os.makedirs(folder)
    try:
        for entry, data in release_files.stored_entries(zipped):
            with open(os.path.join(folder, entry), "wb") as file:
                file.write(data)
    except release_files.BadRelease as error:
        raise Failed("the winget zip: %s" % error) from None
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
    what = sys.argv[1:2]
    try:
        if what == ["validate"] and len(sys.argv) == 3:
            validate(sys.argv[2])
        elif what in (["scoop"], ["winget"]) and len(sys.argv) == 2:
            with tempfile.TemporaryDirectory(prefix="install-check-") as work:
                (scoop if what == ["scoop"] else winget)(work)
        else:
            sys.exit(__doc__)
    except Failed as error:
        sys.exit("install-check: %s" % error)
    print("install-check: %s: passed" % " ".join(sys.argv[1:2]))


if __name__ == "__main__":
    main()
