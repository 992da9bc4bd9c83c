#!/usr/bin/env bash
# The Windows test pass: cross-builds the helper, the plug-in stand-in and
# the tests with mingw-w64 into BUILD_DIR (default build-windows), makes a
# Wine prefix inside it (null graphics driver, so that the hidden host
# window and message boxes exist without a display), registers the
# portable-device stand-in in it, keeps one wineserver running for the pass
# and runs every test through ctest under Wine: among them the camera
# scenarios, Linux programs built in TZ_LINUX_BUILD_DIR (default build)
# that drive the exe under Wine.
# Installs mingw-w64 and Wine when they are missing (scripts/build-windows.sh).
#   scripts/test-windows.sh [BUILD_DIR]
#   TZ_CTEST_ARGS="--repeat until-fail:3" scripts/test-windows.sh   extra ctest arguments
# Exits non-zero when the build or any test fails.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:-$ROOT/build-windows}"
# Wine wants an absolute prefix path.
mkdir -p "$BUILD_DIR"
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
JOBS="${JOBS:-2}"

# The camera scenarios run as Linux drivers of the exe under Wine (see
# tests/e2e_wine.cmake): built in the Linux build directory (the plain
# pass's, where they cost a few more files), run by the Windows build's ctest.
LINUX_BUILD_DIR="${TZ_LINUX_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/deps.sh"
bash "$ROOT/scripts/build.sh" "$LINUX_BUILD_DIR" -DTZ_BUILD_WINE_DRIVERS=ON -- \
  e2e_camera_test_wine e2e_session_test_wine e2e_edges_test_wine e2e_faults_test_wine e2e_probe_test_wine \
  e2e_wpd_test_wine tz_camera_sim

# Line tables only (-g1): a backtrace still names function, file and line,
# and the test programs, statically linked, compile in about half the time
# of full debug information (the package strips it in any case).
bash "$ROOT/scripts/build-windows.sh" "$BUILD_DIR" -DTZ_BUILD_TESTS=ON -DTZ_BUILD_TOOLS=ON \
  -DTZ_WINE_DRIVER_DIR="$LINUX_BUILD_DIR" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

export WINEPREFIX="$BUILD_DIR/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono / Gecko installer prompts
PATH="/usr/lib/wine:$PATH"
export PATH

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "=== windows: making the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wine64 wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
# The null graphics driver: windows exist, nothing is drawn.
wine64 reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1

cleanup() { wineserver -k >/dev/null 2>&1 || true; }
trap cleanup EXIT
# One server for the whole pass: the one the steps above started lingers
# for a few seconds; wait for it to go, then start a persistent one.
wineserver -w || true
wineserver -p
# The portable-device stand-in answers for Windows Portable Devices in this
# prefix: it lists the cameras of the devices file that the camera scenarios
# name (TZ_WPD_STAND_IN_DEVICES), and none for every other test.
STAND_IN_DLL="$BUILD_DIR/tools/wpd_stand_in/wpd_stand_in.dll"
wine64 regsvr32 /s "Z:${STAND_IN_DLL//\//\\}" >/dev/null 2>&1
# Wine's service processes and its desktop process start with the first
# program (and window) of a session; starting them here, before the tests,
# keeps that start-up out of the first test's time. (ctest runs each test
# through cmake/wine-run.sh, so such processes never hold its pipes.)
wine64 "$BUILD_DIR/tests/platform_windows_test.exe" \
  --gtest_filter=WindowsHostWindowTest.EnvHandsOutTheHostWindow >/dev/null 2>&1 || true

# shellcheck disable=SC2086  # TZ_CTEST_ARGS (extra ctest arguments) is split
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300 ${TZ_CTEST_ARGS:-}
BUILD_DIR="$BUILD_DIR" bash "$ROOT/scripts/demo-windows.sh"  # the demo's shoot with the exe under Wine

# The package (scripts/package-windows.sh) made from this pass's programs,
# unpacked into a fresh directory: its checksums hold, each program carries
# the package's version in its version resource, and the programs run from
# there: the helper, started by the plug-in stand-in, answers and ends with
# exit status 1 after shutdown; the probe prints its help. The directory is
# kept when a check fails.
echo "=== windows: the package"
PKG="$(mktemp -d)"
package_check() {
  DIST_DIR="$PKG/dist" bash "$ROOT/scripts/package-windows.sh" --no-build "$BUILD_DIR" >"$PKG/package.log" 2>&1 ||
    { cat "$PKG/package.log"; return 1; }
  local zip version exe name
  bash "$ROOT/scripts/deps.sh" unzip
  zip="$(ls "$PKG"/dist/tether_zelvan-*-win64.zip)"
  version="${zip##*/tether_zelvan-}"
  version="${version%-win64.zip}"
  mkdir "$PKG/unpacked"
  unzip -q "$zip" -d "$PKG/unpacked"
  (cd "$PKG/unpacked" && sha256sum --check --strict --quiet SHA256SUMS) || return 1
  for exe in "$PKG"/unpacked/*.exe; do
    name="${exe##*/}"
    x86_64-w64-mingw32-windres -i "$exe" -O rc >"$PKG/$name.rc"
    grep -q "VALUE \"FileVersion\", \"$version\"" "$PKG/$name.rc" &&
      grep -q "VALUE \"OriginalFilename\", \"$name\"" "$PKG/$name.rc" ||
      { echo "package: $name lacks the version resource of $version:"; cat "$PKG/$name.rc"; return 1; }
  done
  mkdir "$PKG/tmp" "$PKG/local"
  wine64 "$BUILD_DIR/tools/plugin_client/tz_plugin.exe" --runtime-dir '\\.\pipe' \
    --helper "Z:${PKG//\//\\}\\unpacked\\tether_zelvan.exe" \
    --tmpdir "Z:${PKG//\//\\}\\tmp" --local-app-data "Z:${PKG//\//\\}\\local" --timeout 30000 \
    'send getCameraSettings 1' 'wait-response 1' 'send shutdown 2' 'expect-exit 1' >"$PKG/helper.out" 2>&1 ||
    { echo "package: tether_zelvan.exe did not serve the plug-in stand-in:"; cat "$PKG/helper.out"; return 1; }
  if [ -f "$PKG/unpacked/tz_probe.exe" ]; then
    wine64 "$PKG/unpacked/tz_probe.exe" --help >"$PKG/probe.out" 2>&1 ||
      { echo "package: tz_probe.exe --help failed:"; cat "$PKG/probe.out"; return 1; }
  fi
}
if ! package_check; then
  echo "package: FAILED (kept in $PKG)" >&2
  exit 1
fi
echo "package: $(ls "$PKG/unpacked" | tr '\n' ' ')verified and run under Wine"
rm -rf "$PKG"
