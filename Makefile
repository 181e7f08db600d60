# make run    builds the Windows exe and runs it once under Wine
# make test   builds everything and runs every test
# make dist   makes the release in build/dist: zip, bare exe, SHA256SUMS
# make bench  sets the exe's size and run time beside the least they could be
SHELL := bash
.SHELLFLAGS := -euo pipefail -c

include tools/wine-paths
EXE := build/windows/pointer-precision-toggle.exe
export WINEDEBUG := -all

.PHONY: run test dist bench host windows

host:
	tools/install-deps cmake host lint
	cmake --preset host
	cmake --build --preset host

windows:
	tools/install-deps cmake mingw wine
	cmake --preset windows
	cmake --build --preset windows

# Wine's background services inherit the handles of the first program of a
# session, so wineboot starts the session with none worth keeping. The exe
# writes GBK; a terminal gets it as UTF-8. Its status is make's.
# CMake names the prefix: our own, so a run never touches the user's Wine.
run: windows
	export WINEPREFIX="$$(sed -n 's/^WINE_PREFIX:INTERNAL=//p' build/windows/CMakeCache.txt)"; \
	$(WINE) wineboot </dev/null >/dev/null 2>&1; \
	status=0; \
	$(WINE) $(EXE) </dev/null >build/report.txt 2>build/errors.txt || status=$$?; \
	if [ -t 1 ]; then iconv -f GBK -t UTF-8 build/report.txt; else cat build/report.txt; fi; \
	if [ -t 2 ]; then iconv -f GBK -t UTF-8 build/errors.txt; else cat build/errors.txt; fi >&2; \
	exit $$status

test: host windows
	tools/install-deps sign
	ctest --preset host
	ctest --preset windows

# The old release goes first, so that one that fails leaves none behind.
# SIGN_PFX, SIGN_PASSWORD_FILE and SIGN_TIMESTAMP_URL, from the environment or
# this command line, sign it.
export SIGN_PFX SIGN_PASSWORD_FILE SIGN_TIMESTAMP_URL
dist:
	rm -rf build/dist
	tools/install-deps cmake host mingw $(if $(SIGN_PFX),sign)
	cmake --preset windows
	cmake --build --preset windows --target dist

bench: windows
	tools/install-deps host
	cmake --build --preset windows --target bench
