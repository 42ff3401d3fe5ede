#!/usr/bin/env bash
# Fails when a source file outside the OS halves includes a POSIX (or Linux) system header.
# The OS is reached through src/platform/'s portable headers; only src/platform/posix/ (the
# POSIX half), src/platform/linux/ (the GTK backend) and src/platform/windows/ (whose C runtime
# has a few of the same names, fcntl.h for its stream modes) may include these.
# Usage: scripts/check_os_headers.sh [folder ...]   (default: src)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$#" -gt 0 ] || set -- src

headers='unistd|fcntl|dirent|spawn|pwd|grp|poll|pthread|sched|semaphore|termios|dlfcn|netdb|utime|syslog|(sys|netinet|arpa|linux)/[A-Za-z0-9_/]+'
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($headers)\.h[>\"]"

found=$(grep -rnE --include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' --include='*.hpp' \
  "$pattern" "$@" | grep -vE '^src/platform/(posix|linux|windows)/' || true)
if [ -n "$found" ]; then
  echo "POSIX headers outside src/platform/posix/, linux/ and windows/:" >&2
  echo "$found" >&2
  exit 1
fi
echo "check_os_headers: no POSIX header outside the OS halves"
