# make help   lists these targets; make alone does the same
# make run    builds the Windows exe and runs it once under Wine
# make test   builds everything and runs every test
# make host   builds the Linux build, against the tests' stand-in
# make windows  builds the Windows exe, the tests' helpers and the benchmark
# make dist   makes the release in build/dist: zip, bare exe, SHA256SUMS
# make manifests [REPOSITORY=OWNER/NAME]  writes the Scoop and winget
#             manifests for that release to build/dist/manifests, for the
#             repository on GitHub that origin names, unless REPOSITORY does
# make release-notes [REPOSITORY=OWNER/NAME]  writes
#             build/dist/RELEASE-NOTES.md for that release
# make verify RELEASE=FOLDER [COMMIT=SHA]  checks a downloaded release
#             against a build of the commit it records
# make bench  sets the exe's size and run time beside the least they could be
SHELL := bash
.SHELLFLAGS := -euo pipefail -c
.DEFAULT_GOAL := help
# Each step says what it is for only when it fails; its output is then shown.
.SILENT:
MAKEFLAGS += --no-print-directory
# No target leaves a file that it is not there to make: Python's byte code
# would land in the clone's tools/ and tests/.
export PYTHONDONTWRITEBYTECODE := 1

EXE := build/windows/pointer-precision-toggle.exe

.PHONY: help run test dist manifests release-notes verify bench host windows

help:
	sed -n '/^[^#]/q;s/^# \{0,1\}//p' $(firstword $(MAKEFILE_LIST))

# $(call build,PRESET,DEPS[,TARGET]): installs what the steps DEPS need,
# then configures PRESET and builds it, or its TARGET alone.
define build
tools/install-deps cmake $(2); \
tools/quietly cmake --preset $(1); \
tools/quietly cmake --build --preset $(1) $(if $(3),--target $(3))
endef

host:
	$(call build,host,host lint)

windows:
	$(call build,windows,mingw wine)

# One command, which bash runs in its own place: make's SIGTERM and a Ctrl-C
# reach tools/wine itself, which shows the report as a terminal reads it.
run: windows
	tools/wine --show $(EXE)

# Everything that the tests need is installed at once, in one line's notice.
# The tests run side by side: as many at once as make was given jobs, or
# CTEST_PARALLEL_LEVEL says, or else as the machine has processors.
TEST_JOBS = $(or $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS))),$(CTEST_PARALLEL_LEVEL),$(shell nproc))
test:
	tools/install-deps cmake host lint mingw wine sign
	$(MAKE) host windows
	ctest --preset host -j $(TEST_JOBS)
	ctest --preset windows -j $(TEST_JOBS)

# SIGN_PFX, SIGN_PASSWORD_FILE and SIGN_TIMESTAMP_URL, from the environment or
# this command line, sign the release; tools/dist takes paths from where make
# runs. The build sees them only through its environment, since make hands a
# sub-make its command line's values as they were typed. A release is made
# from what is committed, unless ALLOW_DIRTY=1.
export SIGN_PFX SIGN_PASSWORD_FILE SIGN_TIMESTAMP_URL
dist: override export ALLOW_DIRTY := $(value ALLOW_DIRTY)
dist:
	exec tools/dist

# The repository reaches the script as given; in CI, GITHUB_REPOSITORY; or
# else the script takes it from origin.
manifests: override export REPOSITORY := $(value REPOSITORY)
manifests:
	tools/before-install manifests
	tools/install-deps host manifests
	/usr/bin/python3 tools/manifests.py build/dist

release-notes: override export REPOSITORY := $(value REPOSITORY)
release-notes:
	tools/before-install release-notes
	tools/install-deps host sign
	/usr/bin/python3 tools/release_notes.py build/dist

# The folder and commit reach the check through its environment alone, and
# as given: make expands neither.
verify: override export RELEASE := $(value RELEASE)
verify: override export COMMIT := $(value COMMIT)
verify:
	tools/before-install verify
	tools/install-deps cmake host mingw sign
	/usr/bin/python3 tools/verify_release.py

# Run here, not by the build, so that a Ctrl-C ends it in its own line alone.
bench: windows
	tools/install-deps host
	PYTHONPATH=tools /usr/bin/python3 bench/run.py wine x86_64-w64-mingw32-objdump \
	  $(EXE) build/windows/empty-program.exe build/windows/bench/floor-program.exe
