#!/usr/bin/env bash
# Sets up, builds both programs (Linux and the Windows cross-build) and runs every test:
# the Linux tests natively, the Windows tests under wine. Extra arguments go to ctest (e.g. -L core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --all

cmake --preset linux >/dev/null
cmake --build --preset linux
cmake --preset windows >/dev/null
cmake --build --preset windows

status=0
echo "== Linux tests"
ctest --preset linux "$@" || status=1

echo "== Windows tests (wine)"
export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY
if [ ! -f "$WINEPREFIX/.pelorin-ready" ]; then
  wineboot -i >/dev/null 2>&1
  # No display here: wine's null graphics driver.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  touch "$WINEPREFIX/.pelorin-ready"
fi
ctest --preset windows "$@" || status=1
wineserver -k >/dev/null 2>&1 || true

if [ "$status" -ne 0 ]; then echo "test.sh: some tests failed" >&2; fi
exit "$status"
