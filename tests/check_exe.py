"""Checks that the exe is what a 64-bit Windows user can run as it is.

    check_exe.py OBJDUMP EXE
"""

import re
import subprocess
import sys
import unittest

WINDOWS_OWN_DLLS = {"kernel32.dll", "user32.dll", "msvcrt.dll"}


class ExeFormat(unittest.TestCase):
    headers = ""

    def test_is_a_64_bit_console_program(self):
        self.assertIn("file format pei-x86-64", self.headers)
        self.assertRegex(self.headers, r"Magic\s+020b\s+\(PE32\+\)")
        self.assertRegex(self.headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")

    def test_needs_no_dll_beyond_windows_own(self):
        dlls = {name.lower() for name in
                re.findall(r"DLL Name: (\S+)", self.headers)}
        self.assertIn("user32.dll", dlls)
        self.assertLessEqual(dlls, WINDOWS_OWN_DLLS)


if __name__ == "__main__":
    objdump, exe = sys.argv[1:3]
    ExeFormat.headers = subprocess.run([objdump, "-p", exe], check=True,
                                       capture_output=True, text=True).stdout
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
