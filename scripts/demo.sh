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
CAM_PID=""
cleanup() {
  if [ -n "$CAM_PID" ] && kill -0 "$CAM_PID" 2>/dev/null; then
    kill -TERM "$CAM_PID" 2>/dev/null || true
    wait "$CAM_PID" 2>/dev/null || true
  fi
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

ctl() { "$SIM" --id "$CAM_ID" ctl "$1"; }

# --- The camera -------------------------------------------------------------
"$SIM" --model q7 --firmware 1.10 --id "$CAM_ID" --width 1600 --height 1200 \
  --size 3M --raw-size 6M --block-size 512K --iso 200 --shutter 1/125 --aperture 56 \
  --save-dir "$WORK/camera-copies" >"$WORK/camera.events" 2>"$WORK/camera.log" &
CAM_PID=$!
for _ in $(seq 1 200); do
  [ -S "$WORK/run/ptp-devices/.control-$CAM_ID" ] && break
  kill -0 "$CAM_PID" 2>/dev/null || break
  sleep 0.05
done
if [ ! -S "$WORK/run/ptp-devices/.control-$CAM_ID" ]; then
  cat "$WORK/camera.log"
  echo "demo: the camera stand-in did not start" >&2
  exit 1
fi

echo
echo "tether_zelvan demo"
echo "  helper          $HELPER"
echo "  runtime dir     $WORK/run  (pipes tether_zelvan-plugin-input/-output, device bus ptp-devices/)"
echo "  pictures go to  $WORK/tmp"
echo "  camera          ZELVAN Q-7, firmware 1.10, extended file transfer, JPEG 3 MiB, RAW 6 MiB"
echo

# --- The session --------------------------------------------------------------
# The plug-in stand-in runs these steps in order; the formatter below reads
# its output and, once the third picture is in, switches the camera to
# RAW+JPEG at ISO 800, 1/250 s. The session waits two settings periods so
# that the helper has polled the changed camera before the fourth release.
STEPS=(
  'send listDevices 1' 'wait-response 1'
  'send getDeviceInfo 2' 'wait-response 2'
  'send connectDevice 3' 'wait-response 3'
  'wait-event cameraSettingsChanged'
  'send getCameraSettings 4' 'wait-response 4'
  'send doCapture 5' 'wait-event fileDownloadComplete'
  'send doCapture 6' 'wait-event fileDownloadComplete'
  'send doCapture 7' 'wait-event fileDownloadComplete'
  'wait-event cameraSettingsChanged' 'wait-event cameraSettingsChanged'
  'send doCapture 8' 'wait-event fileDownloadComplete' 'wait-event fileDownloadComplete'
  'send getCaptureInfo 9' 'wait-response 9'
  'send shutdown 10' 'expect-exit 1 30000'
)
EXPECTED_FILES=5

# Text of "key":"value" or "key":number in one JSON line.
jstr() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$2"; }
jnum() { sed -n "s/.*\"$1\":\(-\{0,1\}[0-9.]*\).*/\1/p" <<<"$2"; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }

format_session() {
  local files=0 bytes=0 line type id name path
  declare -A request_names=()
  while IFS= read -r line; do
    case "$line" in
      "> send "*)
        read -r _ _ name id <<<"$line"
        request_names[$id]=$name
        printf '  -> %-18s (request %s)\n' "$name" "$id"
        continue ;;
      "> "*) continue ;;
      "# "*) echo "  ${line#\# }"; continue ;;
    esac
    echo "$line" >>"$WORK/session.jsonl"
    type=$(jstr type "$line")
    id=$(jnum id "$line")
    case "$type" in
      ok)
        name=${request_names[$id]:-?}
        case "$name" in
          listDevices) printf '  <- %-18s one camera: "%s", serial number %s\n' "$name" "$(jstr name "$line")" "$(jnum serialNumber "$line")" ;;
          getDeviceInfo|connectDevice) printf '  <- %-18s camera "%s"\n' "$name" "$(jstr camera_name "$line")" ;;
          getCameraSettings) printf '  <- %-18s ISO %s  shutter %s  f/%s  WB %s\n' "$name" "$(jnum isoSpeed "$line")" "$(jstr shutter "$line")" "$(jnum aperture "$line")" "$(jstr whiteBalance "$line")" ;;
          getCaptureInfo) printf '  <- %-18s last picture #%s, %s bytes, %s\n' "$name" "$(jnum capture_id "$line")" "$(jnum size "$line")" "$(jstr szFileName "$line")" ;;
          *) printf '  <- %-18s %s\n' "$name" "$line" ;;
        esac ;;
      shutdownComplete) printf '  <- %s\n' "shutdownComplete" ;;
      cameraSettingsChanged)
        printf '  ** %-22s ISO %s  shutter %s  f/%s  WB %s\n' "$type" "$(jnum isoSpeed "$line")" "$(jstr shutter "$line")" "$(jnum aperture "$line")" "$(jstr whiteBalance "$line")" ;;
      objectWasAdded)
        path=$(jstr file_name "$line")
        printf '  ** %-22s #%s  %s%s\n' "$type" "$(jnum capture_id "$line")" "$(basename "$path")" \
          "$([ "$(jnum has_sidecar "$line")" = 1 ] && echo '  (RAW+JPEG pair)')" ;;
      fileDownloadComplete)
        path=$(jstr file_path "$line")
        files=$((files + 1))
        bytes=$((bytes + $(stat -c %s "$path" 2>/dev/null || echo 0)))
        printf '  ** %-22s #%s  %s\n' "$type" "$(jnum capture_id "$line")" "$path"
        printf '     [%-20s] %d of %d files, %s received\n' \
          "$(printf '%*s' $((files * 20 / EXPECTED_FILES)) '' | tr ' ' '#')" "$files" "$EXPECTED_FILES" "$(mib "$bytes")"
        echo "$path" >>"$WORK/downloaded.txt"
        if [ "$files" -eq 3 ]; then
          echo "  .. on the camera: switch to RAW+JPEG, ISO 800, 1/250 s (control channel)"
          ctl '{"cmd":"set","raw_jpeg":true,"iso":800,"shutter":"1/250"}' >/dev/null
        fi ;;
      deviceAdded|deviceRemoved) printf '  ** %-22s %s\n' "$type" "$(jstr device_id "$line")" ;;
      *) printf '  ** %s\n' "$line" ;;
    esac
  done
}

echo "session (-> request, <- response, ** event):"
: >"$WORK/downloaded.txt"
set +e
"$PLUGIN" --helper "$HELPER" --runtime-dir "$WORK/run" --tmpdir "$WORK/tmp" \
  --helper-log "$WORK/helper.log" --timeout 30000 --echo "${STEPS[@]}" 2>"$WORK/plugin.err" | format_session
statuses=("${PIPESTATUS[@]}")
set -e
status=0
if [ "${statuses[0]}" -ne 0 ]; then
  echo
  echo "demo: the plug-in session failed (tz_plugin status ${statuses[0]}):" >&2
  sed 's/^/  /' "$WORK/plugin.err" >&2
  status=1
fi
if [ "${statuses[1]}" -ne 0 ]; then
  echo "demo: showing the session failed (status ${statuses[1]})" >&2
  status=1
fi
if [ -s "$WORK/helper.log" ]; then
  echo
  echo "helper output:"
  sed 's/^/  /' "$WORK/helper.log"
fi

# --- The check ------------------------------------------------------------------
echo
echo "downloaded files, checked against what the camera sent:"
camera_files=$(ctl '{"cmd":"files"}' | grep -o '{[^{}]*}' || true)
checked=0
while IFS= read -r path; do
  [ -n "$path" ] || continue
  name=$(basename "$path")
  record=$(grep -F "\"name\":\"$name\"" <<<"$camera_files" | tail -n 1 || true)
  want_size=$(jnum size "$record")
  want_sha=$(jstr sha256 "$record")
  got_size=$(stat -c %s "$path" 2>/dev/null || echo missing)
  got_sha=$(sha256sum "$path" 2>/dev/null | cut -d' ' -f1 || true)
  verdict="ok"
  if [ -z "$record" ]; then
    verdict="MISMATCH: the camera made no file $name"
  elif [ "$got_size" != "$want_size" ] || [ "$got_sha" != "$want_sha" ]; then
    verdict="MISMATCH: camera sent $want_size bytes sha256 ${want_sha:0:16}..."
  fi
  printf '  %-14s %10s bytes  sha256 %s...  %s\n' "$name" "$got_size" "${got_sha:0:16}" "$verdict"
  if [ "$verdict" = ok ]; then checked=$((checked + 1)); else status=1; fi
done <"$WORK/downloaded.txt"
made=$(grep -c '"name"' <<<"$camera_files" || true)
if [ "$checked" -ne "$EXPECTED_FILES" ] || [ "$made" -ne "$EXPECTED_FILES" ]; then
  echo "demo: expected $EXPECTED_FILES matching files, the camera made $made and $checked matched" >&2
  status=1
fi
pairs=$(grep -c '"has_sidecar":1' "$WORK/session.jsonl" 2>/dev/null || true)
if [ "$pairs" -ne 2 ]; then
  echo "demo: expected one RAW+JPEG pair (two files announced with a sidecar), saw $pairs" >&2
  status=1
fi

echo
if [ "$status" -eq 0 ]; then
  echo "demo passed: $checked files downloaded and identical to what the camera sent; helper ended with exit status 1 (the normal end)"
  echo "JPEG files (kept in $WORK):"
  grep -i '\.jpg$' "$WORK/downloaded.txt" | sed -e 's#//#/#g' -e 's/^/  /'
  KEEP_DEMO_FILES=1
else
  echo "demo FAILED (work files kept in $WORK)" >&2
  KEEP_DEMO_FILES=1
fi
exit "$status"
