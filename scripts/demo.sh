#!/usr/bin/env bash
# A demonstration on the local test site: builds the test program, starts the test site on
# https://localhost with a demo page and the program on it. The program's folders are fresh
# ones under <build>/demo, never the user's own. Without a screen it runs under Xvfb, installs
# the sample module by itself and leaves screenshots in <build>/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TARVEL_TEST_BUILD:-build/test}
scripts/build_test.sh tarvel
ARGS=(python3 tests/site/demo.py --bin "$(cd "$BUILD" && pwd)/tarvel" --out "$BUILD/demo")
# Port 443 and "localhost" of a network namespace of our own belong to this demo alone. A
# screen reached over TCP (ssh -X) is not there, so that case stays on the machine's network.
case "${DISPLAY:-}" in
  ?*:*) remote_display=1 ;;
  *) remote_display=0 ;;
esac
if [ "$remote_display" = 0 ] && scripts/netns.sh --check; then
  TARVEL_SITE_LOCK="$(cd "$BUILD" && pwd)/demo-443.lock"
  export TARVEL_SITE_LOCK TARVEL_DEMO_NETNS=1
  # A local screen is reached through its socket file in the machine's /tmp/.X11-unix.
  [ -n "${DISPLAY:-}" ] && exec scripts/netns.sh --shared-x11 "${ARGS[@]}"
  exec scripts/netns.sh "${ARGS[@]}"
fi
echo "demo.sh: no private network namespace here; the site takes the machine's port 443 (as root)" >&2
exec "${ARGS[@]}"
