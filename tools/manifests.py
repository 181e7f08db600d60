"""Writes the Scoop and winget manifests for the release in a folder, from
the release's own files, to FOLDER/manifests:

    REPOSITORY=OWNER/NAME manifests.py FOLDER

- pointer-precision-toggle.json, Scoop's;
- <first letter>/<Owner>/PointerPrecisionToggle/<version>/, winget's four
  files, as the community repository lays them out;
- pointer-precision-toggle-<version>-winget.zip, those four files, flat, to
  attach to the release.

REPOSITORY, or in CI GITHUB_REPOSITORY, names the repository on GitHub. A
release whose files do not match its SHA256SUMS is refused. The same release
and repository give the same bytes.
"""

import json
import os
import shutil
import sys
import tempfile
import time

import yaml

import common
import pe_image
import release_files
from common import (COMMAND, EXE_NAME, MANIFESTS_NAME, PACKAGE, SCOOP_NAME,
                    SUMS_NAME, WINGET_VERSION, Failure)

SCHEMA = "https://aka.ms/winget-manifest.%s.%s.schema.json"
# The parts of a winget identifier are at most 32 characters long.
MOST_IDENTIFIER_PART = 32

SHORT = {"en-US": 'Flips the mouse setting "Enhance pointer precision" on or off.',
         "zh-CN": "切换鼠标选项“提高指针精确度”：开着就关掉，关着就打开。"}
LONG = {"en-US": "A console tool for 64-bit Windows. Each run flips \"Enhance "
                 "pointer precision\" for the user who runs it, at once and "
                 "without saving it to the profile, and reports in Simplified "
                 "Chinese the value it found and the value it set. It takes no "
                 "options: every run flips the setting.",
        "zh-CN": "一个 64 位 Windows 控制台小工具。每运行一次，就为运行它的用户切换"
                 "一次“提高指针精确度”选项，立即生效，不保存到用户配置文件，并用简体"
                 "中文报告原来的值和新设置的值。它没有任何选项：每次运行都会切换。"}


def winget_file(kind, fields):
    """A winget manifest of kind, fields in order. PyYAML quotes whatever
    would read back as another type, such as a date, or a hash that is all
    digits."""
    # winget reads the type from this line too, and compares it case and all:
    # "defaultLocale", as ManifestType spells it, not the schema $id's case.
    header = "# yaml-language-server: $schema=" + SCHEMA % (kind, WINGET_VERSION)
    body = yaml.safe_dump(dict([*fields, ("ManifestType", kind),
                                ("ManifestVersion", WINGET_VERSION)]),
                          sort_keys=False, allow_unicode=True, width=1000)
    return (header + "\n\n" + body).encode("utf-8")


def manifest_files(owner, name, version, zip_sha256, epoch):
    """{relative path: bytes} of every manifest."""
    tag = "v" + version
    zip_url = common.release_url(owner, name, tag, common.zip_name_for(version))
    home = "https://github.com/%s/%s" % (owner, name)
    identifier = "%s.%s" % (owner, PACKAGE)
    scoop = {
        "version": version,
        "description": SHORT["en-US"],
        "homepage": home,
        "license": "MIT",
        "architecture": {"64bit": {"url": zip_url, "hash": zip_sha256}},
        "bin": EXE_NAME,
        "checkver": "github",
        "autoupdate": {"architecture": {"64bit": {
            "url": common.release_url(owner, name, "v$version",
                                      common.zip_name_for("$version")),
            # The hash comes from the new release's own SHA256SUMS.
            "hash": {"url": "$baseurl/" + SUMS_NAME,
                     "regex": "$sha256\\s+\\*?$basename"}}}},
    }
    head = [("PackageIdentifier", identifier), ("PackageVersion", version)]
    release_date = time.strftime("%Y-%m-%d", time.gmtime(epoch))
    winget = {
        identifier + ".yaml": winget_file(
            "version", [*head, ("DefaultLocale", "en-US")]),
        identifier + ".installer.yaml": winget_file("installer", [
            *head, ("InstallerType", "zip"), ("NestedInstallerType", "portable"),
            ("NestedInstallerFiles", [{"RelativeFilePath": EXE_NAME,
                                       "PortableCommandAlias": COMMAND}]),
            ("ReleaseDate", release_date),
            ("Installers", [{"Architecture": "x64", "InstallerUrl": zip_url,
                             "InstallerSha256": zip_sha256.upper()}])]),
        identifier + ".locale.en-US.yaml": winget_file("defaultLocale", [
            *head, ("PackageLocale", "en-US"), ("Publisher", owner),
            ("PublisherUrl", "https://github.com/" + owner),
            ("PackageName", COMMAND), ("PackageUrl", home),
            ("License", "MIT"),
            ("LicenseUrl", "%s/blob/%s/LICENSE" % (home, tag)),
            ("ShortDescription", SHORT["en-US"]),
            ("Description", LONG["en-US"]),
            ("ReleaseNotesUrl", "%s/releases/tag/%s" % (home, tag))]),
        identifier + ".locale.zh-CN.yaml": winget_file("locale", [
            *head, ("PackageLocale", "zh-CN"),
            ("ShortDescription", SHORT["zh-CN"]),
            ("Description", LONG["zh-CN"])]),
    }
    folder = "/".join((owner[0].lower(), owner, PACKAGE, version))
    files = {SCOOP_NAME: (json.dumps(scoop, indent=4, ensure_ascii=False)
                          + "\n").encode("utf-8")}
    files.update({folder + "/" + file_name: data
                  for file_name, data in winget.items()})
    return files, [common.zip_entry(file_name, data, epoch)
                   for file_name, data in winget.items()]


def write(dist, owner, name):
    if not os.path.isdir(dist):
        raise Failure("no release in %s: run make dist first" % dist)
    if len(owner) > MOST_IDENTIFIER_PART:
        raise Failure("the owner %s is longer than the %d characters that a "
                      "winget identifier's part may have"
                      % (owner, MOST_IDENTIFIER_PART))
    version, digests, exe = release_files.checked_release(dist)
    epoch = pe_image.time_stamp(exe)
    if epoch < common.FIRST_ZIP_SECOND:
        raise Failure("%s is stamped %d, before 1980, which no zip entry can "
                      "be dated, and no release of ours is" % (EXE_NAME, epoch))
    files, zipped = manifest_files(owner, name, version,
                                   digests[common.zip_name_for(version)], epoch)

    # Written whole or not at all, in place of the old ones, which are put
    # aside until the new ones are in, and back if they cannot be.
    out = os.path.join(dist, MANIFESTS_NAME)
    staging = tempfile.mkdtemp(prefix=".manifests-", dir=dist)
    aside = os.path.join(staging, "old")
    new = os.path.join(staging, "new")
    try:
        for path, data in files.items():
            os.makedirs(os.path.join(new, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(new, path), "wb") as file:
                file.write(data)
        common.write_zip(os.path.join(new, common.winget_zip_name_for(version)),
                         zipped)
        os.chmod(new, common.as_umask_leaves(0o777))
        if os.path.lexists(out):
            os.rename(out, aside)
        try:
            os.rename(new, out)
        except OSError:
            if os.path.lexists(aside):
                os.rename(aside, out)
            raise
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    try:
        owner, name = common.repository(os.environ)
        out = write(sys.argv[1], owner, name)
    except Failure as failure:
        sys.exit("manifests: %s" % failure)
    print("manifests: %s, for %s/%s" % (out, owner, name))


if __name__ == "__main__":
    main()
