#!/usr/bin/env bash
# A short session of the plug-in stand-in against the helper, in a private
# runtime directory, with no camera attached: the device list (no answer
# without a camera), the device info, the camera settings, the capture info
# and the shutdown. Every response is printed as one JSON line.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/deps.sh
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
mkdir -m 700 "$WORK/run" "$WORK/tmp"

echo "building the helper and the plug-in stand-in in $BUILD_DIR ..."
if ! bash scripts/build.sh "$BUILD_DIR" -- tether_zelvan tz_plugin >"$WORK/build.log" 2>&1; then
  cat "$WORK/build.log"
  echo "demo: build failed" >&2
  exit 1
fi

echo "tether_zelvan demo: helper $BUILD_DIR/app/tether_zelvan"
echo "runtime directory $WORK/run (the pipes: tether_zelvan-plugin-input / -output)"
echo "no camera is attached: listDevices gets no answer (the first answer is getDeviceInfo's), the others answer with empty values"
echo

status=0
"$BUILD_DIR/tools/plugin_client/tz_plugin" \
  --helper "$BUILD_DIR/app/tether_zelvan" \
  --runtime-dir "$WORK/run" --tmpdir "$WORK/tmp" \
  --helper-log "$WORK/helper.log" --echo \
  'send listDevices 1' \
  'send getDeviceInfo 2' \
  'wait-response 2' \
  'send getCameraSettings 3' \
  'wait-response 3' \
  'send getCaptureInfo 4' \
  'wait-response 4' \
  'send shutdown 5' \
  'expect-exit 1' || status=$?
echo
if [ -s "$WORK/helper.log" ]; then
  echo "helper output:"
  sed 's/^/  /' "$WORK/helper.log"
fi
echo "demo finished (status $status)"
exit $status
