"""What the release's tests share: running the release step and the notes,
a committed copy of the sources, throwaway certificates, a time-stamp
authority of their own, and ways to change a zip or a byte of a file.
"""

import hashlib
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

import common
import release
from clean_env import clean_env

# A limit for each git, openssl or dpkg call; the steps that build have
# their own.
STEP_SECONDS = 120
# A signed release waits for its signer, whose limit must fire first.
RELEASE_SECONDS = release.SIGN_SECONDS + 60
DAY = 24 * 60 * 60
# Python's modules that Windows lacks.
POSIX_ONLY = ("fcntl", "grp", "pwd", "resource", "termios")
# The exe's version information and the license both carry it.
COPYRIGHT = "Copyright (c) 2026 the pointer-precision-toggle authors"


def read(path):
    with open(path, "rb") as file:
        return file.read()


class Build:
    """A build of the Windows exe: its sources, the exe, its version, and
    the file that holds its time stamp."""

    def __init__(self, source, exe, version, epoch_file):
        self.source, self.exe = source, exe
        self.version, self.epoch_file = version, epoch_file

    def release_command(self, out, exe=None, epoch_file=None):
        """The release step, as make dist runs it, of this build's exe or
        another, into out."""
        return [sys.executable, os.path.join(self.source, "tools", "release.py"),
                exe or self.exe, self.version, epoch_file or self.epoch_file, out]

    def run_release(self, out, exe=None, epoch_file=None, **env):
        """Runs the release step with only the given SIGN_* variables, and
        other changes to the environment, set."""
        return subprocess.run(self.release_command(out, exe, epoch_file),
                              env=clean_env(**env), capture_output=True,
                              text=True, timeout=RELEASE_SECONDS, check=False)


def notes_run(source, out, **env):
    """Runs the notes' tool for the release in out, with env's changes to the
    environment, to its end, and returns how it ended."""
    return subprocess.run([sys.executable, os.path.join(source, "tools",
                                                        "release_notes.py"), out],
                          env=clean_env(**env), capture_output=True, text=True,
                          timeout=STEP_SECONDS)


def release_notes(source, out, said=False, **env):
    """Writes the notes for the release in out, with env's changes to the
    environment; returns them, and with said, what the script printed too."""
    written = notes_run(source, out, **env)
    assert written.returncode == 0, written.stderr
    printed = written.stdout
    notes = read(os.path.join(out, "RELEASE-NOTES.md")).decode("utf-8")
    return (notes, printed) if said else notes


def script(folder, name, text):
    """The executable file name in folder, which holds text; its path."""
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)
    os.chmod(path, 0o755)
    return path


def wait_until(seen, process, what, seconds=60):
    """Returns once seen() is true; fails if process ends first, or the
    time runs out."""
    deadline = time.monotonic() + seconds
    while not seen():
        if process.poll() is not None:
            raise AssertionError("it ended before %s" % what)
        if time.monotonic() > deadline:
            raise AssertionError("no %s within %d s" % (what, seconds))
        time.sleep(0.002)


# How each signal that stops a make reaches it: SIGTERM as kill sends it to
# make, the others to its whole group, as a terminal sends them.
STOP_SIGNALS = ((signal.SIGTERM, os.kill), (signal.SIGINT, os.killpg),
                (signal.SIGHUP, os.killpg))


def state(pid):
    """The state of pid, as /proc shows it, such as b"T" for stopped or b"Z"
    for ended and not yet reaped; None where it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as file:
            return file.read().rsplit(b")", 1)[1].split()[0]
    except OSError:
        return None


def processes(*marks):
    """(pid, argument list) of each live process but this one whose
    environment holds every mark: NAME=value, or NAME= for any value. One
    that has ended, and waits to be reaped, is not live."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as file:
                environ = file.read().split(b"\0")
            with open("/proc/%s/cmdline" % pid, "rb") as file:
                argv = file.read().decode(errors="replace").split("\0")[:-1]
        except OSError:  # gone, or not ours to read
            continue
        holds = all(mark in environ if not mark.endswith(b"=") else
                    any(entry.startswith(mark) for entry in environ) for mark in marks)
        if holds and state(int(pid)) not in (b"Z", None):
            found.append((int(pid), argv))
    return found


def stopped_once(argv, ready, signum, send=os.killpg, seconds=60, **options):
    """Runs argv in a session of its own and, once ready() is true, sends
    it signum as send does: by default to its whole group, as a terminal
    does. Returns (status, stdout, stderr); nothing of it is left running."""
    running = subprocess.Popen(argv, start_new_session=True, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, **options)
    try:
        wait_until(ready, running, "it was ready", seconds)
        send(running.pid, signum)
        out, err = running.communicate(timeout=seconds)
    finally:
        if running.poll() is None:
            os.killpg(running.pid, signal.SIGKILL)
            running.communicate()
    return running.returncode, out, err


def run_group(case, groups, group, argv):
    """Runs the checks of the TestCase case that groups[group] names, once it
    has made sure that each check of case is in exactly one group, so that
    groups run side by side run every check once."""
    checks = unittest.defaultTestLoader.getTestCaseNames(case)
    grouped = [name for names in groups.values() for name in names]
    if sorted(grouped) != sorted(checks):
        sys.exit("each check of %s must be in one group: %s" % (
            case.__name__, ", ".join(sorted(set(grouped) ^ set(checks)))))
    unittest.main(argv=argv[:1] + ["%s.%s" % (case.__name__, name)
                                   for name in groups[group]] + argv[1:], verbosity=2)


def package_version(package):
    return common.installed_versions([package])[package]


def copy_sources(source, destination):
    """The sources as the checkout has them, committed or not, without the
    build folder or git's own."""
    listed = subprocess.run(
        ["git", "-C", source, "ls-files", "-z", "--cached", "--others",
         "--exclude-standard"], check=True, capture_output=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        path = os.path.join(source, name)
        if os.path.isfile(path):
            os.makedirs(os.path.dirname(os.path.join(destination, name)),
                        exist_ok=True)
            shutil.copy2(path, os.path.join(destination, name))


def git(repo, *args):
    return subprocess.run(["git", "-C", repo, "-c", "user.name=test",
                           "-c", "user.email=test@invalid", *args],
                          env=clean_env(), check=True,
                          capture_output=True, text=True,
                          timeout=STEP_SECONDS).stdout.strip()


def committed_copy(source, destination, message="the sources"):
    """The sources, committed or not, committed as one commit in a
    repository of their own at destination; returns the commit."""
    copy_sources(source, destination)
    git(destination, "init", "--quiet")
    git(destination, "add", "--all")
    git(destination, "commit", "--quiet", "--message", message)
    return git(destination, "rev-parse", "HEAD")


CA_CONFIG = """\
[ca]
default_ca = throwaway
[throwaway]
database = index.txt
new_certs_dir = .
rand_serial = yes
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
[usage]
keyUsage = critical, digitalSignature
%s
"""


class InAClone(unittest.TestCase):
    """Each class of these tests works in a committed copy of the sources of
    its own, self.clone; the test's main sets source."""
    source = None

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="toggle-clone-")
        cls.clone = os.path.join(cls.folder.name, "clone")
        committed_copy(cls.source, cls.clone)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()


def openssl(folder, *args, stdin=None):
    subprocess.run(["openssl", *args], cwd=folder, input=stdin, check=True,
                   capture_output=True, timeout=STEP_SECONDS)


def asn1_time(seconds):
    return time.strftime("%Y%m%d%H%M%SZ", time.gmtime(seconds))


def make_ca(folder, name):
    """A certificate authority's certificate, NAME.pem, and key, NAME.key."""
    openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
            name + ".key", "-out", name + ".pem", "-subj", "/CN=%s" % name,
            "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    return os.path.join(folder, name)


def make_pfx(folder, name, password, valid_from, valid_to, usage="codeSigning",
             holds=("-in", "cert.pem", "-inkey", "key.pem"), ca=None,
             with_chain=True):
    """A certificate and its key, as NAME.pfx, or what holds names of them,
    and the certificate alone as NAME.pem, to verify with; with no usage,
    the certificate names no extended key usage. The certificate
    is self-signed, or issued by ca, as make_ca made it, whose certificate
    the PFX then holds too, as a chain exported from Windows does, unless
    not with_chain."""
    work = os.path.join(folder, name)
    os.makedirs(work)
    with open(os.path.join(work, "ca.cnf"), "w", encoding="ascii") as file:
        file.write(CA_CONFIG % ("extendedKeyUsage = " + usage if usage else ""))
    open(os.path.join(work, "index.txt"), "w").close()
    openssl(work, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
            "key.pem", "-out", "request.pem", "-subj", "/CN=%s" % name)
    signer = (["-cert", ca + ".pem", "-keyfile", ca + ".key"] if ca
              else ["-selfsign", "-keyfile", "key.pem"])
    openssl(work, "ca", "-batch", "-config", "ca.cnf", *signer, "-in",
            "request.pem", "-out", "cert.pem", "-extensions", "usage",
            "-startdate", asn1_time(valid_from), "-enddate", asn1_time(valid_to),
            "-notext")
    pfx = os.path.join(folder, name + ".pfx")
    chain = ["-certfile", ca + ".pem"] if ca and with_chain else []
    openssl(work, "pkcs12", "-export", *holds, *chain, "-out", pfx, "-passout",
            "stdin", stdin=(password + "\n").encode())
    os.replace(os.path.join(work, "cert.pem"), os.path.join(folder, name + ".pem"))
    return pfx


# openssl ts -reply's settings: a time stamp good to the second, with the
# authority's certificate identified by its SHA-256, as current authorities
# write it.
TSA_CONFIG = """\
[tsa]
default_tsa = local
[local]
serial = serial
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
"""


class TimeStampAuthority(http.server.HTTPServer):
    """An RFC 3161 time-stamp authority on this machine, for a with
    statement: openssl ts -reply answers each request that is posted to
    url, as a public authority's server does. Its certificate, NAME.pem,
    is issued by NAME-ca, which each token carries too, unless not
    with_chain."""

    def __init__(self, folder, name, with_chain=True):
        self.work = os.path.join(folder, name + "-authority")
        os.makedirs(self.work)
        now = time.time()
        self.ca = make_ca(folder, name + "-ca")
        make_pfx(folder, name, "", now - DAY, now + DAY, ca=self.ca,
                 usage="critical, timeStamping")
        self.reply = ["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile",
                      "/dev/stdin", "-signer", os.path.join(folder, name + ".pem"),
                      "-inkey", os.path.join(folder, name, "key.pem"),
                      *(["-chain", self.ca + ".pem"] if with_chain else []),
                      "-out", "/dev/stdout"]
        for file_name, text in (("tsa.cnf", TSA_CONFIG), ("serial", "01\n")):
            with open(os.path.join(self.work, file_name), "w", encoding="ascii") as file:
                file.write(text)
        super().__init__(("127.0.0.1", 0), TimeStampRequest)
        self.url = "http://127.0.0.1:%d/" % self.server_address[1]

    def __enter__(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *error):
        self.shutdown()
        self.server_close()


class TimeStampRequest(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        replied = subprocess.run(self.server.reply, cwd=self.server.work, input=query,
                                 capture_output=True, timeout=STEP_SECONDS)
        self.send_response(200 if replied.returncode == 0 else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(replied.stdout)))
        self.end_headers()
        self.wfile.write(replied.stdout)

    def log_message(self, *_):
        pass  # the test's output is its own


def with_sums(folder, lines):
    with open(os.path.join(folder, "SHA256SUMS"), "w", encoding="ascii",
              newline="") as file:
        file.write("".join(line + "\n" for line in lines))


def write_sums(folder, names):
    with_sums(folder, ["%s  %s" % (hashlib.sha256(read(os.path.join(folder, name)))
                                   .hexdigest(), name) for name in names])


def rewritten(path, change):
    """The zip written again by zipfile, each entry's record and data as
    change(info, data) leaves them: it may change info, and returns the
    data."""
    with zipfile.ZipFile(path) as archive:
        entries = [(info, archive.read(info)) for info in archive.infolist()]
    with zipfile.ZipFile(path, "w") as archive:
        for info, data in entries:
            archive.writestr(info, change(info, data))


def deflated(name):
    """A change for rewritten() that deflates the entry name."""
    def change(info, data):
        if info.filename == name:
            info.compress_type = zipfile.ZIP_DEFLATED
        return data
    return change


def flip_byte(path, at):
    with open(path, "r+b") as file:
        file.seek(at)
        byte = file.read(1)[0]
        file.seek(at)
        file.write(bytes([byte ^ 0x20]))
