#!/usr/bin/env bash
# Builds the libFuzzer programs (tests/fuzz, clang with ASan + UBSan, build/fuzz) and runs each
# for a while on its corpus.
#   scripts/fuzz.sh [seconds] [target...]    default: 30 seconds, every target
# Targets are the names of tests/fuzz/*.cpp (json, records, url, ...). Each run starts from
# the seeds made from the tree's test data, the kept cases in tests/fuzz/corpus/<target>/ and
# what earlier runs in this build folder found (build/fuzz/corpus/<target>/). A crash or a
# broken property stops that target; the input lands in build/fuzz/findings/<target>/.
# TARVEL_FUZZ_BUILD: build folder; TARVEL_FUZZ_JOBS: targets run at once (default 1);
# TARVEL_JOBS: build jobs (default: cores); TARVEL_FUZZ_ARGS: more libFuzzer options.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=30
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then SECONDS_EACH=$1; shift; fi
BUILD=${TARVEL_FUZZ_BUILD:-build/fuzz}
bash scripts/setup.sh fuzz
if ! command -v clang++-14 >/dev/null; then
  echo "fuzz.sh: clang++-14 is missing" >&2
  exit 1
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTARVEL_SANITIZE=address -DTARVEL_BUILD_FUZZ=ON \
  -DTARVEL_BUILD_TESTS=OFF -DTARVEL_BUILD_BENCH=OFF -DTARVEL_BUILD_DESKTOP=OFF >/dev/null

TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for f in tests/fuzz/*.cpp; do TARGETS+=("$(basename "$f" .cpp)"); done
fi
BUILD_ARGS=()
for t in "${TARGETS[@]}"; do BUILD_ARGS+=(--target "fuzz_$t"); done
cmake --build "$BUILD" -j"${TARVEL_JOBS:-$(nproc)}" "${BUILD_ARGS[@]}"

# Seeds from the tree's reference data (not kept twice in the repository).
python3 tests/fuzz/make_seeds.py "$BUILD/seeds"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local t=$1
  local work="$BUILD/corpus/$t" found="$BUILD/findings/$t" dict=""
  mkdir -p "$work" "$found"
  local dirs=("$work")
  [ -d "tests/fuzz/corpus/$t" ] && dirs+=("tests/fuzz/corpus/$t")
  [ -d "$BUILD/seeds/$t" ] && dirs+=("$BUILD/seeds/$t")
  [ -f "tests/fuzz/$t.dict" ] && dict="-dict=tests/fuzz/$t.dict"
  local opts=()
  [ -f "tests/fuzz/$t.options" ] && read -r -a opts <"tests/fuzz/$t.options"
  # shellcheck disable=SC2086 # TARVEL_FUZZ_ARGS is a list of options
  "$BUILD/tests/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$found/" $dict "${opts[@]}" ${TARVEL_FUZZ_ARGS:-} "${dirs[@]}" \
    >"$BUILD/$t.log" 2>&1
}

PARALLEL=${TARVEL_FUZZ_JOBS:-1}
status=0
declare -A running=()  # pid -> target
report() {
  local t=$1 rc=$2
  local line runs
  line=$(grep -E '^#[0-9]+' "$BUILD/$t.log" | tail -1 || true)
  runs=$(grep -E '^stat::number_of_executed_units' "$BUILD/$t.log" | awk '{print $2}' || true)
  if [ "$rc" -eq 0 ]; then
    echo "fuzz $t: ok, ${runs:-?} runs; $line"
  else
    echo "fuzz $t: FAILED (exit $rc), input kept in $BUILD/findings/$t/; log $BUILD/$t.log"
    grep -E 'ERROR|property failed|SUMMARY' "$BUILD/$t.log" | head -5 | sed 's/^/  /'
    status=1
  fi
}
# The next target starts as soon as any running one ends.
wait_one() {
  local pid rc=0
  wait -n -p pid || rc=$?
  report "${running[$pid]}" "$rc"
  unset "running[$pid]"
}
for t in "${TARGETS[@]}"; do
  run_one "$t" &
  running[$!]=$t
  if [ ${#running[@]} -ge "$PARALLEL" ]; then wait_one; fi
done
while [ ${#running[@]} -gt 0 ]; do wait_one; done
exit $status
