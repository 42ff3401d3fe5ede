#!/usr/bin/env bash
# Builds the test configuration and runs every test (unit, integration, end-to-end).
# Usage: scripts/test.sh [extra ctest arguments, e.g. -L unit or -R Json]
# TARVEL_TEST_BUILD: build folder (default build/test); TARVEL_JOBS: parallel jobs (default: cores);
# TARVEL_TEST_NETNS=0: run on the machine's network and its shared port-443 lock;
# TARVEL_CMAKE_ARGS: more configure options; TARVEL_BUILD_TARGETS: build only these (scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${TARVEL_TEST_BUILD:-build/test}
JOBS=${TARVEL_JOBS:-$(nproc)}
mkdir -p "$BUILD"
# A test-only root for the local HTTPS site; made once per build folder.
if [ -x tests/site/make_ca.sh ]; then
  tests/site/make_ca.sh "$BUILD/testca" >/dev/null
fi
CA=""
[ -f "$BUILD/testca/ca.pem" ] && CA="$(cd "$BUILD/testca" && pwd)/ca.pem"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEL_SITE=https://localhost -DTARVEL_TEST_CA="$CA" ${TARVEL_CMAKE_ARGS:-} >/dev/null
TARGETS=()
for t in ${TARVEL_BUILD_TARGETS:-}; do TARGETS+=(--target "$t"); done
cmake --build "$BUILD" -j"$JOBS" "${TARGETS[@]}"

# Site-bound tests listen on port 443 of the loopback. In a network namespace of our own that
# port is this run's alone, so the lock that orders them only has to cover this run and lives
# in the build folder. Without the rights for it, runs on the machine share /tmp's lock.
CTEST=(ctest --test-dir "$BUILD" -j"$JOBS" --output-on-failure "$@")
if [ "${TARVEL_TEST_NETNS:-1}" != 0 ] && scripts/netns.sh --check; then
  TARVEL_SITE_LOCK="$(cd "$BUILD" && pwd)/site-443.lock"
  export TARVEL_SITE_LOCK
  exec scripts/netns.sh "${CTEST[@]}"
fi
echo "test.sh: no private network namespace here; site-bound tests share the machine's port 443 lock" >&2
exec "${CTEST[@]}"
