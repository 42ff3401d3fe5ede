#!/usr/bin/env bash
# The Windows build's tests under Wine: installs the cross tools, cross-builds the third-party
# libraries when TARVEL_WINDOWS_DEPS=1, configures and builds build/windows with
# cmake/mingw-w64.cmake and runs its unit tests in a Wine prefix of this build folder.
# Usage: scripts/test_windows.sh [extra ctest arguments]
# TARVEL_WINDOWS_BUILD: build folder (default build/windows); TARVEL_JOBS: parallel jobs
# (default 4); TARVEL_CMAKE_ARGS: more configure options.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${TARVEL_WINDOWS_BUILD:-build/windows}
JOBS=${TARVEL_JOBS:-4}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
# The third-party libraries (a long cold build) only when asked for: the core does not build
# for Windows yet, so CI runs the OS layer's tests, built without them.
PREFIX="$BUILD/no-deps"
if [ "${TARVEL_WINDOWS_DEPS:-0}" = 1 ]; then
  bash scripts/cross_deps.sh "$BUILD"
  PREFIX="$BUILD/deps/prefix"
fi

# Wine keeps to folders of this build: its prefix, and a home of its own so that the user's
# real folders are never linked into the prefix.
export WINEPREFIX="$BUILD/wine/prefix" WINEARCH=win64 HOME="$BUILD/wine/home"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX" "$HOME"
# One server for the whole run: without it each program pays for a server start, and the first
# test waited for the prefix's start-up until its time-out.
wineserver -p
trap 'wineserver -k || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wine wineboot --init >/dev/null 2>&1
fi
# No display: the null graphics driver. A crashing program ends with its exception code
# instead of waiting in the debugger.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d 'cmd /c exit %ld %ld' /f >/dev/null
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 1 /f >/dev/null
wine cmd /c exit 0  # warm-up

# The test root, as in the Linux test build: the tests that need the local site reach it through
# the site broker (tests/site/broker.py), which CTest starts on this side.
bash tests/site/make_ca.sh "$BUILD/testca" >/dev/null
# shellcheck disable=SC2086 # TARVEL_CMAKE_ARGS is a list of options
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEL_BUILD_DESKTOP=OFF -DTARVEL_BUILD_BENCH=OFF -DTARVEL_SITE=https://localhost -DTARVEL_CROSS_PREFIX="$PREFIX" \
  -DTARVEL_TEST_CA="$BUILD/testca/ca.pem" ${TARVEL_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j"$JOBS"
ctest --test-dir "$BUILD" -j"$JOBS" --output-on-failure -L '^unit_' "$@"
