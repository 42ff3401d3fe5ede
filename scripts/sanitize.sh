#!/usr/bin/env bash
# Builds the tests with a sanitizer in a build folder of their own and runs unit tests:
#   scripts/sanitize.sh [address]   ASan + UBSan, every unit program (build/sanitize-address)
#   scripts/sanitize.sh thread      TSan, the programs with threads of their own: command
#                                   runtime and commands, cache, single instance, the chunk
#                                   pipeline (support) and the update download (build/sanitize-thread)
# Extra arguments go to ctest. TARVEL_JOBS as for scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-address}
[ $# -gt 0 ] && shift
case "$kind" in
  address)
    export TARVEL_CMAKE_ARGS="-DTARVEL_SANITIZE=address -DTARVEL_BUILD_BENCH=OFF"
    labels='^unit_'
    # Any report ends the program with a failure, with the stack of the fault.
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    ;;
  thread)
    export TARVEL_CMAKE_ARGS="-DTARVEL_SANITIZE=thread -DTARVEL_BUILD_BENCH=OFF"
    export TARVEL_BUILD_TARGETS="unit_commands unit_cache unit_single_instance unit_support unit_update"
    labels='^unit_(commands|cache|single_instance|support|update)$'
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
    ;;
  *)
    echo "usage: scripts/sanitize.sh [address|thread] [ctest arguments]" >&2
    exit 2
    ;;
esac
export TARVEL_TEST_BUILD=${TARVEL_SANITIZE_BUILD:-build/sanitize-$kind}
exec scripts/test.sh -L "$labels" "$@"
