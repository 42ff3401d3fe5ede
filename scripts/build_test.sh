#!/usr/bin/env bash
# Installs what is needed and builds the test configuration (SITE=https://localhost and a
# test root for the local HTTPS site) in $TARVEL_TEST_BUILD (default build/test).
# Usage: scripts/build_test.sh [targets...]   (default: everything)
# TARVEL_JOBS: parallel jobs (default: cores); TARVEL_CMAKE_ARGS: more configure options.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${TARVEL_TEST_BUILD:-build/test}
mkdir -p "$BUILD"
# A test-only root for the local HTTPS site; made once per build folder.
tests/site/make_ca.sh "$BUILD/testca" >/dev/null
CA="$(cd "$BUILD/testca" && pwd)/ca.pem"
# shellcheck disable=SC2086 # TARVEL_CMAKE_ARGS is a list of options
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEL_SITE=https://localhost -DTARVEL_TEST_CA="$CA" ${TARVEL_CMAKE_ARGS:-} >/dev/null
TARGETS=()
for t in "$@"; do TARGETS+=(--target "$t"); done
cmake --build "$BUILD" -j"${TARVEL_JOBS:-$(nproc)}" "${TARGETS[@]}"
