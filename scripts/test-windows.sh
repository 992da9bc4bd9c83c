#!/usr/bin/env bash
# The Windows test pass: cross-builds the helper, the plug-in stand-in and
# the tests with mingw-w64 into BUILD_DIR (default build-windows), makes a
# Wine prefix inside it (null graphics driver, so that the hidden host
# window and message boxes exist without a display), keeps one wineserver
# running for the pass and runs every test through ctest under Wine.
# Installs mingw-w64 and Wine when they are missing (scripts/build-windows.sh).
#   scripts/test-windows.sh [BUILD_DIR]
# Exits non-zero when the build or any test fails.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:-$ROOT/build-windows}"
JOBS="${JOBS:-2}"

bash "$ROOT/scripts/build-windows.sh" "$BUILD_DIR" -DTZ_BUILD_TESTS=ON -DTZ_BUILD_TOOLS=ON

export WINEPREFIX="$BUILD_DIR/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono / Gecko installer prompts
PATH="/usr/lib/wine:$PATH"
export PATH

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "=== windows: making the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wine64 wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
# The null graphics driver: windows exist, nothing is drawn.
wine64 reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1

cleanup() { wineserver -k >/dev/null 2>&1 || true; }
trap cleanup EXIT
wineserver -p
# The desktop process, started here with its output discarded: otherwise
# the first test that creates a window starts it, and it inherits (and
# holds open for ever) that test's output pipe, which ctest waits on.
wine64 explorer /desktop >/dev/null 2>&1 &

ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300
