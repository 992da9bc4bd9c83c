#!/usr/bin/env bash
# A tethered shoot, end to end: the camera stand-in (a ZELVAN Q-7, firmware
# 1.10, which uses the extended file transfer) on the device bus of a private
# runtime directory, the helper started by the plug-in stand-in, and the
# plug-in's side of a session: list, connect, settings, three single shots,
# one RAW+JPEG shot, shutdown. Events are shown as readable lines; at the end
# every downloaded file is checked (size and SHA-256) against what the camera
# sent. Exits 0 when everything matches, non-zero otherwise.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/deps.sh
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
WORK="$(mktemp -d)"
DEMO_PATHS=linux
# shellcheck source=scripts/demo-common.sh
source "$ROOT/scripts/demo-common.sh"
cleanup() {
  demo_stop_camera
  if [ "${KEEP_DEMO_FILES:-0}" != 1 ]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT
mkdir -m 700 "$WORK/run" "$WORK/tmp" "$WORK/camera-copies"

echo "building the helper, the plug-in stand-in and the camera stand-in in $BUILD_DIR ..."
if ! bash scripts/build.sh "$BUILD_DIR" -- tether_zelvan tz_plugin tz_camera_sim >"$WORK/build.log" 2>&1; then
  cat "$WORK/build.log"
  echo "demo: build failed" >&2
  exit 1
fi
HELPER="$BUILD_DIR/app/tether_zelvan"
PLUGIN="$BUILD_DIR/tools/plugin_client/tz_plugin"
SIM="$BUILD_DIR/tools/camera_sim/tz_camera_sim"
CAM_ID="usb-zelvan-q7-demo"
export XDG_RUNTIME_DIR="$WORK/run"

# --- The camera -------------------------------------------------------------
demo_start_camera

echo
echo "tether_zelvan demo"
echo "  helper          $HELPER"
echo "  runtime dir     $WORK/run  (pipes tether_zelvan-plugin-input/-output, device bus ptp-devices/)"
echo "  pictures go to  $WORK/tmp"
echo "  camera          ZELVAN Q-7, firmware 1.10, extended file transfer, JPEG 3 MiB, RAW 6 MiB"
echo

# --- The session --------------------------------------------------------------
echo "session (-> request, <- response, ** event):"
demo_start_camera_change
set +e
"$PLUGIN" --helper "$HELPER" --runtime-dir "$WORK/run" --tmpdir "$WORK/tmp" \
  --helper-log "$WORK/helper.log" --timeout 30000 --echo "${DEMO_STEPS[@]}" 2>"$WORK/plugin.err" | demo_format_session
statuses=("${PIPESTATUS[@]}")
set -e
status=0
demo_session_status "${statuses[0]}" "${statuses[1]}" "$WORK/plugin.err" "$WORK/helper.log" || status=1

# --- The check ------------------------------------------------------------------
demo_check_files || status=1
demo_verdict "$status"
KEEP_DEMO_FILES=1
exit "$status"
