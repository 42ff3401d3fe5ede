#!/usr/bin/env bash
# Checks that the OS stays in its folders and that includes run downward only:
#   - POSIX (and Linux) system headers only in the OS halves: src/platform/os/posix/ and
#     os/windows/ (whose C runtime has a few of the same names, fcntl.h for its stream modes),
#     the framework's halves src/platform/posix/ and windows/, and the backends gtk/ and
#     webview2/;
#   - Windows headers only in src/platform/os/windows/, src/platform/windows/ and webview2/;
#   - `_WIN32` only in the OS layer (src/platform/os/), the framework's halves and the backends:
#     elsewhere the OS layer answers (platform::host_system and friends);
#   - the layers, lowest first: src/platform/os/ (tarvel_os: includes only itself and
#     support/result.h, support/build_config.h), src/support/, src/platform/ (the framework),
#     src/cache/ and src/update/, src/lib/, the backends: a file includes nothing of a layer
#     above its own.
# Usage: scripts/check_os_headers.sh   (checks src/)
set -euo pipefail
cd "$(dirname "$0")/.."

failed=0
report() {
  echo "$1" >&2
  echo "$2" >&2
  failed=1
}
sources() { git ls-files -- 'src/*.c' 'src/*.cc' 'src/*.cpp' 'src/*.h' 'src/*.hpp'; }

posix='unistd|fcntl|dirent|spawn|pwd|grp|poll|pthread|sched|semaphore|termios|dlfcn|netdb|utime|syslog|(sys|netinet|arpa|linux)/[A-Za-z0-9_/]+'
found=$(sources | xargs grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($posix)\.h[>\"]" |
  grep -vE '^src/platform/(os/posix|os/windows|posix|windows|gtk|webview2)/' || true)
[ -z "$found" ] || report "POSIX headers outside the OS halves and the backends:" "$found"

windows='windows|winbase|winuser|winnt|winerror|winsock2|ws2tcpip|objbase|ole2|oleauto|shlobj|shobjidl|shellapi|shlwapi|knownfolders|propkey|propvarutil|bcrypt|wincrypt|dpapi|commctrl|combaseapi|wrl/[A-Za-z0-9_/]+|WebView2[A-Za-z0-9_]*|io|direct|process'
found=$(sources | xargs grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($windows)\.h[>\"]" |
  grep -vE '^src/platform/(os/windows|windows|webview2)/' || true)
[ -z "$found" ] || report "Windows headers outside src/platform/os/windows/, windows/ and webview2/:" "$found"

found=$(sources | xargs grep -nE '\b_WIN32\b' | grep -vE '^src/platform/(os|posix|windows|gtk|webview2)/' || true)
[ -z "$found" ] || report "_WIN32 outside the OS layer, the framework's halves and the backends:" "$found"

found=$(sources | python3 -c '
import re, sys
def layer(path):
    p = path[len("src/"):] if path.startswith("src/") else path
    if p.startswith("platform/os/"): return 0
    if p.startswith("support/"): return 1
    if p.startswith(("platform/gtk/", "platform/webview2/")): return 5
    if p.startswith("platform/"): return 2
    if p.startswith(("cache/", "update/")): return 3
    if p.startswith("lib/"): return 4
    return 6
names = ["the OS layer", "support", "the framework", "cache/update", "lib", "a backend", "the program"]
for path in sys.stdin.read().split():
    here = layer(path)
    for n, line in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
        m = re.match(r"\s*#\s*include\s*\"([^\"]+)\"", line)
        if not m or "/" not in m.group(1) or m.group(1).startswith("tarvel/"): continue
        inc = m.group(1)
        if here == 0 and inc.startswith("support/") and inc in ("support/result.h", "support/build_config.h"): continue
        there = layer("src/" + inc)
        if there > here or (here == 0 and there != 0):
            print(f"{path}:{n}: {names[here]} includes {inc} ({names[there]})")
')
[ -z "$found" ] || report "Includes that run upward:" "$found"

[ "$failed" = 0 ] || exit 1
echo "check_os_headers: the OS stays in its folders and includes run downward"
