"""Whether an exe's Authenticode signature is intact: what it signs is the
file's own digest, its signature value verifies with its signer's
certificate, each certificate it carries verifies against its issuer where
that is carried too, or against itself where it is self-signed, and the few
fields that no signature covers hold the one value that Authenticode gives
them. Whether the chain is to be trusted is Windows' to judge: nothing here
needs a trust anchor, or looks at the clock.

asn1crypto reads the signature's structure, and hashlib takes the file's
digest; openssl judges every signature, by its exit status.
"""

import hashlib
import os

from asn1crypto import algos, cms, core, pem
from cryptography import x509

import common
import pe_image

# Authenticode's signed content, and the one signature algorithm that the
# signer writes for an RSA key, with NULL parameters.
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
RSA_ENCRYPTION = "1.2.840.113549.1.1.1"
# Where the optional header's CheckSum lies, which the digest leaves out.
CHECKSUM = 24 + 64


# What reading a signature or a certificate that is not well formed raises.
UNREADABLE = (ValueError, TypeError, KeyError, IndexError, x509.InvalidVersion)


class CannotTell(Exception):
    """The signature may be intact, but nothing here can show it."""


class SpcIndirectDataContent(core.Sequence):
    _fields = [("data", core.Any), ("message_digest", algos.DigestInfo)]


class AuthenticodeContentInfo(core.Sequence):
    _fields = [("content_type", cms.ContentType),
               ("content", SpcIndirectDataContent, {"explicit": 0})]


class AuthenticodeSignedData(core.Sequence):
    """SignedData, whose content is an SpcIndirectDataContent, not the
    OCTET STRING that CMS gives other content."""
    _fields = [("version", cms.CMSVersion),
               ("digest_algorithms", cms.DigestAlgorithms),
               ("encap_content_info", AuthenticodeContentInfo),
               ("certificates", cms.CertificateSet, {"implicit": 0, "optional": True}),
               ("crls", cms.RevocationInfoChoices, {"implicit": 1, "optional": True}),
               ("signer_infos", cms.SignerInfos)]


class AuthenticodeSignature(core.Sequence):
    _fields = [("content_type", cms.ContentType),
               ("content", AuthenticodeSignedData, {"explicit": 0})]


def file_digest(exe, algorithm):
    """The exe's Authenticode digest: every byte but the CheckSum, the
    certificate table's directory entry and the table, which ends the file."""
    header = pe_image.pe_header(exe)
    directory = header + pe_image.CERTIFICATE_DIRECTORY
    table, _ = pe_image.certificate_table(exe)
    digest = hashlib.new(algorithm)
    for start, end in ((0, header + CHECKSUM), (header + CHECKSUM + 4, directory),
                       (directory + 8, table)):
        digest.update(exe[start:end])
    return digest.digest()


def laid_out(blob):
    """(the content that the signer's digest covers, the signed file digest,
    its algorithm's name, the signer's signature algorithm, the signer's
    certificate or None, and every certificate carried), or what in the
    blob is not laid out as one Authenticode signature. Raises CannotTell
    for what Authenticode allows and nothing here checks."""
    signature = AuthenticodeSignature.load(blob, strict=True)
    if signature["content_type"].native != "signed_data":
        return "no PKCS#7 SignedData"
    signed = signature["content"]
    # Every field that no signature covers is read, so that one that cannot
    # be fails here; what the signer signed is openssl's to judge.
    for field in ("version", "digest_algorithms", "certificates", "crls"):
        signed[field].native
    for signer in signed["signer_infos"]:
        for field in ("version", "sid", "digest_algorithm", "signature_algorithm",
                      "signature"):
            signer[field].native
    signed["encap_content_info"]["content"]["message_digest"].native
    if signed["crls"] or not signed["certificates"]:
        return "its SignedData is laid out otherwise"
    signers = signed["signer_infos"]
    signer = signers[0] if len(signers) == 1 else None
    if (signer is None or signer["sid"].name != "issuer_and_serial_number"
            or not signer["signed_attrs"]):
        return "its SignerInfo is laid out otherwise"
    if signer["unsigned_attrs"]:
        raise CannotTell("it carries unsigned attributes, such as a time stamp, "
                         "whose own signatures are not checked here")
    # No signature covers these: each must be what Authenticode writes.
    algorithms = signed["digest_algorithms"]
    if (signed["version"].native != "v1" or signer["version"].native != "v1"
            or len(algorithms) != 1
            or algorithms[0].dump() != signer["digest_algorithm"].dump()):
        return "a version or digest algorithm that Authenticode does not write"
    content = signed["encap_content_info"]
    if content["content_type"].dotted != SPC_INDIRECT_DATA:
        return "no signed Authenticode digest"
    digest = content["content"]["message_digest"]
    if any(choice.name != "certificate" for choice in signed["certificates"]):
        return "its SignedData is laid out otherwise"
    certificates = [choice.chosen for choice in signed["certificates"]]
    issuer_and_serial = signer["sid"].chosen
    mine = [certificate for certificate in certificates
            if certificate.issuer == issuer_and_serial["issuer"]
            and certificate.serial_number == issuer_and_serial["serial_number"].native]
    return (content["content"].contents, digest["digest"].native,
            digest["digest_algorithm"]["algorithm"].native, signer["signature_algorithm"],
            mine[0] if len(mine) == 1 else None, certificates)


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)
    return path


def certificate_problem(certificates, signer, work):
    """Why a carried certificate does not verify against its issuer, or
    None. Only the signatures are judged: not the time, the purpose, or
    whether a root is trusted."""
    for index, certificate in enumerate(certificates):
        path = write(os.path.join(work, "certificate-%d.pem" % index),
                     pem.armor("CERTIFICATE", certificate.dump()))
        issuers = [other for at, other in enumerate(certificates)
                   if other.subject == certificate.issuer and at != index]
        own_key = certificate.key_identifier
        if (certificate.subject == certificate.issuer
                or own_key and certificate.authority_key_identifier == own_key):
            # Its own issuer, by name or by key: openssl must find it as
            # one, and check the signature of a certificate that signs itself.
            argv = ["-check_ss_sig", "-CAfile", path]
        elif issuers:
            argv = ["-partial_chain", "-CAfile", write(
                os.path.join(work, "issuers-%d.pem" % index),
                b"".join(pem.armor("CERTIFICATE", other.dump()) for other in issuers))]
        elif certificate is signer:
            raise CannotTell("its signer's certificate was issued by %s, which "
                             "the signature does not carry" % name_of(certificate, "issuer"))
        else:
            continue  # the top of a chain, whose root Windows holds
        checked = common.run(["openssl", "verify", "-no_check_time", "-purpose", "any",
                              *argv, path])
        if checked.returncode != 0:
            return ("carries a certificate that does not verify against its "
                    "issuer: %s" % name_of(certificate, "subject"))
    return None


def name_of(certificate, which):
    """The certificate's subject or issuer in RFC 4514's form, as openssl
    shows it in RFC 2253's, such as CN=signer."""
    read = x509.load_der_x509_certificate(certificate.dump())
    return getattr(read, which).rfc4514_string()


def problem(signed, work):
    """Why the signature of the exe at the path signed, whose certificate
    table is one signature, is not intact, or None; what it needs it writes
    to the folder work. Raises CannotTell where that cannot be known, and
    Failure where a tool is missing or hangs."""
    with open(signed, "rb") as file:
        exe = file.read()
    blob = pe_image.signature_der(exe)
    try:
        layout = laid_out(blob)
    except UNREADABLE:
        return "its signature is not DER that can be read"
    if isinstance(layout, str):
        return "its signature is not Authenticode's: " + layout
    content, digest, algorithm, signature_algorithm, signer, certificates = layout
    try:
        for certificate in certificates:
            x509.load_der_x509_certificate(certificate.dump())
    except UNREADABLE:
        return "its signature carries a certificate that cannot be read"
    if algorithm not in ("sha1", "sha256", "sha384", "sha512") or \
            digest != file_digest(exe, algorithm):
        return "its signature does not cover the file"
    if signer is None:
        return "its signature does not carry its signer's certificate"
    # -noverify leaves the chain alone: the signature value is judged, with
    # the signer's certificate among those carried, and the signed digest.
    blob_path = write(os.path.join(work, "signature.der"), blob)
    checked = common.run(["openssl", "smime", "-verify", "-inform", "DER", "-in",
                          blob_path, "-binary", "-noverify", "-content",
                          write(os.path.join(work, "signed-content"), content),
                          "-out", os.devnull])
    if checked.returncode != 0:
        return "its signature does not verify with its signer's certificate"
    # No signature covers the name of the signature's algorithm, and openssl
    # takes it from the key: it must be the one the signer writes.
    if signer.public_key.algorithm != "rsa":
        raise CannotTell("its signer's key is not RSA, the one checked here")
    if (signature_algorithm["algorithm"].dotted != RSA_ENCRYPTION
            or not isinstance(signature_algorithm["parameters"], core.Null)):
        return "its signature names another algorithm than its RSA key's"
    carried = certificate_problem(certificates, signer, work)
    return carried and "its signature " + carried
