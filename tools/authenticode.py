"""Whether an exe's Authenticode signature is intact: what it signs is the
file's own digest, its signature value verifies with its signer's
certificate, each certificate it carries verifies against its issuer where
that is carried too, or against itself where it is self-signed, and the few
fields that no signature covers hold the one value that Authenticode gives
them. Whether the chain is to be trusted is Windows' to judge: nothing here
needs a trust anchor, or looks at the clock.

openssl and osslsigncode read the ASN.1; nothing here decodes it by hand.
"""

import os
import re

import common
import pe_image

# A line of openssl asn1parse: offset, depth, header and value lengths, and
# the type, then the value after a colon.
ASN1_LINE = re.compile(r"^\s*(\d+):d=(\d+)\s+hl=(\d+) l=\s*(\d+) (?:prim|cons): ?(.*)$")
# Authenticode's signed content, SpcIndirectDataContent.
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
# What SignedData holds, and its SignerInfo, in order, as asn1parse names
# the types. Authenticode has one signer, and no CRLs.
SIGNED_DATA = ["INTEGER", "SET", "SEQUENCE", "cont [ 0 ]", "SET"]
SIGNER_INFO = ["INTEGER", "SEQUENCE", "SEQUENCE", "cont [ 0 ]", "SEQUENCE",
               "OCTET STRING"]
PRIMARY_SIGNATURE = "Signature Index: 0  (Primary Signature)"
# osslsigncode marks a calculated digest that is not the signed one.
DIGEST_LINE = re.compile(r"^(Current|Calculated) message digest\s*:\s*([0-9A-Fa-f]+)"
                         r"(?:\s+MISMATCH!*)?\s*$")
CERTIFICATE = re.compile(r"-----BEGIN CERTIFICATE-----\n.*?-----END CERTIFICATE-----\n",
                         re.S)


class CannotTell(Exception):
    """The signature may be intact, but nothing here can show it."""


class Element:
    """One element of openssl asn1parse's view of DER."""

    def __init__(self, line):
        at, depth, header, length, rest = ASN1_LINE.match(line).groups()
        self.at, self.depth = int(at), int(depth)
        self.end = self.at + int(header) + int(length)
        self.value_at = self.at + int(header)
        kind, _, value = rest.partition(":")
        self.kind = kind.replace("[HEX DUMP]", "").strip()
        self.value = value.strip()  # a string's is its hex dump


def elements(parsed):
    return [Element(line) for line in parsed.splitlines() if ASN1_LINE.match(line)]


def children(found, parent):
    return [e for e in found if e.depth == parent.depth + 1
            and parent.at < e.at < parent.end]


def kinds(found):
    return [e.kind for e in found]


def layout(blob, found):
    """(the bytes that the signer's digest covers, the file digest that they
    hold, in upper-case hex, and the signature algorithm and its parameters,
    as asn1parse names them), or what in the blob is not laid out as one
    Authenticode signature: a PKCS#7 SignedData whose content is an
    SpcIndirectDataContent. Raises CannotTell for what Authenticode allows
    and nothing here checks."""
    top = children(found, found[0]) if found and found[0].depth == 0 else []
    if kinds(top) != ["OBJECT", "cont [ 0 ]"] or top[0].value != "pkcs7-signedData":
        return "no PKCS#7 SignedData"
    signed_data = children(found, top[1])
    fields = children(found, signed_data[0]) if kinds(signed_data) == ["SEQUENCE"] else []
    if kinds(fields) != SIGNED_DATA:
        return "its SignedData is laid out otherwise"
    version, algorithms, content_info, _, signer_infos = fields
    signers = children(found, signer_infos)
    signer = children(found, signers[0]) if kinds(signers) == ["SEQUENCE"] else []
    if kinds(signer[:6]) != SIGNER_INFO or len(signer) > 7:
        return "its SignerInfo is laid out otherwise"
    if len(signer) == 7:
        raise CannotTell("it carries unsigned attributes, such as a time stamp, "
                         "whose own signatures are not checked here")
    # No signature covers these: each must be what Authenticode writes.
    digest_algorithms = children(found, algorithms)
    if (version.value != "01" or signer[0].value != "01" or len(digest_algorithms) != 1
            or blob[digest_algorithms[0].at:digest_algorithms[0].end]
            != blob[signer[2].at:signer[2].end]):
        return "a version or digest algorithm that Authenticode does not write"
    content = children(found, content_info)
    inner = children(found, content[1]) if len(content) == 2 else []
    if (kinds(content) != ["OBJECT", "cont [ 0 ]"] or content[0].value != SPC_INDIRECT_DATA
            or kinds(inner) != ["SEQUENCE"]):
        return "no signed Authenticode digest"
    digests = [e.value for e in found if inner[0].at < e.at < inner[0].end
               and e.kind == "OCTET STRING"]
    if not digests:
        return "no signed Authenticode digest"
    encryption = [(e.kind, e.value) for e in children(found, signer[4])]
    return blob[inner[0].value_at:inner[0].end], digests[-1].upper(), encryption


def primary_digests(shown):
    """The current and calculated digests of the primary signature, as
    osslsigncode verify shows them, from the first pair of digest lines
    under it: the signer's description, which comes after, could imitate
    them."""
    lines = shown.splitlines()
    if PRIMARY_SIGNATURE not in lines:
        return None
    found = []
    for line in lines[lines.index(PRIMARY_SIGNATURE) + 1:]:
        digest = DIGEST_LINE.match(line)
        if digest:
            found.append((digest[1], digest[2].upper()))
            if len(found) == 2:
                break
    if [kind for kind, _ in found] != ["Current", "Calculated"]:
        return None
    return found[0][1], found[1][1]


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)
    return path


def certificate(pem, error):
    """A certificate's subject and issuer, in RFC 2253's order, and its own
    key's identifier and its issuer's, where it names them."""
    shown = common.run(["openssl", "x509", "-noout", "-subject", "-issuer", "-ext",
                        "subjectKeyIdentifier,authorityKeyIdentifier",
                        "-nameopt", "RFC2253,-esc_msb"], error, pem.encode())
    if shown.returncode != 0:
        return None
    lines = shown.stdout.decode(errors="replace").splitlines()
    found = {}
    for at, line in enumerate(lines):
        name, is_field, value = line.partition("=")
        if is_field and name in ("subject", "issuer"):
            found[name] = value.strip()
        for key, header in (("own key", "X509v3 Subject Key Identifier:"),
                            ("issuer's key", "X509v3 Authority Key Identifier:")):
            if line.strip() == header and at + 1 < len(lines):
                found[key] = lines[at + 1].strip().removeprefix("keyid:")
    return found


def certificate_problem(certificates, signer, work, error):
    """Why a carried certificate does not verify against its issuer, or
    None. Only the signatures are judged: not the time, the purpose, or
    whether a root is trusted."""
    read = [certificate(pem, error) for pem in certificates]
    if None in read:
        return "carries a certificate that openssl cannot read"
    for index, (pem, fields) in enumerate(zip(certificates, read)):
        path = write(os.path.join(work, "certificate-%d.pem" % index), pem.encode())
        issuers = [certificates[at] for at, other in enumerate(read)
                   if other["subject"] == fields["issuer"] and at != index]
        if (fields["subject"] == fields["issuer"]
                or fields.get("own key") and fields.get("issuer's key") == fields["own key"]):
            # Its own issuer, by name or by key: openssl must find it as
            # one, and check the signature of a certificate that signs itself.
            argv = ["-check_ss_sig", "-CAfile", path]
        elif issuers:
            argv = ["-partial_chain", "-CAfile", write(
                os.path.join(work, "issuers-%d.pem" % index), "".join(issuers).encode())]
        elif pem == signer:
            raise CannotTell("its signer's certificate was issued by %s, which "
                             "the signature does not carry" % fields["issuer"])
        else:
            continue  # the top of a chain, whose root Windows holds
        checked = common.run(["openssl", "verify", "-no_check_time", "-purpose", "any",
                              *argv, path], error)
        if checked.returncode != 0:
            return ("carries a certificate that does not verify against its "
                    "issuer: %s" % fields["subject"])
    return None


def key_algorithm(pem, error):
    shown = common.run(["openssl", "x509", "-noout", "-text"], error, pem.encode())
    found = re.search(r"Public Key Algorithm: (\S+)", shown.stdout.decode(errors="replace"))
    return found and found[1]


def problem(signed, work, error):
    """Why the signature of the exe at the path signed, whose certificate
    table is one signature, is not intact, or None; what it needs it writes
    to the folder work. Raises CannotTell where that cannot be known, and
    error where a tool is missing or hangs."""
    with open(signed, "rb") as file:
        exe = file.read()
    blob = pe_image.signature_der(exe)
    blob_path = write(os.path.join(work, "signature.der"), blob)

    # osslsigncode computes the file's Authenticode digest; the one signed
    # is read below, from what the signature value covers.
    shown = common.run(["osslsigncode", "verify", "-in", signed], error)
    digests = primary_digests(shown.stdout.decode(errors="replace"))
    if digests is None:
        return "its signature does not cover the file"
    parsed = common.run(["openssl", "asn1parse", "-inform", "DER", "-in", blob_path],
                        error)
    if parsed.returncode != 0:
        return "its signature is not DER that openssl can read"
    found = layout(blob, elements(parsed.stdout.decode(errors="replace")))
    if isinstance(found, str):
        return "its signature is not Authenticode's: " + found
    content, digest, encryption = found
    if digest != digests[1]:
        return "its signature does not cover the file"
    # -noverify leaves the chain alone: the signature value is judged, with
    # the signer's certificate among those carried, and the signed digest.
    signer = os.path.join(work, "signer.pem")
    checked = common.run(["openssl", "smime", "-verify", "-inform", "DER", "-in",
                          blob_path, "-binary", "-noverify", "-content",
                          write(os.path.join(work, "signed-content"), content),
                          "-signer", signer, "-out", os.devnull], error)
    if checked.returncode != 0:
        return "its signature does not verify with its signer's certificate"
    with open(signer, encoding="utf-8") as file:
        signer_pem = file.read()
    # No signature covers the name of the signature's algorithm, and openssl
    # takes it from the key: it must be the one osslsigncode writes.
    if key_algorithm(signer_pem, error) != "rsaEncryption":
        raise CannotTell("its signer's key is not RSA, the one checked here")
    if encryption != [("OBJECT", "rsaEncryption"), ("NULL", "")]:
        return "its signature names another algorithm than its RSA key's"
    carried = common.run(["openssl", "pkcs7", "-inform", "DER", "-in", blob_path,
                          "-print_certs"], error)
    certificates = CERTIFICATE.findall(carried.stdout.decode(errors="replace"))
    if carried.returncode != 0 or signer_pem not in certificates:
        return "its signature does not carry its signer's certificate"
    found = certificate_problem(certificates, signer_pem, work, error)
    return found and "its signature " + found
