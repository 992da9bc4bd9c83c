#!/usr/bin/env bash
# The tethered shoot of scripts/demo.sh with the Windows helper under Wine:
# tether_zelvan.exe started by the Windows plug-in stand-in tz_plugin.exe
# over its named pipes, the camera (the same ZELVAN Q-7, the same steps)
# reached through the portable-device stand-in wpd_stand_in.dll, registered
# with regsvr32 in a Wine prefix of the demo's own, which carries the
# helper's WPD commands over TCP 127.0.0.1 to the camera stand-in running
# natively. Prints the same readable session and checks every downloaded
# file (size and SHA-256) against what the camera sent. Exits 0 when
# everything matches, non-zero otherwise.
#   scripts/demo-windows.sh
# BUILD_DIR (default build-windows) is the cross build; the camera stand-in
# is built natively in NATIVE_BUILD_DIR (default build). Installs mingw-w64
# and Wine when missing (scripts/build-windows.sh). The Wine prefix is
# BUILD_DIR/stand-in-wineprefix, made on the first run (about a minute).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

BUILD_DIR="${BUILD_DIR:-$ROOT/build-windows}"
NATIVE_BUILD_DIR="${NATIVE_BUILD_DIR:-$ROOT/build}"
mkdir -p "$BUILD_DIR"
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"  # Wine wants absolute paths
WORK="$(mktemp -d)"
DEMO_PATHS=windows
# shellcheck source=scripts/demo-common.sh
source "$ROOT/scripts/demo-common.sh"

# shellcheck source=scripts/wine-stand-in.sh
source "$ROOT/scripts/wine-stand-in.sh"
cleanup() {
  demo_stop_camera
  wine_stand_in_down
  if [ "${KEEP_DEMO_FILES:-0}" != 1 ]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT
mkdir -m 700 "$WORK/run" "$WORK/tmp" "$WORK/local" "$WORK/camera-copies"

# --- The build --------------------------------------------------------------------
# The cross build keeps whether it builds the tests (the Windows test pass
# shares the directory); the demo needs the tools.
echo "cross-building the helper, the plug-in stand-in and the portable-device stand-in in $BUILD_DIR ..."
tests_flag=OFF
if grep -q '^TZ_BUILD_TESTS:BOOL=ON' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null; then tests_flag=ON; fi
if ! bash scripts/build-windows.sh "$BUILD_DIR" -DTZ_BUILD_TESTS="$tests_flag" -DTZ_BUILD_TOOLS=ON \
  -- tether_zelvan tz_plugin wpd_stand_in >"$WORK/build.log" 2>&1; then
  cat "$WORK/build.log"
  echo "demo: Windows build failed" >&2
  exit 1
fi
echo "building the camera stand-in in $NATIVE_BUILD_DIR ..."
bash scripts/deps.sh >>"$WORK/build.log" 2>&1
if ! bash scripts/build.sh "$NATIVE_BUILD_DIR" -- tz_camera_sim >>"$WORK/build.log" 2>&1; then
  cat "$WORK/build.log"
  echo "demo: build of the camera stand-in failed" >&2
  exit 1
fi
HELPER="$BUILD_DIR/app/tether_zelvan.exe"
PLUGIN="$BUILD_DIR/tools/plugin_client/tz_plugin.exe"
DLL="$BUILD_DIR/tools/wpd_stand_in/wpd_stand_in.dll"
SIM="$NATIVE_BUILD_DIR/tools/camera_sim/tz_camera_sim"
CAM_ID="usb-zelvan-q7-demo"
export XDG_RUNTIME_DIR="$WORK/run"

# --- The Wine prefix ----------------------------------------------------------------
wine_stand_in_up "$BUILD_DIR/stand-in-wineprefix" "$DLL" "$WORK/wine-setup.log"

# --- The camera -----------------------------------------------------------------------
# Native, on TCP 127.0.0.1 (Wine has no Unix-domain sockets); the devices
# file tells the portable-device stand-in where it is.
demo_start_camera --tcp-port 0
PORT=$(camera_tcp_port "$WORK/camera.events")
if [ -z "$PORT" ]; then
  cat "$WORK/camera.events" "$WORK/camera.log"
  echo "demo: the camera stand-in reported no TCP port" >&2
  exit 1
fi
echo "device $CAM_ID 127.0.0.1:$PORT" >"$WORK/devices.txt"
export TZ_WPD_STAND_IN_DEVICES
TZ_WPD_STAND_IN_DEVICES="$(wine_path "$WORK/devices.txt")"

echo
echo "tether_zelvan demo on Windows (Wine $(wine64 --version 2>/dev/null | sed 's/^wine-//'))"
echo "  helper          $(wine_path "$HELPER")"
echo "  plug-in link    \\\\.\\pipe\\tether_zelvan-plugin-input / -output"
echo "  camera path     Windows Portable Devices: wpd_stand_in.dll -> TCP 127.0.0.1:$PORT"
echo "  pictures go to  $(wine_path "$WORK/tmp")  (the helper's %TEMP%)"
echo "  camera          ZELVAN Q-7, firmware 1.10, extended file transfer, JPEG 3 MiB, RAW 6 MiB"
echo

# --- The session --------------------------------------------------------------
echo "session (-> request, <- response, ** event):"
demo_start_camera_change
set +e
wine64 "$PLUGIN" --helper "$(wine_path "$HELPER")" --runtime-dir '\\.\pipe' \
  --tmpdir "$(wine_path "$WORK/tmp")" --local-app-data "$(wine_path "$WORK/local")" \
  --helper-log "$(wine_path "$WORK/helper.log")" \
  --timeout 30000 --echo "${DEMO_STEPS[@]}" 2>"$WORK/plugin.err" </dev/null | demo_format_session
statuses=("${PIPESTATUS[@]}")
set -e
status=0
demo_session_status "${statuses[0]}" "${statuses[1]}" "$WORK/plugin.err" "$WORK/helper.log" || status=1
if [ -s "$WORK/local/tether_zelvan/tether_zelvan.log" ]; then
  echo
  echo "helper's diagnostic log (%LOCALAPPDATA%\\tether_zelvan\\tether_zelvan.log):"
  sed -e 's/\r$//' -e 's/^/  /' "$WORK/local/tether_zelvan/tether_zelvan.log"
fi

# --- The check ------------------------------------------------------------------
demo_check_files || status=1
demo_verdict "$status"
KEEP_DEMO_FILES=1
exit "$status"
