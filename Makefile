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
# make bench  compares the exe's size and run time with the least they could be
SHELL := bash
.SHELLFLAGS := -euo pipefail -c
.DEFAULT_GOAL := help
# Recipes are not echoed: a step prints only when it fails.
.SILENT:
MAKEFLAGS += --no-print-directory
# Python must not write byte code into the clone's tools/ and tests/.
export PYTHONDONTWRITEBYTECODE := 1

EXE := build/windows/pointer-precision-toggle.exe

.PHONY: help run test dist manifests release-notes verify bench host windows

help:
	sed -n '/^[^#]/q;s/^# \{0,1\}//p' $(firstword $(MAKEFILE_LIST))

# The target that make was asked for, which a failure names: make run's, not
# the windows build's that it needs.
GOAL = $(firstword $(MAKECMDGOALS) $@)

# $(call build,PRESET,DEPS[,TARGET]) installs what the install-deps steps
# DEPS need, then configures PRESET and builds it, or only its TARGET.
define build
tools/before-install $(GOAL); \
tools/install-deps cmake $(2); \
tools/quietly cmake --preset $(1); \
tools/quietly cmake --build --preset $(1) $(if $(3),--target $(3))
endef

host:
	$(call build,host,host lint)

windows:
	$(call build,windows,mingw wine)

# A recipe of one simple command, which make's shell replaces itself with, so
# that make's SIGTERM and a Ctrl-C reach tools/wine directly.
run: windows
	tools/wine --show $(EXE)

# Everything that the tests need is installed in one go, with one notice.
# Both builds' tests run in one ctest run, which schedules them together
# and fails where any fails, as many at once as make's -j gives, or else
# CTEST_PARALLEL_LEVEL, or else twice the processors: most tests wait for
# Wine rather than compute.
TEST_JOBS = $(or $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS))),$(CTEST_PARALLEL_LEVEL),$(shell echo $$((2 * $$(nproc)))))
test:
	tools/before-install test
	tools/install-deps cmake host lint mingw wine sign
	$(MAKE) host windows
	printf 'subdirs("host" "windows")\n' >build/CTestTestfile.cmake
	ctest --test-dir build --output-on-failure --no-tests=error -j $(TEST_JOBS)

# SIGN_PFX, SIGN_PASSWORD_FILE and SIGN_TIMESTAMP_URL, set in the environment
# or on make's command line, sign the release; relative paths are taken from
# where make runs. They are exported because make passes command-line values
# to a sub-make unexpanded. A release is made from what is committed, unless
# ALLOW_DIRTY=1.
export SIGN_PFX SIGN_PASSWORD_FILE SIGN_TIMESTAMP_URL
dist: override export ALLOW_DIRTY := $(value ALLOW_DIRTY)
dist:
	tools/before-install dist
	exec tools/dist

# REPOSITORY reaches the script unexpanded; without it, the script uses
# GITHUB_REPOSITORY in CI, or else the clone's origin.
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

# RELEASE and COMMIT reach the check through its environment only, and
# unexpanded by make.
verify: override export RELEASE := $(value RELEASE)
verify: override export COMMIT := $(value COMMIT)
verify:
	tools/before-install verify
	tools/install-deps cmake host mingw sign
	/usr/bin/python3 tools/verify_release.py

# Run from make, not from the build, so that a Ctrl-C ends it with one line.
bench: windows
	tools/install-deps host
	PYTHONPATH=tools /usr/bin/python3 bench/run.py wine x86_64-w64-mingw32-objdump \
	  $(EXE) build/windows/empty-program.exe build/windows/bench/floor-program.exe
