#!/bin/sh
# Runs a command in a network namespace of its own with the loopback up: its port 443 and its
# "localhost" belong to nobody else on the machine. Needs root.
#   scripts/netns.sh --check        exit 0 when that is possible here
#   scripts/netns.sh cmd [args...]  run cmd there
set -eu
if [ "${1:-}" = --check ]; then
  [ "$(id -u)" -eq 0 ] || exit 1
  command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 || exit 1
  exec unshare --net -- ip link set lo up 2>/dev/null
fi
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' netns "$@"
