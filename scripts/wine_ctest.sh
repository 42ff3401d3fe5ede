#!/usr/bin/env bash
# Runs the given command (ctest) with a Wine server of its own for WINEPREFIX, started here.
# Wine's sockets are made by its server, so the server must live in the network namespace
# of the tests (scripts/netns.sh): one started outside would connect the programs to the
# machine's loopback, not to the test site's.
set -euo pipefail
wineserver -p
trap 'wineserver -k || true' EXIT
wine cmd /c exit 0  # warm-up: the first program otherwise waits for the prefix's start-up
"$@"
