"""Writes RELEASE-NOTES.md, in English and Chinese, for the release in a
folder, from what the folder holds: its checksums, the signer that the exe's
own signature names, if it has one, and the toolchain that made the bytes,
as the build machine's packages give it.

    release_notes.py DIST
"""

import os
import platform
import re
import sys
import tempfile

import authenticode
import common
import pe_image
import release_files
from common import (EXE_NAME, MANIFESTS_NAME, NOTES_NAME, SCOOP_NAME, SUMS_NAME,
                    TOOLCHAIN, WINGET_STABLE_READS_IT_FROM, WINGET_VERSION, Failure,
                    winget_zip_name_for, zip_name_for)


READS_FROM = ".".join(map(str, WINGET_STABLE_READS_IT_FROM))
# What a build records after its commit where the tree had changes.
DIRTY = "-dirty"


def signer(exe):
    """The subject of the certificate that signed exe, as its signature
    names it."""
    with open(exe, "rb") as file:
        subject, _, _ = authenticode.signers(file.read())
    # It stands in a code span of the notes, which it must not end.
    if re.search(r"[`\x00-\x1f\x7f]", subject):
        raise Failure("the signer's name, %r, holds a backquote or a control "
                      "character, which the notes cannot show" % subject)
    return subject


def toolchain(signed):
    packages = [*TOOLCHAIN, *(["osslsigncode"] if signed else [])]
    installed = common.installed_versions(packages)
    missing = [name for name in packages if name not in installed]
    if missing:
        raise Failure("%s is not installed, so the notes cannot name its version"
                      % missing[0])
    lines = ["%s %s" % (name, installed[name]) for name in packages]
    return lines + ["Python %s (zipfile), which packed the zip"
                    % platform.python_version()]


def notes(version, sums, commit, signed_by, tools, scoop_url=None):
    zip_name = zip_name_for(version)
    fence = "```"
    text = ["# pointer-precision-toggle %s" % version, "",
            "A console tool for 64-bit Windows that flips \"Enhance pointer "
            "precision\" for the current session, and reports the value it "
            "found and the value it set.", "",
            "一个 64 位 Windows 控制台小工具：为当前会话切换“提高指针精确度”"
            "选项，并报告原来的值和新设置的值。", "",
            "Built from commit %s. / 由提交 %s 构建。" % (commit, commit), "",
            "## SHA256SUMS", "", fence, sums.rstrip("\n"), fence, ""]
    if signed_by:
        text += ["The exe, bare and in the zip, is signed by `%s`." % signed_by,
                 "", "exe 文件（单独的和 zip 中的）由 `%s` 签名。" % signed_by, ""]
    else:
        text += ["This release is unsigned: the SHA-256 above is the only "
                 "check of its files.", "",
                 "此版本没有签名：上面的 SHA-256 是校验文件的唯一依据。", ""]
    text += ["## Checking the download / 校验下载的文件", "",
             "Each hash must be the one above: for the zip, and for the bare "
             "exe. / 每个哈希值都须与上面的一致：zip 和单独的 exe 都要校验。", "",
             "In cmd: / 在 cmd 中：", "",
             fence, *("certutil -hashfile %s SHA256" % name
                      for name in (zip_name, EXE_NAME)), fence, "",
             "In PowerShell: / 在 PowerShell 中：", "",
             fence, *("Get-FileHash .\\%s -Algorithm SHA256" % name
                      for name in (zip_name, EXE_NAME)), fence, "",
             *(["This release was made from uncommitted changes on commit %s: no "
                "source can rebuild it, so `make verify` cannot check it. / 此版本"
                "由提交 %s 上未提交的改动构建：没有源代码能重新构建它，因此 "
                "`make verify` 无法核对它。" % ((commit[:-len(DIRTY)],) * 2), ""]
               if commit.endswith(DIRTY) else
               ["In a clone of the source, on Debian 12, `make verify "
                "RELEASE=FOLDER` rebuilds this release from its commit and "
                "compares every byte of the files in FOLDER. / 在源代码的克隆中"
                "（Debian 12），`make verify RELEASE=目录` 会从该提交重新构建此"
                "版本，并逐字节比较目录中的文件。", ""])]
    if signed_by:
        text += ["The signature, in PowerShell: `Status` must be `Valid`, and "
                 "the signer the one above. / 在 PowerShell 中检查签名："
                 "`Status` 应为 `Valid`，签名者应与上面写明的一致。", "",
                 fence, "Get-AuthenticodeSignature .\\%s | Format-List"
                 % EXE_NAME, fence, ""]
    if scoop_url:
        text += ["## Install with Scoop or winget / 用 Scoop 或 winget 安装", "",
                 fence, "scoop install " + scoop_url, fence, "",
                 "For winget, extract `%s` from this page, run `winget settings "
                 "--enable LocalManifestFiles` once as administrator, then "
                 "`winget install --manifest <that folder>`. / 使用 winget 时，"
                 "解压本页的 `%s`，以管理员身份先运行一次 `winget settings "
                 "--enable LocalManifestFiles`，再运行 `winget install --manifest "
                 "<解压出的文件夹>`。" % ((winget_zip_name_for(version),) * 2), "",
                 "Use winget %s or later, the first stable release that reads its "
                 "manifest's ManifestVersion %s (`winget --version` says which you "
                 "have). / 请使用 winget %s 或更高版本，这是第一个能读取其清单 "
                 "ManifestVersion %s 的稳定版本（`winget --version` 会显示你的版本）。"
                 % ((READS_FROM, WINGET_VERSION) * 2), ""]
    text += ["## Toolchain / 工具链", "",
             "The bytes repeat when built from the tag with these. / "
             "用以下工具链从该标签构建，可得到完全相同的字节。", ""]
    text += ["- " + tool for tool in tools]
    return "\n".join(text) + "\n"


def notes_inputs(dist):
    """The version, the SHA256SUMS text and the exe of the release in dist,
    once every file matches SHA256SUMS and the zip holds the bare exe."""
    version, digests, exe = release_files.checked_release(dist)
    # The names stand in a fence of the notes, which they must not end.
    for name in digests:
        if not re.fullmatch(r"[\w.-]+", name):
            raise Failure("%s lists %r, which the notes cannot show" % (SUMS_NAME, name))
    sums = release_files.read_regular(os.path.join(dist, SUMS_NAME)).decode("ascii")
    return version, sums, exe


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    try:
        write_notes(sys.argv[1])
    except Failure as failure:
        sys.exit("release-notes: %s" % failure)


def scoop_url(dist, version):
    """Where the release will serve its Scoop manifest, where make
    manifests has made one."""
    if not os.path.isfile(os.path.join(dist, MANIFESTS_NAME, SCOOP_NAME)):
        return None
    owner, name = common.repository(os.environ)
    return common.release_url(owner, name, "v" + version, SCOOP_NAME)


def write_notes(dist):
    if not os.path.isdir(dist):
        raise Failure("no release in %s: run make dist first" % dist)
    version, sums, exe = notes_inputs(dist)
    signed = pe_image.certificate_table(exe) is not None
    commit = pe_image.source_commit(exe)
    if not commit:
        raise Failure("%s records no commit" % EXE_NAME)
    signed_by = signer(os.path.join(dist, EXE_NAME)) if signed else None
    text = notes(version, sums, commit, signed_by, toolchain(signed),
                 scoop_url(dist, version))
    # Written whole or not at all: a run that fails leaves the old notes.
    path = os.path.join(dist, NOTES_NAME)
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", newline="\n",
                                     dir=dist, prefix=".notes-",
                                     delete=False) as file:
        file.write(text)
    os.chmod(file.name, common.as_umask_leaves(0o666))
    os.replace(file.name, path)
    print("release-notes: %s, %s" % (path, common.signing_status(signed_by)))


if __name__ == "__main__":
    main()
