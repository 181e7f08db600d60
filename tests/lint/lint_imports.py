"""Holds the imports to where each file runs. No tool in tools/ imports
inside a function: what it needs shows at its top, for install-deps to
install. What the checks on Windows run, the Windows-side tools, the
benchmark and the checks' harness, imports at its top only the standard
library, less what only POSIX has, and each other: Windows' Python has
nothing else.

    lint_imports.py SOURCE_DIR
"""

import ast
import os
import sys
import unittest

from fixtures import POSIX_ONLY

# The files that the Windows jobs import, by module name.
WINDOWS_SIDE = {
    "common": "tools/common.py", "exe_report": "tools/exe_report.py",
    "install_check": "tools/install_check.py", "release_files": "tools/release_files.py",
    "windows_facts": "tools/windows_facts.py", "run": "bench/run.py",
    "run_cases": "tests/cases/run_cases.py", "cases": "tests/cases/cases.py",
    "checks_record": "tests/cases/checks_record.py", "backend": "tests/cases/backend.py",
    "windows_backend": "tests/cases/windows_backend.py",
    "windows_checks": "tests/cases/windows_checks.py",
    "process": "tests/cases/process.py", "clean_env": "tests/cases/clean_env.py"}


def read(relative):
    with open(os.path.join(SOURCE, relative), encoding="utf-8") as file:
        return file.read()


def imported(tree, at_the_top):
    """(line, module) of each import in tree: at its top, outside every
    function, or else inside one."""
    inside = {id(node) for function in ast.walk(tree)
              if isinstance(function, (ast.FunctionDef, ast.AsyncFunctionDef))
              for node in ast.walk(function)}
    for node in ast.walk(tree):
        if isinstance(node, (ast.Import, ast.ImportFrom)) and \
                (id(node) not in inside) == at_the_top:
            names = [alias.name for alias in node.names] \
                if isinstance(node, ast.Import) else [node.module]
            for name in names:
                yield node.lineno, name.split(".")[0]


def imports_in_functions(sources):
    """Where a tool imports inside a function."""
    return ["%s:%d imports %s inside a function" % (name, line, module)
            for name, text in sources.items()
            for line, module in imported(ast.parse(text), at_the_top=False)]


def beyond_the_windows_side(sources):
    """Where a Windows-side file imports what Windows' Python lacks."""
    allowed = (set(sys.stdlib_module_names) - set(POSIX_ONLY)) | set(WINDOWS_SIDE)
    return ["%s:%d imports %s" % (name, line, module)
            for name, text in sources.items()
            for line, module in imported(ast.parse(text), at_the_top=True)
            if module not in allowed]


def tools():
    folder = os.path.join(SOURCE, "tools")
    names = [name for name in sorted(os.listdir(folder))
             if name.endswith(".py") or name == "wine"]
    return {name: read(os.path.join("tools", name)) for name in names}


class Imports(unittest.TestCase):
    def test_no_tool_imports_inside_a_function(self):
        self.assertEqual(imports_in_functions(tools()), [])

    def test_the_windows_side_imports_the_standard_library_and_itself(self):
        self.assertEqual(beyond_the_windows_side(
            {path: read(path) for path in WINDOWS_SIDE.values()}), [])

    def test_each_rule_finds_the_fault_it_is_for(self):
        # One deliberate break for each, on the files as they are.
        sources = tools()
        sources["manifests.py"] = sources["manifests.py"].replace(
            "\nimport yaml\n", "\n") + "\n\ndef later():\n    import yaml\n"
        self.assertEqual(imports_in_functions(sources),
                         ["manifests.py:%d imports yaml inside a function"
                          % (sources["manifests.py"].count("\n"))])
        for path, line in (("tools/install_check.py", "import manifests"),
                           ("tests/cases/windows_backend.py", "import wine_runs"),
                           ("bench/run.py", "import fcntl")):
            with self.subTest(path):
                text = read(path).replace("\nimport os\n", "\nimport os\n%s\n" % line, 1)
                self.assertIn(line, text, "the break did not apply")
                self.assertRegex(" ".join(beyond_the_windows_side({path: text})),
                                 r"^%s:\d+ imports %s$" % (path, line.split()[-1]))


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main(verbosity=2)
