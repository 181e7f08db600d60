"""What the release tools read of a 64-bit PE file: where its certificate
table is, which holds a signature, and what its version information says.
Each raises Failure, naming the file, for one that is not such an exe.
"""

import re
import struct

from common import EXE_NAME, Failure

# The certificate table's file offset and size, from the start of the PE
# header: past its signature and file header, 24 bytes, the fifth data
# directory of 8 bytes each, 112 bytes into a PE32+ optional header.
CERTIFICATE_DIRECTORY = 24 + 112 + 4 * 8
# The version resource's fixed part starts with this signature.
VS_FIXEDFILEINFO = struct.pack("<I", 0xFEEF04BD)
# The build writes the commit as a string value of the version resource, in
# UTF-16: its key, the NUL after it, and padding to 4 bytes come first.
SOURCE_COMMIT = re.compile(
    "SourceCommit\0".encode("utf-16-le") + rb"(?:\0\0)?((?:[0-9a-z+-]\0)+)\0\0")
# What a build in a clone records; outside one it records "unknown".
FULL_COMMIT = re.compile(r"[0-9a-f]{40}(-dirty)?")
SHORTER = "%s is not a 64-bit Windows exe: it is shorter than its headers"


def pe_header(exe_bytes, name=EXE_NAME):
    """Where the PE header starts, in an image that is a 64-bit Windows exe;
    name says which file it is."""
    try:
        if exe_bytes[:2] != b"MZ":
            raise Failure("%s is not a 64-bit Windows exe" % name)
        header = struct.unpack_from("<I", exe_bytes, 0x3C)[0]
        signature, = struct.unpack_from("4s", exe_bytes, header)
        magic, = struct.unpack_from("<H", exe_bytes, header + 24)
    except struct.error:
        raise Failure(SHORTER % name) from None
    if signature != b"PE\0\0" or magic != 0x20B:
        raise Failure("%s is not a 64-bit Windows exe" % name)
    return header


def time_stamp(exe_bytes):
    """The PE header's TimeDateStamp: the build's time, as seconds since
    1970."""
    return struct.unpack_from("<I", exe_bytes, pe_header(exe_bytes) + 8)[0]


def certificate_table(exe_bytes, name=EXE_NAME):
    """(offset, size) of the certificate table, or None where it has none."""
    header = pe_header(exe_bytes, name)
    try:
        offset, size = struct.unpack_from(
            "<II", exe_bytes, header + CERTIFICATE_DIRECTORY)
    except struct.error:
        raise Failure(SHORTER % name) from None
    return (offset, size) if offset or size else None


def file_version(exe_bytes):
    """x.y.z, from the version resource's fixed part."""
    at = exe_bytes.find(VS_FIXEDFILEINFO)
    if at < 0 or at + 16 > len(exe_bytes):
        raise Failure("%s: it carries no version information" % EXE_NAME)
    major_minor, patch_build = struct.unpack_from("<II", exe_bytes, at + 8)
    return "%d.%d.%d" % (major_minor >> 16, major_minor & 0xFFFF, patch_build >> 16)


def source_commit(exe_bytes):
    """The commit the exe was built from, as the build recorded it: a full
    SHA, with "-dirty" where the tree had uncommitted changes; or None where
    it records none."""
    found = SOURCE_COMMIT.search(exe_bytes)
    commit = found[1].decode("utf-16-le") if found else ""
    return commit if FULL_COMMIT.fullmatch(commit) else None


def part_at(exe_bytes, offset):
    """Which part of the exe holds the byte at offset: the headers, a
    section by its name, or what follows the sections."""
    first = len(exe_bytes)
    try:
        header = pe_header(exe_bytes)
        count, = struct.unpack_from("<H", exe_bytes, header + 6)
        optional_size, = struct.unpack_from("<H", exe_bytes, header + 20)
        table = header + 24 + optional_size
        for index in range(count):
            name, _, _, size, start = struct.unpack_from(
                "<8sIIII", exe_bytes, table + 40 * index)
            if not size:
                continue  # uninitialised data, with no bytes in the file
            if start <= offset < start + size:
                return "section " + name.rstrip(b"\0").decode("ascii", "replace")
            first = min(first, start)
    except (Failure, struct.error):
        return "the headers"
    return "the headers" if offset < first else "what follows the sections"


def imported_dlls(objdump_headers):
    """The DLLs that objdump -p's headers of an exe name, as spelled there."""
    return re.findall(r"DLL Name: (\S+)", objdump_headers)
