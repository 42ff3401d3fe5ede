#!/usr/bin/env bash
# Builds the libraries' smoke program for Windows (cmake/WindowsDeps.cmake runs
# scripts/cross_deps.sh, a no-op once built) and runs it under Wine.
#   tests/windows_deps/run.sh <build-folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 <build-folder>" >&2; exit 2; }
mkdir -p "$1"
build=$(cd "$1" && pwd)
out=$build/deps/smoke
if [ -f "$root/cmake/mingw-w64.cmake" ]; then
  cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake")
else
  cross=(-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc-posix
         -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix -DCMAKE_RC_COMPILER=x86_64-w64-mingw32-windres)
fi
cmake -S "$here" -B "$out" -G Ninja "${cross[@]}" -DTARVEL_CROSS_PREFIX="$build/deps/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out" >/dev/null
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEPREFIX=${WINEPREFIX:-/tmp/tarvel-wine-deps} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine maps the Unix root to drive Z:.
png="Z:$root/icons/16x16.png"
"$wine" "$out/smoke.exe" "${png//\//\\}"
