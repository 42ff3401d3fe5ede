#!/usr/bin/env bash
# The naming style of .clang-tidy (types and enumerators CamelCase, constants kCamelCase, the
# system's own names excepted) over src/: every source file that a build compiles, through
# that build's compile database.
# Usage: scripts/check_names.sh BUILD   (build/test: the Linux files; build/windows: the Windows ones)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/check_names.sh BUILD}
[ -f "$build/compile_commands.json" ] || { echo "check_names: no $build/compile_commands.json (build it first)" >&2; exit 2; }
command -v clang-tidy >/dev/null || { echo "check_names: clang-tidy is not installed (scripts/setup.sh)" >&2; exit 2; }
files=$(python3 -c '
import json, os, sys
root = os.getcwd() + "/src/"
seen = set()
for e in json.load(open(sys.argv[1])):
    f = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if f.startswith(root) and f not in seen:
        seen.add(f)
        print(f)
' "$build/compile_commands.json")
# A cross compiler's build (mingw-w64): clang parses for its target, with the compiler's C++
# library and the target's system headers (clang's own builtin headers, not GCC's).
extra=()
cxx=$(python3 -c '
import json, shlex, sys
e = json.load(open(sys.argv[1]))[0]
print((e.get("arguments") or shlex.split(e["command"]))[0])
' "$build/compile_commands.json")
case "$(basename "$cxx")" in
  *-w64-mingw32-*)
    triple=$(basename "$cxx" | sed -E 's/^(.*-w64-mingw32)-.*/\1/')
    extra+=(--extra-arg-before=--target="$triple")
    while read -r dir; do
      extra+=(--extra-arg=-isystem"$dir")
    done < <("$cxx" -E -x c++ -v /dev/null 2>&1 | sed -n '/#include <...> search starts here/,/End of search list/p' |
      grep '^ ' | grep -E '/include/c\+\+|-mingw32/include$')
    ;;
esac
out=$(echo "$files" | xargs -P "${TARVEL_JOBS:-$(nproc)}" -n 4 clang-tidy -p "$build" --quiet "${extra[@]}" 2>/dev/null | grep -E '(warning|error): ' | sort -u || true)
if [ -n "$out" ]; then
  echo "Names outside the style of .clang-tidy:" >&2
  echo "$out" >&2
  exit 1
fi
echo "check_names: $(echo "$files" | wc -l) files of $build follow the naming style"
