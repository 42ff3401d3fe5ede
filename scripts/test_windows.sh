#!/usr/bin/env bash
# The Windows build's tests under Wine: installs the cross tools, cross-builds the third-party
# libraries (scripts/cross_deps.sh, a no-op once built), configures and builds the whole tree
# (tarvel.exe included) with cmake/mingw-w64.cmake in the test configuration (SITE
# https://localhost and a test root, as scripts/build_test.sh) and runs every test of that
# build in a Wine prefix of the build folder.
# Usage: scripts/test_windows.sh [extra ctest arguments, e.g. -L '^unit_' or -R Resources]
# TARVEL_WINDOWS_BUILD: build folder (default build/windows); TARVEL_JOBS: parallel jobs
# (default: cores); TARVEL_CMAKE_ARGS: more configure options (a prefix built elsewhere:
# -DTARVEL_CROSS_PREFIX=<folder>/deps/prefix -DTARVEL_CROSS_DEPS=OFF);
# TARVEL_TEST_NETNS=0: run on the machine's network and its shared port-443 lock.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${TARVEL_WINDOWS_BUILD:-build/windows}
JOBS=${TARVEL_JOBS:-$(nproc)}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
tests/site/make_ca.sh "$BUILD/testca" >/dev/null
CA="$BUILD/testca/ca.pem"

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

# The configure step builds the third-party libraries into $BUILD/deps (cmake/WindowsDeps.cmake
# runs scripts/cross_deps.sh with JOBS); a later run finds their stamps and does nothing.
# shellcheck disable=SC2086 # TARVEL_CMAKE_ARGS is a list of options
JOBS=$JOBS cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_BUILD_DESKTOP=ON -DTARVEL_WINDOWS_TEST_START=ON -DTARVEL_BUILD_BENCH=OFF \
  -DTARVEL_SITE=https://localhost -DTARVEL_TEST_CA="$CA" ${TARVEL_CMAKE_ARGS:-} | { grep --line-buffered -v '^-- ' || true; }
cmake --build "$BUILD" -j"$JOBS"

# Site-bound tests listen on port 443 of the loopback: as in scripts/test.sh, in a network
# namespace of our own with a lock of this build folder, else on the machine's shared lock.
# The build's server (test discovery ran through it) ends first: the tests get one of their own
# inside the namespace (scripts/wine_ctest.sh).
wineserver -k || true
wineserver -w || true
trap - EXIT
CTEST=(bash scripts/wine_ctest.sh ctest --test-dir "$BUILD" -j"$JOBS" --output-on-failure "$@")
if [ "${TARVEL_TEST_NETNS:-1}" != 0 ] && scripts/netns.sh --check; then
  export TARVEL_SITE_LOCK="$BUILD/site-443.lock"
  scripts/netns.sh "${CTEST[@]}"
else
  echo "test_windows.sh: no private network namespace here; site-bound tests share the machine's port 443 lock" >&2
  "${CTEST[@]}"
fi
