#!/bin/sh
# Runs a command in network and mount namespaces of its own, with the loopback up and a private
# /tmp/.X11-unix: its port 443, its "localhost" and the X servers it starts belong to nobody else
# on the machine. (Abstract sockets belong to the network namespace, but the socket files of X
# servers are shared by all: a server unlinks its display's file as it starts and ends, and a
# client whose abstract socket is missing falls back to the file, that is to another server.)
# Needs root.
#   scripts/netns.sh --check                      exit 0 when that is possible here
#   scripts/netns.sh [--shared-x11] cmd [args...] run cmd there; --shared-x11 keeps the machine's
#                                                 /tmp/.X11-unix (a local screen is reached there)
set -eu
SETUP='ip link set lo up'
X11='mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777,size=1m tarvel-x11 /tmp/.X11-unix'
if [ "${1:-}" = --check ]; then
  [ "$(id -u)" -eq 0 ] || exit 1
  command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 || exit 1
  exec unshare --net --mount -- sh -c "$SETUP && $X11" 2>/dev/null
fi
if [ "${1:-}" = --shared-x11 ]; then
  shift
else
  SETUP="$SETUP && $X11"
fi
exec unshare --net --mount -- sh -c "$SETUP"' && exec "$@"' netns "$@"
