"""Whether an exe's Authenticode signature is intact: what it signs is the
file's own digest, its signature value verifies with its signer's
certificate, each certificate it carries verifies against its issuer where
that is carried too, or against itself where it is self-signed, and the few
fields that no signature covers hold the one value that Authenticode gives
them. An RFC 3161 time stamp is judged the same way: its token's signature
verifies with its authority's certificate, which verifies against its
issuer, and it stamps the signer's signature value. Whether a chain is to
be trusted, and when, is Windows' to judge: nothing here needs a trust
anchor, or looks at the clock. Who signed, and who stamped when, are read
from the signature: the certificates that its signer infos name.

asn1crypto reads the signature's structure, and hashlib takes the file's
digest; openssl judges every signature, by its exit status.
"""

import collections
import hashlib
import os
import struct

# tsp makes the token's content a TSTInfo, which cms alone leaves as bytes.
from asn1crypto import algos, cms, core, parser, pem, tsp  # noqa: F401
from cryptography import x509

import common
import pe_image
from common import EXE_NAME, Failure

# Authenticode's signed content.
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
# The one WIN_CERTIFICATE that a signer of ours writes.
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
# Where the optional header's CheckSum lies, which the digest leaves out.
CHECKSUM = 24 + 64
# The unsigned attribute in which Authenticode keeps an RFC 3161 token.
RFC3161_TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"
DIGESTS = ("sha1", "sha256", "sha384", "sha512")


# What reading a signature or a certificate that is not well formed raises.
UNREADABLE = (ValueError, TypeError, KeyError, IndexError, x509.InvalidVersion)


class CannotTell(Exception):
    """The signature may be intact, but nothing here can show it."""


# What laid_out finds: the content that the signer's digest covers, the
# signed file digest and its algorithm's name, the signer's signature
# algorithm and value, the signer's certificate or None, every certificate
# carried, and the time stamp's token or None.
Layout = collections.namedtuple("Layout", (
    "content", "digest", "algorithm", "signature_algorithm", "signature_value",
    "signer", "certificates", "token"))
# What token_laid_out finds of a time stamp: the token, its TSTInfo and
# signer info, its authority's certificate or None, and the certificates
# that the token carries.
Stamp = collections.namedtuple("Stamp", ("token", "info", "signer", "authority",
                                         "certificates"))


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


def der_length(data):
    """The length of the DER SEQUENCE that starts data, its header with it,
    or None where data starts with none."""
    try:
        _, _, _, header, contents, trailer = parser.parse(data)
    except ValueError:
        return None
    return len(header) + len(contents) + len(trailer) if data[0] == 0x30 else None


def signature_der(exe_bytes):
    """The PKCS#7 DER that the certificate table's WIN_CERTIFICATE holds,
    as long as its own header says, or None where the exe has no table."""
    table = pe_image.certificate_table(exe_bytes)
    if table is None:
        return None
    offset, size = table
    blob = exe_bytes[offset + 8:offset + size]
    length = der_length(blob)
    return blob[:length] if length else blob


def signature_problem(exe_bytes):
    """Why the certificate table is not the one Authenticode signature that
    a signer of ours writes, or None. Windows does not check what lies
    around the signature, so nothing may: the table must end the file and
    hold one WIN_CERTIFICATE, as long as its PKCS#7 padded to 8 bytes, with
    zeros for padding."""
    offset, size = pe_image.certificate_table(exe_bytes)
    if offset + size != len(exe_bytes):
        return "its certificate table is not the end of the file"
    if size < 8:
        return "its certificate table is too short"
    length, revision, kind = struct.unpack_from("<IHH", exe_bytes, offset)
    if (revision, kind) != (WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA):
        return "its certificate table holds no Authenticode signature"
    blob = exe_bytes[offset + 8:offset + size]
    der = der_length(blob)
    padded = None if der is None else (8 + der + 7) // 8 * 8
    if length != size or padded != size:
        return "its certificate table holds more than the signature"
    if blob[der:].strip(b"\0"):
        return "its certificate table holds more than the signature"
    return None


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


def named_by(signer_info, certificates):
    """Returns the certificate among certificates that signer_info names by
    issuer and serial number, or None where none matches."""
    sid = signer_info["sid"].chosen
    mine = {certificate.dump(): certificate for certificate in certificates
            if certificate.issuer == sid["issuer"]
            and certificate.serial_number == sid["serial_number"].native}
    return next(iter(mine.values())) if len(mine) == 1 else None


def time_stamp_token(signer):
    """Returns the RFC 3161 token among the signer's unsigned attributes,
    or None where it has none. Raises CannotTell for any other unsigned
    attribute."""
    unsigned = signer["unsigned_attrs"]
    if not unsigned:
        return None
    if (len(unsigned) != 1 or unsigned[0]["type"].dotted != RFC3161_TIME_STAMP
            or len(unsigned[0]["values"]) != 1):
        raise CannotTell("it carries unsigned attributes other than one RFC 3161 "
                         "time stamp, which are not checked here")
    return unsigned[0]["values"][0]


def sole_signer(signed, version):
    """Returns the one SignerInfo of the SignedData signed, or a string
    that says which field is not written as a signer of ours writes it. No
    signature covers the versions, the digest algorithms or how the signer
    is named, so each must hold the one value that the signer writes. Every
    field is read here, so that one that cannot be read fails here; whether
    the signature is valid is for openssl to judge."""
    for field in ("version", "digest_algorithms", "certificates", "crls"):
        signed[field].native
    for signer in signed["signer_infos"]:
        for field in ("version", "sid", "digest_algorithm", "signature_algorithm",
                      "signature"):
            signer[field].native
    signers = signed["signer_infos"]
    if (len(signers) != 1 or signed["crls"]
            or any(choice.name != "certificate" for choice in signed["certificates"] or [])):
        return "its SignedData is laid out otherwise"
    signer = signers[0]
    if signer["sid"].name != "issuer_and_serial_number" or not signer["signed_attrs"]:
        return "its SignerInfo is laid out otherwise"
    algorithms = signed["digest_algorithms"]
    if (signed["version"].native != version or signer["version"].native != "v1"
            or len(algorithms) != 1
            or algorithms[0].dump() != signer["digest_algorithm"].dump()):
        return "a version or digest algorithm that its signer does not write"
    return signer


def laid_out(blob):
    """Returns the blob's Layout, or a string that says what in it is not
    laid out as one Authenticode signature. Raises CannotTell for what
    Authenticode allows but this module does not check."""
    signature = AuthenticodeSignature.load(blob, strict=True)
    if signature["content_type"].native != "signed_data":
        return "no PKCS#7 SignedData"
    signed = signature["content"]
    signed["encap_content_info"]["content"]["message_digest"].native
    if not signed["certificates"]:
        return "its SignedData carries no certificate"
    signer = sole_signer(signed, "v1")
    if isinstance(signer, str):
        return signer
    token = time_stamp_token(signer)
    content = signed["encap_content_info"]
    if content["content_type"].dotted != SPC_INDIRECT_DATA:
        return "no signed Authenticode digest"
    digest = content["content"]["message_digest"]
    certificates = [choice.chosen for choice in signed["certificates"]]
    return Layout(content["content"].contents, digest["digest"].native,
                  digest["digest_algorithm"]["algorithm"].native,
                  signer["signature_algorithm"], signer["signature"].native,
                  named_by(signer, certificates), certificates, token)


def token_laid_out(token, certificates):
    """Returns the RFC 3161 token's Stamp, or a string that says what in it
    is not laid out as RFC 3161 writes a token. As in the signature, each
    field that no signature covers must hold the one value that is written.
    certificates are the signature's, which may include the authority's."""
    if token["content_type"].native != "signed_data":
        return "its time stamp is no PKCS#7 SignedData"
    signed = token["content"]
    # An RFC 3161 token's content is a TSTInfo, so its SignedData is v3.
    signer = sole_signer(signed, "v3")
    if isinstance(signer, str):
        return "its time stamp: " + signer
    if signer["unsigned_attrs"].native:
        raise CannotTell("its time stamp carries unsigned attributes, which are "
                         "not checked here")
    content = signed["encap_content_info"]
    if content["content_type"].native != "tst_info" or isinstance(content["content"],
                                                                   core.Void):
        return "its time stamp holds no TSTInfo"
    info = content["content"].parsed
    info.native
    carried = [choice.chosen for choice in signed["certificates"] or []]
    return Stamp(token, info, signer, named_by(signer, carried + certificates), carried)


def read_signature(blob):
    """Returns the blob's Layout and its time stamp's Stamp, or None where
    it has no time stamp. Either may instead be a string that says what is
    not laid out as it should be."""
    layout = laid_out(blob)
    if isinstance(layout, str) or layout.token is None:
        return layout, None
    return layout, token_laid_out(layout.token, layout.certificates)


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)
    return path


def certificate_problem(certificates, signers, work):
    """Returns why a carried certificate does not verify against its
    issuer, or None. signers lists (certificate, whose) pairs for the
    certificates that sign; one whose issuer is not carried raises
    CannotTell. Only signatures are checked, not validity times, key
    usages, or whether a root is trusted."""
    signers = {certificate.dump(): who for certificate, who in signers}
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
        elif certificate.dump() in signers:
            raise CannotTell("%s was issued by %s, which the signature does not "
                             "carry" % (signers[certificate.dump()],
                                        name_of(certificate, "issuer")))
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


def rsa_signed(certificate, algorithm, whose, names):
    """Returns whether algorithm, which no signature covers, is one of
    names with NULL parameters, as signers write it for an RSA key. Raises
    CannotTell where the certificate's key is not RSA. openssl takes the
    algorithm from the key, so nothing else would check the name."""
    if certificate.public_key.algorithm != "rsa":
        raise CannotTell("its %s key is not RSA, the one checked here" % whose)
    return algorithm["algorithm"].native in names and isinstance(
        algorithm["parameters"], core.Null)


def openssl_verifies(argv, work, **files):
    """Whether openssl, given argv and files, {option: (name, bytes)},
    written to work, exits 0."""
    for option, (name, data) in files.items():
        argv += ["-" + option, write(os.path.join(work, name), data)]
    return common.run(["openssl", *argv]).returncode == 0


def problem(exe, work):
    """Returns why the signature of exe, whose certificate table holds one
    signature, is not intact, or None. Writes the files that openssl needs
    to the folder work. Raises CannotTell where that cannot be known, and
    Failure where a tool is missing or hangs."""
    blob = signature_der(exe)
    try:
        layout, stamp = read_signature(blob)
    except UNREADABLE:
        return "its signature is not DER that can be read"
    for shape in (layout, stamp):
        if isinstance(shape, str):
            return "its signature is not Authenticode's: " + shape
    carried = layout.certificates + (stamp.certificates if stamp else [])
    try:
        for certificate in carried:
            x509.load_der_x509_certificate(certificate.dump())
    except UNREADABLE:
        return "its signature carries a certificate that cannot be read"
    if layout.algorithm not in DIGESTS or \
            layout.digest != file_digest(exe, layout.algorithm):
        return "its signature does not cover the file"
    if layout.signer is None:
        return "its signature does not carry its signer's certificate"
    # -noverify leaves the chain alone: the signature value is judged, with
    # the signer's certificate among those carried, and the signed digest.
    if not openssl_verifies(["smime", "-verify", "-inform", "DER", "-binary",
                             "-noverify", "-out", os.devnull], work,
                            **{"in": ("signature.der", blob),
                               "content": ("signed-content", layout.content)}):
        return "its signature does not verify with its signer's certificate"
    if not rsa_signed(layout.signer, layout.signature_algorithm, "signer's",
                      ("rsassa_pkcs1v15",)):
        return "its signature names another algorithm than its RSA key's"
    signers = [(layout.signer, "its signer's certificate")]
    if stamp:
        why = stamp_problem(stamp, layout.signature_value, work)
        if why:
            return "its signature's time stamp " + why
        signers.append((stamp.authority, "its time-stamp authority's certificate"))
    unique = list({certificate.dump(): certificate for certificate in carried}.values())
    why = certificate_problem(unique, signers, work)
    return why and "its signature " + why


def stamp_problem(stamp, signature_value, work):
    """Why the Stamp is not intact, or None."""
    info, signer, authority = stamp.info, stamp.signer, stamp.authority
    if authority is None:
        return "does not carry its authority's certificate"
    # cms, not smime: the token's content is a TSTInfo, not data.
    if not openssl_verifies(["cms", "-verify", "-inform", "DER", "-binary", "-noverify",
                             "-out", os.devnull], work,
                            **{"in": ("token.der", stamp.token.dump()),
                               "certfile": ("authority.pem", pem.armor(
                                   "CERTIFICATE", authority.dump()))}):
        return "does not verify with its authority's certificate"
    digest = signer["digest_algorithm"]["algorithm"].native
    if digest not in DIGESTS or not rsa_signed(
            authority, signer["signature_algorithm"], "time-stamp authority's",
            ("rsassa_pkcs1v15", digest + "_rsa")):
        return "names another algorithm than its authority's RSA key's"
    imprint = info["message_imprint"]
    algorithm = imprint["hash_algorithm"]["algorithm"].native
    if algorithm not in DIGESTS or imprint["hashed_message"].native != hashlib.new(
            algorithm, signature_value).digest():
        return "stamps another signature"
    return None


def signers(exe_bytes):
    """Returns (the signer's subject, the time-stamp authority's subject,
    the time it gives), the last two None where there is no time stamp,
    read from the certificates that the signer infos name, in RFC 4514
    form. Raises Failure where the signature cannot be read or names no
    signer."""
    try:
        layout, stamp = read_signature(signature_der(exe_bytes))
    except UNREADABLE + (CannotTell,):
        raise Failure("the signature of %s cannot be read" % EXE_NAME) from None
    if isinstance(layout, str) or layout.signer is None or isinstance(stamp, str) \
            or stamp and stamp.authority is None:
        raise Failure("the signature of %s names no signer" % EXE_NAME)
    if not stamp:
        return name_of(layout.signer, "subject"), None, None
    return (name_of(layout.signer, "subject"), name_of(stamp.authority, "subject"),
            stamp.info["gen_time"].native)
