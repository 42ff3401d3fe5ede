#!/bin/sh
# Runs a command in network and mount namespaces of its own, with the loopback up and a private
# /tmp/.X11-unix: its port 443, its "localhost" and the X servers it starts belong to nobody else
# on the machine. Abstract sockets (the X servers', D-Bus's) belong to the network namespace, but
# the socket files in /tmp/.X11-unix are shared by every namespace of the machine: an X server
# unlinks the file of its display number as it starts and as it ends, and a client whose abstract
# socket is missing falls back to the file, that is to another run's server. Needs root.
#   scripts/netns.sh --check        exit 0 when that is possible here
#   scripts/netns.sh cmd [args...]  run cmd there
set -eu
SETUP='ip link set lo up && mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777,size=1m tarvel-x11 /tmp/.X11-unix'
if [ "${1:-}" = --check ]; then
  [ "$(id -u)" -eq 0 ] || exit 1
  command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 || exit 1
  exec unshare --net --mount -- sh -c "$SETUP" 2>/dev/null
fi
exec unshare --net --mount -- sh -c "$SETUP"' && exec "$@"' netns "$@"
