"""Checks the exe as a 64-bit Windows user receives it, and that the
build's windres compiles its resources in a folder of any name.

    test_exe.py OBJDUMP WINDRES EXE EMPTY_PROGRAM
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import common
from pe_image import imported_dlls
from fixtures import COPYRIGHT

WINDOWS_OWN_DLLS = {"kernel32.dll", "user32.dll", "msvcrt.dll"}
# Over a program that does nothing, built the same way: the report, USER32's
# imports, the resources, and room for a few of the 512-byte steps in which
# PE sections grow. A static iostream (about 900 KB) or a debug section left
# in would show.
MOST_BYTES_OVER_EMPTY = 8 * 1024
SUPPORTED_OS = {  # the compatibility GUIDs Windows knows these by
    "Windows 7": "35138b9a-5d96-4fbd-8e2d-a2440225f93a",
    "Windows 8": "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
    "Windows 8.1": "1f676c76-80e1-4239-95bb-83d0f6d0da78",
    "Windows 10 and 11": "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a",
}


def run(*argv):
    return common.run(argv, check=True).stdout


class Exe(unittest.TestCase):
    exe = empty = headers = resources = ""

    def test_is_a_64_bit_console_program(self):
        self.assertIn("file format pei-x86-64", self.headers)
        self.assertRegex(self.headers, r"Magic\s+020b\s+\(PE32\+\)")
        self.assertRegex(self.headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")

    def test_needs_no_dll_beyond_windows_own(self):
        dlls = {name.lower() for name in imported_dlls(self.headers)}
        self.assertIn("user32.dll", dlls)
        self.assertLessEqual(dlls, WINDOWS_OWN_DLLS)

    def test_is_near_the_size_of_an_empty_program(self):
        size, floor = os.path.getsize(self.exe), os.path.getsize(self.empty)
        self.assertLessEqual(size - floor, MOST_BYTES_OVER_EMPTY,
                             "%d bytes against %d" % (size, floor))

    def string_tables(self):
        """Each StringFileInfo table, by its language and code page, as its
        values decoded."""
        tables = {}
        for block, body in re.findall(r'BLOCK "([0-9A-F]{8})"\s*BEGIN(.*?)END',
                                      self.resources, re.S):
            tables[block] = {
                name: re.sub(r"\\x([0-9a-fA-F]{4})",
                             lambda m: chr(int(m[1], 16)), value)
                for name, value in re.findall(r'VALUE "(\w+)", L?"([^"]*)"',
                                              body)}
        return tables

    def test_carries_version_information_in_english_and_chinese(self):
        tables = self.string_tables()
        self.assertEqual(sorted(tables), ["040904B0", "080404B0"])
        self.assertRegex(self.resources,
                         r'VALUE "Translation", 0x409, 1200, 0x804, 1200')
        for block, values in tables.items():
            with self.subTest(block):
                version = values.get("FileVersion", "")
                self.assertRegex(version, r"^\d+\.\d+\.\d+$")
                self.assertEqual(values.get("ProductVersion"), version)
                self.assertRegex(self.resources, r"FILEVERSION %s, 0" %
                                 version.replace(".", ", "))
                self.assertEqual(values.get("OriginalFilename"),
                                 "pointer-precision-toggle.exe")
                self.assertEqual(values.get("LegalCopyright"), COPYRIGHT)
                for name in ("FileDescription", "ProductName", "InternalName"):
                    self.assertTrue(values.get(name), name)
        self.assertIn("Enhance pointer precision",
                      tables["040904B0"]["FileDescription"])
        self.assertIn("\u201c提高指针精确度\u201d",
                      tables["080404B0"]["FileDescription"])

    def test_manifest_runs_as_invoker_on_windows_7_to_11(self):
        manifest = "".join(re.findall(r'^\s*"(.*)"$', self.resources.split(
            "RT_MANIFEST")[1], re.M)).replace('""', '"')
        self.assertIn('<requestedExecutionLevel level="asInvoker"', manifest)
        for name, guid in SUPPORTED_OS.items():
            self.assertIn('<supportedOS Id="{%s}"/>' % guid, manifest, name)
        # The report is GBK whatever the console shows: no code page of our own.
        self.assertNotIn("activeCodePage", manifest)


class ResourcesInAnyFolder(unittest.TestCase):
    def test_windres_compiles_the_resources_whatever_the_folder_is_called(self):
        # windres quotes a path with a space for the shell that runs its
        # preprocessor, then reads past the end of the quoted last word:
        # under C.UTF-8 a run of lengths fails here. The build's windres
        # must get names that need no quoting. Each path length of the
        # resources from 20 to 200 characters is tried.
        built = os.path.dirname(Exe.empty)
        with tempfile.TemporaryDirectory(prefix="toggle rc '$HOME' ") as base:
            def compiled(length):
                folder = os.path.join(base, "x" * (length - len(base) - len("//resources.rc")))
                os.makedirs(folder)
                for name in ("resources.rc", "source-commit.h"):
                    shutil.copy(os.path.join(built, name), folder)
                done = subprocess.run(
                    [Exe.windres, "-O", "coff", os.path.join(folder, "resources.rc"),
                     os.path.join(folder, "resources.res")], cwd=folder,
                    capture_output=True, text=True, timeout=60,
                    env=dict(os.environ, LANG="C.UTF-8", LC_ALL=""))
                return length, done.returncode, done.stderr.strip()
            lengths = range(max(20, len(base) + len("//resources.rc") + 1), 201)
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                failed = [(length, said) for length, status, said in
                          pool.map(compiled, lengths) if status != 0]
        self.assertEqual(failed, [])


if __name__ == "__main__":
    objdump, windres, Exe.exe, Exe.empty = sys.argv[1:5]
    Exe.windres = windres
    Exe.headers = run(objdump, "-p", Exe.exe)
    Exe.resources = run(windres, "-i", Exe.exe, "-O", "rc")
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
