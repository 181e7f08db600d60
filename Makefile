# make help   lists these targets; make alone does the same
# make run    builds the Windows exe and runs it once under Wine
# make test   builds everything and runs every test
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

# The exe writes GBK; a terminal gets it as UTF-8, once the run has ended, in
# files of this run's own. Its status is make's.
run: windows
	requested=$${WINE_PREFIX:-}; . tools/wine-paths; prefix=$${requested:-$$WINE_PREFIX}; \
	if [ ! -f "$$prefix/system.reg" ]; then \
	  echo "make run: making the Wine prefix $$prefix, once; it takes about 15 s" >&2; \
	fi
	report=$$(mktemp) errors=$$(mktemp); \
	trap 'rm -f "$$report" "$$errors"' EXIT; \
	status=0; \
	tools/wine $(EXE) </dev/null >"$$report" 2>"$$errors" || status=$$?; \
	if [ -t 1 ]; then iconv -f GBK -t UTF-8 "$$report"; else cat "$$report"; fi; \
	if [ -t 2 ]; then iconv -f GBK -t UTF-8 "$$errors"; else cat "$$errors"; fi >&2; \
	exit $$status

test: host windows
	tools/install-deps sign
	ctest --preset host
	ctest --preset windows

# The old release goes first, so that one that fails leaves none behind.
# SIGN_PFX, SIGN_PASSWORD_FILE and SIGN_TIMESTAMP_URL, from the environment or
# this command line, sign it. Paths are taken from where make runs, not from
# the build folder; the build sees them only through its environment, since
# make hands a sub-make its command line's values as they were typed. A
# release is made from what is committed, unless ALLOW_DIRTY=1.
# One make dist at a time in a clone, from its first step to its last, in
# one shell that holds the lock: a second stops at once, and never touches
# the first one's work. A release that fails says why in the release tool's
# own line, without ninja's around it.
export SIGN_PFX SIGN_PASSWORD_FILE SIGN_TIMESTAMP_URL
dist: override export ALLOW_DIRTY := $(value ALLOW_DIRTY)
dist:
	if [ "$${ALLOW_DIRTY:-}" != 1 ] && [ -n "$$(git status --porcelain --untracked-files=no)" ]; then \
	  echo "make dist: the tree has uncommitted changes, which the release would carry under the commit's version; commit them, or set ALLOW_DIRTY=1" >&2; \
	  exit 1; \
	fi
	mkdir -p build; exec 8>>build/.make-dist.lock; \
	if ! flock -n 8; then \
	  echo "make dist: another make dist is under way in this clone; wait for it to end" >&2; \
	  exit 1; \
	fi; \
	rm -rf build/dist; \
	$(call build,windows,host mingw $(if $(SIGN_PFX),sign),pointer-precision-toggle); \
	if [ -n "$${SIGN_PFX:-}" ]; then SIGN_PFX=$$(realpath -m -- "$$SIGN_PFX"); fi; \
	if [ -n "$${SIGN_PASSWORD_FILE:-}" ]; then SIGN_PASSWORD_FILE=$$(realpath -m -- "$$SIGN_PASSWORD_FILE"); fi; \
	status=0; \
	said=$$(MAKEFLAGS= cmake --build --preset windows --target dist -- --quiet 2>&1) || status=$$?; \
	if [ $$status -ne 0 ] && grep -q '^release: ' <<<"$$said"; then \
	  grep '^release: ' <<<"$$said" >&2; \
	else \
	  printf '%s\n' "$$said" >&$$((status ? 2 : 1)); \
	fi; \
	exit $$status

# The repository reaches the script as given; in CI, GITHUB_REPOSITORY; or
# else the script takes it from origin.
manifests: override export REPOSITORY := $(value REPOSITORY)
manifests:
	tools/install-deps host
	/usr/bin/python3 tools/manifests.py build/dist

release-notes: override export REPOSITORY := $(value REPOSITORY)
release-notes:
	tools/install-deps host sign
	/usr/bin/python3 tools/release_notes.py build/dist

# The folder and commit reach the check through its environment alone, and
# as given: make expands neither.
verify: override export RELEASE := $(value RELEASE)
verify: override export COMMIT := $(value COMMIT)
verify:
	tools/install-deps cmake host mingw sign
	/usr/bin/python3 tools/verify_release.py

bench: windows
	tools/install-deps host
	cmake --build --preset windows --target bench -- --quiet
