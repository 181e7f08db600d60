"""Signs the release's exe with Authenticode when SIGN_PFX names a PKCS#12
file. The password is read from the file that SIGN_PASSWORD_FILE names, or
is empty, and reaches openssl and osslsigncode on their standard input,
never on a command line. SIGN_TIMESTAMP_URL, where set, adds an RFC 3161
time stamp from that server.
"""

import os
import ssl
import subprocess
import time

DESCRIPTION = "pointer-precision-toggle"
TIMEOUT_SECONDS = 60  # each child's


class SigningError(Exception):
    """A problem with what the maintainer gave; its text is one line."""


def is_pkcs12(data):
    # PFX ::= SEQUENCE { version INTEGER (3), ... }, in DER.
    if len(data) < 8 or data[0] != 0x30:
        return False
    at = 2 + (data[1] & 0x7F if data[1] & 0x80 else 0)
    return data[at:at + 3] == b"\x02\x01\x03"


def read_password():
    path = os.environ.get("SIGN_PASSWORD_FILE")
    if not path:
        return ""
    try:
        with open(path, encoding="utf-8") as file:
            return file.readline().rstrip("\r\n")
    except OSError as error:
        raise SigningError("SIGN_PASSWORD_FILE cannot be read: %s: %s"
                           % (path, error.strerror)) from None


def run(argv, password):
    """Runs argv with the password on its standard input."""
    return subprocess.run(argv, input=password + "\n", capture_output=True,
                          text=True, timeout=TIMEOUT_SECONDS, check=False)


def certificate(pfx, password):
    """The signer's certificate in PEM, opened with the password."""
    # OpenSSL 3 opens the older ciphers, such as Windows exports use, only
    # with its legacy provider.
    for legacy in ([], ["-legacy"]):
        opened = run(["openssl", "pkcs12", "-in", pfx, "-clcerts", "-nokeys",
                      "-passin", "stdin", *legacy], password)
        if opened.returncode == 0 and "BEGIN CERTIFICATE" in opened.stdout:
            return opened.stdout
    raise SigningError("the certificate in %s could not be opened: is the "
                       "password right?" % pfx)


def check_for_code_signing_now(pfx, pem):
    shown = subprocess.run(
        ["openssl", "x509", "-noout", "-startdate", "-enddate", "-ext",
         "extendedKeyUsage"], input=pem, capture_output=True, text=True,
        timeout=TIMEOUT_SECONDS, check=True).stdout
    fields = dict(line.split("=", 1) for line in shown.splitlines()
                  if line.startswith(("notBefore=", "notAfter=")))
    if "Code Signing" not in shown:
        raise SigningError("the certificate in %s is not for code signing: "
                           "it lacks the Code Signing extended key usage" % pfx)
    # Against the clock: the commit's time says nothing of the key today.
    now = time.time()
    if now < ssl.cert_time_to_seconds(fields["notBefore"]):
        raise SigningError("the certificate in %s is not valid yet: not before "
                           "%s" % (pfx, fields["notBefore"]))
    if now > ssl.cert_time_to_seconds(fields["notAfter"]):
        raise SigningError("the certificate in %s has expired: not after %s"
                           % (pfx, fields["notAfter"]))


def sign(exe, signed, epoch):
    """Writes exe to signed, signed with SIGN_PFX; the signing time is the
    build's, so that the same key and commit sign to the same bytes."""
    pfx = os.environ["SIGN_PFX"]
    if not os.path.isfile(pfx):
        raise SigningError("SIGN_PFX names no file: %s" % pfx)
    with open(pfx, "rb") as file:
        if not is_pkcs12(file.read()):
            raise SigningError("SIGN_PFX is not a PKCS#12 file: %s" % pfx)
    password = read_password()
    check_for_code_signing_now(pfx, certificate(pfx, password))

    argv = ["osslsigncode", "sign", "-pkcs12", pfx, "-h", "sha256",
            "-n", DESCRIPTION, "-time", str(epoch)]
    # osslsigncode reads no empty password from a file; empty is no secret.
    # Before 2.6 it takes no "-" for its standard input.
    argv += ["-readpass", "/dev/stdin"] if password else ["-pass", ""]
    timestamp_url = os.environ.get("SIGN_TIMESTAMP_URL")
    if timestamp_url:
        argv += ["-ts", timestamp_url]
    signing = run(argv + ["-in", exe, "-out", signed], password)
    if signing.returncode != 0:
        last = (signing.stderr.strip() or signing.stdout.strip()).splitlines()
        raise SigningError("osslsigncode could not sign %s: %s"
                           % (exe, last[-1] if last else "no reason given"))
