#!/usr/bin/env bash
# Builds the test configuration and runs every test (unit, integration, end-to-end).
# Usage: scripts/test.sh [extra ctest arguments, e.g. -L unit or -R Json]
# TARVEL_TEST_BUILD: build folder (default build/test); TARVEL_JOBS: parallel jobs (default: cores);
# TARVEL_TEST_NETNS=0: run on the machine's network and its shared port-443 lock;
# TARVEL_CMAKE_ARGS, TARVEL_BUILD_TARGETS: more configure options, build only these targets.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TARVEL_TEST_BUILD:-build/test}
JOBS=${TARVEL_JOBS:-$(nproc)}
# shellcheck disable=SC2086 # a list of targets
scripts/build_test.sh ${TARVEL_BUILD_TARGETS:-}

# Site-bound tests listen on port 443 of the loopback. In a network namespace of our own that
# port is this run's alone, so the lock that orders them only has to cover this run and lives
# in the build folder; the X servers of the desktop tests get a /tmp/.X11-unix of the run's own
# too. Without the rights for it, runs on the machine share /tmp's lock and socket folder.
CTEST=(ctest --test-dir "$BUILD" -j"$JOBS" --output-on-failure "$@")
if [ "${TARVEL_TEST_NETNS:-1}" != 0 ] && scripts/netns.sh --check; then
  TARVEL_SITE_LOCK="$(cd "$BUILD" && pwd)/site-443.lock"
  export TARVEL_SITE_LOCK
  exec scripts/netns.sh "${CTEST[@]}"
fi
echo "test.sh: no private namespaces here; site-bound tests share the machine's port 443 lock and X socket folder" >&2
exec "${CTEST[@]}"
