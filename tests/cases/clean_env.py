"""The environment for every command that a test runs: this process's, less
each variable that make, CMake, Wine or the project's tools read, so that
what a user's shell or a GitHub job exports changes no result. A test then
sets what it means to test.
"""

import os

# GitHub sets GITHUB_* and RUNNER_* in every step, and they cannot be unset
# there; WINE covers WINE, WINESERVER, WINEPREFIX, WINE_PREFIX, WINEDEBUG and
# WINEDLLOVERRIDES.
PREFIXES = ("GITHUB_", "RUNNER_", "SIGN_", "GIT_", "MAKE", "WINE", "SCOOP_",
            "CHECKS_", "CMAKE_", "CTEST_")
NAMES = {"CI", "REPOSITORY", "ALLOW_DIRTY", "SOURCE_DATE_EPOCH", "SOURCE_COMMIT",
         "RELEASE", "COMMIT", "SHIPPED_EXE", "SCOOP", "MFLAGS", "CC", "CXX",
         "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "PYTHONDONTWRITEBYTECODE"}


def is_the_projects(name):
    return name in NAMES or name.startswith(PREFIXES)


def clean_env(base=None, **changes):
    """base, or this process's environment, less the project's variables,
    with changes; a change to None leaves that variable unset. Tools that the
    suite runs from the source tree write no __pycache__ there; a test that
    shows make keeps a clone clean unsets that."""
    env = {name: value for name, value in (os.environ if base is None else base).items()
           if not is_the_projects(name)}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env
