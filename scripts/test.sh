#!/usr/bin/env bash
# Builds the test configuration and runs every test (unit, integration, end-to-end).
# Usage: scripts/test.sh [extra ctest arguments, e.g. -L unit or -R Json]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${TARVEL_TEST_BUILD:-build/test}
mkdir -p "$BUILD"
# A test-only root for the local HTTPS site; made once per build folder.
if [ -x tests/site/make_ca.sh ]; then
  tests/site/make_ca.sh "$BUILD/testca" >/dev/null
fi
CA=""
[ -f "$BUILD/testca/ca.pem" ] && CA="$(cd "$BUILD/testca" && pwd)/ca.pem"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEL_SITE=https://localhost -DTARVEL_TEST_CA="$CA" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
ctest --test-dir "$BUILD" -j"$(nproc)" --output-on-failure "$@"
