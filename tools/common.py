"""What the tools share, on Linux and in the checks on Windows alike: the
release's names, the package managers' names and winget's versions, the
repository and its URLs, the one failure that each tool reports in a line,
a program run with a time limit, signals as failures, and the toolchain's
versions. So it keeps to the standard library, and to what Windows has too.
"""

import contextlib
import os
import re
import signal
import subprocess
import time
import zipfile

EXE_NAME = "pointer-precision-toggle.exe"
# The zip is named for its version, which is x.y.z, as the exe's is.
ZIP_NAME = re.compile(r"^pointer-precision-toggle-(\d+\.\d+\.\d+)-windows-x64\.zip$")
SUMS_NAME = "SHA256SUMS"
NOTES_NAME = "RELEASE-NOTES.md"
# The package managers' manifests for a release, beside it: made from its
# files, so not among them.
MANIFESTS_NAME = "manifests"
SCOOP_NAME = "pointer-precision-toggle.json"
# What signs a release, from the environment alone.
SIGN_VARIABLES = ("SIGN_PFX", "SIGN_PASSWORD_FILE", "SIGN_TIMESTAMP_URL")
# What the package managers call it: the command on PATH, and winget's name
# of the package.
COMMAND = "pointer-precision-toggle"
PACKAGE = "PointerPrecisionToggle"
# The ManifestVersion that microsoft/winget-pkgs asks for; a winget client
# reads it from this version on, and an older one fails validate with a
# warning. A bump is these two and a folder of its schemas.
WINGET_VERSION = "1.12.0"
WINGET_READS_IT_FROM = (1, 12, 210)
# v1.12.210 is a preview; the first stable winget that reads it, which the
# READMEs and the release notes name for users.
WINGET_STABLE_READS_IT_FROM = (1, 12, 340)
# Each README's part for users, which ships as its guide, ends here.
USERS_PART_ENDS = "<!-- The rest of this file is for those who build the tool. -->"
# Debian's packages whose versions decide the exe's bytes, each with the
# version with which the bytes are known to repeat.
TOOLCHAIN = {"g++-mingw-w64-x86-64-posix": "12.2.0-14+deb12u1",
             "binutils-mingw-w64-x86-64": "2.40-2",
             "mingw-w64-x86-64-dev": "10.0.0-3"}
# GitHub's rules for the name of an owner and of a repository.
REPOSITORY = re.compile(r"([A-Za-z0-9][A-Za-z0-9-]{0,38})/([A-Za-z0-9._-]{1,100})")
# 1980-01-01 UTC, the first second that a zip entry can be dated.
FIRST_ZIP_SECOND = 315532800
# A tool that takes longer than this has hung.
TOOL_SECONDS = 60


class Failure(Exception):
    """Why a tool stops, in one line; its main puts the tool's name first."""


class Stopped(Failure):
    """A signal asked the tool to stop."""

    def __str__(self):
        return "stopped by %s" % self.args[0]


def zip_name_for(version):
    return "pointer-precision-toggle-%s-windows-x64.zip" % version


def winget_zip_name_for(version):
    """The winget manifest's files, zipped, as the release carries them."""
    return "pointer-precision-toggle-%s-winget.zip" % version


# The forms of a GitHub clone's URL: https://github.com/OWNER/NAME,
# ssh://git@github.com/OWNER/NAME, git@github.com:OWNER/NAME, and git://,
# each with ".git" or a slash at the end, or neither.
GITHUB_URL = re.compile(r"(?:(?:https?|ssh|git)://(?:[^@/]+@)?github\.com(?::\d+)?/"
                        r"|[^@/:]+@github\.com:)([^/]+/[^/]+?)(?:\.git)?/?")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def github_repository(url):
    """OWNER/NAME of a clone's remote URL on GitHub, or None."""
    found = GITHUB_URL.fullmatch(url.strip())
    return found[1] if found else None


def release_zips(names):
    """{name: version} of the release zips among names, in their order."""
    return {name: found[1] for name in names if (found := ZIP_NAME.match(name))}


def repository(environ, root=ROOT):
    """Returns (owner, name) of the repository on GitHub: from REPOSITORY,
    or in CI from GITHUB_REPOSITORY, or else from the clone's origin where
    that is on GitHub. The result ends up in URLs and in a folder's name,
    so anything that is not a valid GitHub name is refused."""
    given = environ.get("REPOSITORY") or environ.get("GITHUB_REPOSITORY")
    if not given:
        origin = run(["git", "-C", root, "remote", "get-url", "origin"])
        given = origin.returncode == 0 and github_repository(origin.stdout)
        if not given:
            raise Failure("no REPOSITORY is set, and this clone's origin is not on "
                          "GitHub: set REPOSITORY=owner/name, as GitHub names the "
                          "repository")
    found = REPOSITORY.fullmatch(given)
    if not found or found[2] in (".", ".."):
        raise Failure("REPOSITORY=%r is not owner/name, as GitHub names a "
                      "repository, such as example/pointer-precision-toggle"
                      % given[:120])
    return found[1], found[2]


def release_url(owner, name, tag, file_name):
    """Where GitHub serves a file of the release for tag."""
    return "https://github.com/%s/%s/releases/download/%s/%s" % (
        owner, name, tag, file_name)


def signing_status(signer):
    """How the last line of make dist and of the notes names the signer."""
    return "signed by " + signer if signer else "unsigned"


def run(argv, stdin=None, timeout=TOOL_SECONDS, check=False, binary=False,
        **options):
    """Runs argv to its end, with the bytes stdin, if given, on its
    standard input, and returns the CompletedProcess, its output decoded as
    text, or as bytes with binary. Raises Failure, in one line, where the
    program is missing, does not finish within timeout, or, with check,
    exits non-zero."""
    try:
        with started(argv, stdin=subprocess.DEVNULL if stdin is None else subprocess.PIPE,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options) as process:
            try:
                stdout, stderr = process.communicate(stdin, timeout)
            except subprocess.TimeoutExpired:
                raise Failure("%s did not finish within %d s"
                              % (" ".join(argv[:2]), timeout)) from None
    except FileNotFoundError:
        raise Failure("%s is not installed, or not on PATH" % argv[0]) from None
    if not binary:
        stdout, stderr = stdout.decode(errors="replace"), stderr.decode(errors="replace")
    if check and process.returncode != 0:
        raise Failure("%s failed: %s" % (" ".join(argv[:2]), stderr.strip()))
    return subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)


# The name of the first stop signal heard, once one has been; and the
# programs that Popen is starting at this moment.
HEARD = []
STARTING = []
# How long a process group has to end after SIGTERM before it gets SIGKILL.
GROUP_END_SECONDS = 10


def raise_on(signums):
    """Installs a signal handler that raises Stopped, naming the signal, so
    that a stop cleans up as any other failure does. Only the first signal
    raises; later ones are ignored, so that they cannot interrupt the
    cleanup. A signal that is ignored on entry, as nohup leaves SIGHUP,
    stays ignored."""
    def handler(signum, _frame):
        if not HEARD:
            HEARD.append(signal.Signals(signum).name)
            # Inside Popen the exception would lose the new process: started()
            # raises it once the process is held.
            if not STARTING:
                raise Stopped(HEARD[0])
    for signum in signums:
        if signal.getsignal(signum) is not signal.SIG_IGN:
            signal.signal(signum, handler)


@contextlib.contextmanager
def started(argv, **options):
    """A context manager around subprocess.Popen(argv): if the block raises,
    a stop included, the program is killed, and leaving the block waits for
    it. A stop signal heard while Popen runs is raised as soon as the
    process is held, so that the program is never left running unknown."""
    # A program started during a stop's own cleanup must run to its end.
    stopping = bool(HEARD)
    STARTING.append(argv)
    try:
        process = subprocess.Popen(argv, **options)
    except BaseException:
        STARTING.pop()
        raise
    with process:
        try:
            STARTING.pop()
            if HEARD and not stopping:
                raise Stopped(HEARD[0])
            yield process
        except BaseException:
            process.kill()
            raise


def group_runs(pgid):
    """Whether a process of the process group pgid is still running, as
    Linux's /proc shows it. One that has ended but not yet been reaped is a
    zombie, which runs and writes no more."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid, "rb") as file:
                state, _, pgrp = file.read().rsplit(b")", 1)[1].split()[:3]
        except OSError:
            continue
        if int(pgrp) == pgid and state != b"Z":
            return True
    return False


def wait_for_group(pgid, seconds):
    deadline = time.monotonic() + seconds
    while group_runs(pgid) and time.monotonic() < deadline:
        time.sleep(0.05)


def end_group(pgid, leader):
    """Ends the process group pgid, whose first process is leader: SIGTERM
    to all of it, up to GROUP_END_SECONDS for it to clean up and end, then
    SIGKILL to whatever still runs, and a wait for that to end too. The
    leader, this process's child, is reaped last."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(pgid, signal.SIGTERM)
    wait_for_group(pgid, GROUP_END_SECONDS)
    with contextlib.suppress(ProcessLookupError):
        os.killpg(pgid, signal.SIGKILL)
    wait_for_group(pgid, GROUP_END_SECONDS)
    leader.wait()


def run_in_group(argv, timeout, **options):
    """Runs argv to its end in a process group of its own, which is ended
    whole however the run ends, so that nothing of it writes after a stop
    or a timeout. Returns the exit status, and the standard output and
    error as bytes; options may send them elsewhere."""
    options = dict({"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE,
                    "stderr": subprocess.PIPE}, **options)
    with started(argv, start_new_session=True, **options) as process:
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("%s did not finish within %d s"
                          % (" ".join(argv), timeout)) from None
        finally:
            end_group(process.pid, process)
    return process.returncode, stdout, stderr


def status_of(argv, timeout=None, **options):
    """Runs argv to its end with the streams that options give it, and
    returns its exit status. A stop, or the timeout, kills it first."""
    with started(argv, **options) as process:
        return process.wait(timeout)


def without_pwsh_modules(environ):
    """Returns environ without PSModulePath, for a Windows PowerShell 5.1
    started below pwsh. pwsh puts its own module folders first in that
    variable, and mends it only for a powershell that it starts itself;
    below one of our programs, powershell would load pwsh's Utility module
    and lose Get-FileHash, which Scoop's hash check calls. Windows'
    variable names ignore case."""
    return {name: value for name, value in environ.items()
            if name.upper() != "PSMODULEPATH"}


def installed_versions(packages):
    """The version of each package that dpkg has installed; a package it
    lacks is missing from the result."""
    shown = run(["dpkg-query", "-W", "-f", "${Package} ${Version}\n", *packages]).stdout
    return dict(line.split(" ", 1) for line in shown.splitlines() if " " in line)


def as_umask_leaves(mode):
    """Returns mode less the bits that the umask removes from a new file,
    so that a file written through a temporary one gets the mode that
    open() would give."""
    umask = os.umask(0)
    os.umask(umask)
    return mode & ~umask


def zip_entry(name, data, epoch):
    """A zip entry whose bytes depend on nothing but its name, data and date."""
    entry = zipfile.ZipInfo(name, date_time=time.gmtime(epoch)[:6])
    entry.create_system = 0  # MS-DOS, as Windows' own zips say
    entry.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE, as Windows sets it
    entry.compress_type = zipfile.ZIP_STORED  # deflate can vary with zlib
    return entry, data


def write_zip(path, entries):
    """Writes the zip_entry() entries, in their order, as the zip at path."""
    with zipfile.ZipFile(path, "w") as archive:
        for entry, data in entries:
            archive.writestr(entry, data)
