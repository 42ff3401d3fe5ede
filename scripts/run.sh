#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds the release program and starts it.
# Without a display it starts one under Xvfb. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEL_BUILD_TESTS=OFF -DTARVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target tarvel
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" build/release/tarvel "$@"
fi
exec build/release/tarvel "$@"
