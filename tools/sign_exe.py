"""Signs the release's exe with Authenticode, with the PKCS#12 file that
SIGN_PFX names, and prints who signed it, as the signature names them.
release.py runs it, as a program of its own, so that a release that is not
signed needs none of its libraries, and puts its own name before a failure.

    sign_exe.py EXE SIGNED EPOCH

The password is the first line of the file that SIGN_PASSWORD_FILE names,
or of what is written to it where it is a named pipe, as a password
manager's keeps the password off the disk; or else empty. Its bytes,
exactly as given, open the PFX in this process and reach osslsigncode on
its standard input, never a command line or the environment.
SIGN_TIMESTAMP_URL, where set, adds an RFC 3161 time stamp from that server.
"""

import datetime
import os
import re
import select
import signal
import stat
import sys
import time

from asn1crypto import pkcs12 as asn1_pkcs12
from cryptography import x509
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID

import authenticode
import common
from common import Failure

DESCRIPTION = "pointer-precision-toggle"
# What is read of the password file at the most, and how long a named pipe
# may stay silent, so that a pipe with no writer never hangs make.
PASSWORD_FILE_BYTES = 64 * 1024
PIPE_SECONDS = 60
# A line of OpenSSL's error stack: where in OpenSSL, then the reason.
OPENSSL_TRACE = re.compile(r"^[0-9A-F]+:error:[0-9A-F]+:[^:]*:[^:]*:([^:]*):")


def is_pkcs12(data):
    # PFX ::= SEQUENCE { version INTEGER (3), ... }; openssl reads the rest.
    try:
        return asn1_pkcs12.Pfx.load(data)["version"].native == "v3"
    except (ValueError, TypeError):
        return False


def read_password():
    """The password's bytes. The variable's value is never shown: it may be
    the password itself, put there by mistake."""
    path = os.environ.get("SIGN_PASSWORD_FILE")
    if not path:
        return b""
    what = "the file that SIGN_PASSWORD_FILE names"
    try:
        # A named pipe would block the open until something writes to it.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as error:
        raise Failure("SIGN_PASSWORD_FILE names no file that can be "
                      "read: %s" % error.strerror) from None
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise Failure("SIGN_PASSWORD_FILE names a folder, not a file")
        if not (stat.S_ISREG(mode) or stat.S_ISFIFO(mode)):
            raise Failure("%s is neither a regular file nor a named pipe" % what)
        data = read_at_most(fd, stat.S_ISFIFO(mode), what)
    finally:
        os.close(fd)
    if data.startswith((b"\xff\xfe", b"\xfe\xff")):
        raise Failure("%s is UTF-16, as PowerShell 5 writes; save it as "
                      "UTF-8" % what)
    if data.startswith(b"\xef\xbb\xbf"):
        raise Failure("%s starts with a byte-order mark, which would be "
                      "taken as part of the password; save it without "
                      "one" % what)
    password = data.split(b"\n", 1)[0].rstrip(b"\r")
    try:
        password.decode("utf-8")
    except UnicodeDecodeError:
        raise Failure("%s is not UTF-8, as the tools that make a PFX "
                      "write its password" % what) from None
    return password


def read_at_most(fd, pipe, what):
    """Reads fd to its end, or, for a pipe, to the end of its first line,
    and returns the bytes. Raises Failure where the data is over
    PASSWORD_FILE_BYTES, or where a pipe stays silent for PIPE_SECONDS."""
    data, deadline = b"", time.monotonic() + PIPE_SECONDS
    while len(data) <= PASSWORD_FILE_BYTES and not (pipe and b"\n" in data):
        if pipe and not select.select([fd], [], [], max(0, deadline - time.monotonic()))[0]:
            raise Failure("nothing was written to the named pipe that "
                          "SIGN_PASSWORD_FILE names within %g s" % PIPE_SECONDS)
        try:
            piece = os.read(fd, PASSWORD_FILE_BYTES + 1 - len(data))
        except BlockingIOError:  # a writer has come, with nothing yet
            continue
        if not piece:
            break
        data += piece
    if len(data) > PASSWORD_FILE_BYTES:
        raise Failure("%s holds more than %d bytes, which is no password file"
                      % (what, PASSWORD_FILE_BYTES))
    return data


def open_pfx(pfx, data, password):
    """The signer's certificate, from data, the PFX's bytes, once it opens
    with the password and holds a certificate and a key. The library opens
    the older ciphers too, such as Windows exports use."""
    try:
        key, certificate, others = pkcs12.load_key_and_certificates(data, password)
    except ValueError:
        if not os.environ.get("SIGN_PASSWORD_FILE"):
            raise Failure("%s could not be opened with an empty password, tried "
                          "since no SIGN_PASSWORD_FILE is set: set it to the file "
                          "that holds the password" % pfx) from None
        raise Failure("%s could not be opened: is the password right?"
                      % pfx) from None
    if certificate is None and not others:
        raise Failure("%s holds no certificate" % pfx)
    if key is None:
        raise Failure("%s holds no private key" % pfx)
    if certificate is None:
        raise Failure("%s holds no certificate for its key" % pfx)
    return certificate


def check_code_signing(pfx, certificate):
    """Fails unless the certificate is for code signing and valid now."""
    # openssl shows a usage list that it cannot parse as bytes, which would
    # read as "not for code signing"; the library refuses it. Windows
    # requires the Code Signing usage; Microsoft's own code-signing usages
    # do not stand in.
    try:
        usages = certificate.extensions.get_extension_for_class(
            x509.ExtendedKeyUsage).value
    except x509.ExtensionNotFound:
        usages = []
    except ValueError:
        raise Failure("the certificate in %s cannot be read" % pfx) from None
    if ExtendedKeyUsageOID.CODE_SIGNING not in usages:
        raise Failure("the certificate in %s is not for code signing: "
                      "it lacks the Code Signing extended key usage" % pfx)
    # Against the clock: the commit's time says nothing of the key today.
    now = datetime.datetime.utcnow()
    if now < certificate.not_valid_before:
        raise Failure("the certificate in %s is not valid yet: not before "
                      "%s" % (pfx, as_openssl_shows(certificate.not_valid_before)))
    if now > certificate.not_valid_after:
        raise Failure("the certificate in %s has expired: not after %s"
                      % (pfx, as_openssl_shows(certificate.not_valid_after)))


def as_openssl_shows(when):
    """A certificate's time, in UTC, as openssl x509 shows it."""
    return "%s %2d %s GMT" % (when.strftime("%b"), when.day,
                              when.strftime("%H:%M:%S %Y"))


def what_failed(output):
    """The lines of a failing tool's output that say what failed, as one."""
    lines = []
    for line in output.splitlines():
        trace = OPENSSL_TRACE.match(line)
        line = trace[1] if trace else line.strip()
        if line and line not in lines:
            lines.append(line)
    said = [line for line in lines
            if re.search(r"fail|error|refused|unable|cannot|invalid", line, re.I)]
    return "; ".join(said or lines[-1:]) or "no reason given"


def sign(exe, signed, epoch):
    """Writes exe to signed, signed with SIGN_PFX, and returns the signer's
    subject, as the signature names it; the signing time is the build's, so
    that the same key and commit sign to the same bytes."""
    pfx = os.environ["SIGN_PFX"]
    if not os.path.isfile(pfx):
        raise Failure("SIGN_PFX names no file: %s" % pfx)
    try:
        with open(pfx, "rb") as file:
            data = file.read()
    except OSError as error:
        raise Failure("SIGN_PFX cannot be read: %s: %s"
                      % (pfx, error.strerror)) from None
    if not is_pkcs12(data):
        raise Failure("SIGN_PFX is not a PKCS#12 file: %s" % pfx)
    password = read_password()
    check_code_signing(pfx, open_pfx(pfx, data, password))

    argv = ["osslsigncode", "sign", "-pkcs12", pfx, "-h", "sha256",
            "-n", DESCRIPTION, "-time", str(epoch)]
    # osslsigncode reads no empty password from a file; empty is no secret.
    # Before 2.6 it takes no "-" for its standard input.
    argv += ["-readpass", "/dev/stdin"] if password else ["-pass", ""]
    timestamp_url = os.environ.get("SIGN_TIMESTAMP_URL")
    if timestamp_url:
        argv += ["-ts", timestamp_url]
    signing = common.run(argv + ["-in", exe, "-out", signed], password + b"\n")
    said = signing.stderr + signing.stdout
    # Each osslsigncode words a time stamp that failed its own way, and each
    # names RFC 3161's.
    if signing.returncode != 0 and timestamp_url and "timestamping failed" in said:
        raise Failure("osslsigncode could not get a time stamp from %s: %s"
                      % (timestamp_url, what_failed(said)))
    if signing.returncode != 0:
        raise Failure("osslsigncode could not sign %s: %s"
                      % (exe, what_failed(said)))
    with open(signed, "rb") as file:
        signer, _, _ = authenticode.signers(file.read())
    return signer


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    exe, signed, epoch = sys.argv[1:]
    common.raise_on((signal.SIGTERM, signal.SIGINT, signal.SIGHUP))
    try:
        print(sign(exe, signed, int(epoch)))
    except Failure as failure:
        sys.exit(str(failure))


if __name__ == "__main__":
    main()
