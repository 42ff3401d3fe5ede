#!/usr/bin/env bash
# Runs a Windows program under Wine in the prefix of this test run (WINEPREFIX, made by
# scripts/test_windows.sh), for CTest and GoogleTest's discovery. Line ends come out as \n.
set -o pipefail
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine_run.sh: WINEPREFIX is not set (scripts/test_windows.sh sets it)" >&2
  exit 2
fi
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine "$@" | tr -d '\r'
