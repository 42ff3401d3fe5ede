#!/usr/bin/env bash
# Instructions per byte of each JSON reader in bench_json_reader (one parse of the 10 MB
# document, result and its destruction included), counted by callgrind: the figure that
# stays put on a busy machine.  Usage: bench/json_reader_callgrind.sh [build folder] [names...]
set -euo pipefail
BUILD=${1:-build/test}
shift || true
NAMES=("$@")
[ ${#NAMES[@]} -gt 0 ] || NAMES=(value dom typed ondemand)
BIN="$BUILD/bench/bench_json_reader"
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
for n in "${NAMES[@]}"; do
  log=$(valgrind --tool=callgrind --callgrind-out-file="$OUT/$n.out" --toggle-collect="run_$n*" "$BIN" --once "$n" 2>&1)
  bytes=$(sed -n 's/^\([0-9]*\) bytes.*/\1/p' <<<"$log")
  ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' <<<"$log")
  awk -v n="$n" -v ir="$ir" -v b="$bytes" 'BEGIN { printf "%-10s %12d instructions  %6.2f a byte\n", n, ir, ir / b }'
done
