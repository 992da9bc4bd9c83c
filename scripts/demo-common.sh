# The tethered shoot shared by scripts/demo.sh (Linux) and
# scripts/demo-windows.sh (the Windows helper under Wine): the camera, the
# plug-in's steps, the readable session and the check of the downloaded
# files. Sourced, not run. The sourcing script sets:
#   WORK        its work directory (holds run/, tmp/, camera-copies/)
#   SIM         the camera stand-in (a native Linux program in both demos)
#   CAM_ID      the camera's device identifier
#   DEMO_PATHS  "linux" or "windows": how the helper writes picture paths
# and runs the plug-in stand-in with DEMO_STEPS, piping its --echo output
# into demo_format_session.

DEMO_EXPECTED_FILES=5
CAM_PID=""
CHANGE_PID=""

# The plug-in's side of the session, in order. The camera is switched to
# RAW+JPEG at ISO 800, 1/250 s once the third picture is in
# (demo_start_camera_change); the session then waits two settings periods so
# that the helper has polled the changed camera before the fourth release.
DEMO_STEPS=(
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

# Text of "key":"value" or "key":number in one JSON line.
jstr() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$2"; }
jnum() { sed -n "s/.*\"$1\":\(-\{0,1\}[0-9.]*\).*/\1/p" <<<"$2"; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }

# A path as the helper announced it, from its JSON text (a Windows path has
# its backslashes doubled there).
demo_shown_path() { sed 's/\\\\/\\/g' <<<"$1"; }

# The same file's path on this machine: Wine's drive Z: is the Linux root.
demo_local_path() {
  if [ "$DEMO_PATHS" = windows ]; then
    sed -e 's/\\\\/\//g' -e 's/^[Zz]://' <<<"$1"
  else
    printf '%s\n' "$1"
  fi
}

ctl() { "$SIM" --id "$CAM_ID" ctl "$1"; }

# Starts the camera: a ZELVAN Q-7, firmware 1.10 (extended file transfer),
# 3 MiB JPEGs and 6 MiB RAWs, on the device bus of $XDG_RUNTIME_DIR; extra
# arguments go to the stand-in as they are. Returns when its control socket
# is up; non-zero when it did not start.
demo_start_camera() {
  "$SIM" --model q7 --firmware 1.10 --id "$CAM_ID" --width 1600 --height 1200 \
    --size 3M --raw-size 6M --block-size 512K --iso 200 --shutter 1/125 --aperture 56 \
    --save-dir "$WORK/camera-copies" "$@" >"$WORK/camera.events" 2>"$WORK/camera.log" &
  CAM_PID=$!
  for _ in $(seq 1 200); do
    [ -S "$XDG_RUNTIME_DIR/ptp-devices/.control-$CAM_ID" ] && return 0
    kill -0 "$CAM_PID" 2>/dev/null || break
    sleep 0.05
  done
  cat "$WORK/camera.log" >&2
  echo "demo: the camera stand-in did not start" >&2
  return 1
}

# The change on the camera: once it has sent its third file, it is switched
# to RAW+JPEG at ISO 800, 1/250 s through its control channel. This runs in
# the background beside the session, from before its start, so that it
# never waits for the session's display (which may lag behind the session
# on a loaded machine).
demo_start_camera_change() {
  ( "$SIM" --id "$CAM_ID" ctl '{"cmd":"wait","files":3,"done":3,"timeout_ms":120000}' --timeout-ms 130000 \
      >"$WORK/camera-change.json" 2>&1 &&
    ctl '{"cmd":"set","raw_jpeg":true,"iso":800,"shutter":"1/250"}' >>"$WORK/camera-change.json" 2>&1 ) &
  CHANGE_PID=$!
}

demo_stop_camera() {
  if [ -n "$CAM_PID" ] && kill -0 "$CAM_PID" 2>/dev/null; then
    kill -TERM "$CAM_PID" 2>/dev/null || true
    wait "$CAM_PID" 2>/dev/null || true
  fi
  CAM_PID=""
  # The change's request ends with the camera's control channel.
  if [ -n "$CHANGE_PID" ]; then wait "$CHANGE_PID" 2>/dev/null || true; fi
  CHANGE_PID=""
}

# Reads the plug-in stand-in's --echo output and prints the session as
# readable lines: requests (->), responses (<-), events (**), a progress
# line per file. Keeps every message in $WORK/session.jsonl and the local
# path of every downloaded file in $WORK/downloaded.txt.
demo_format_session() {
  local files=0 bytes=0 line type id name shown local_path
  declare -A request_names=()
  : >"$WORK/downloaded.txt"
  while IFS= read -r line; do
    line=${line%$'\r'}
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
          getCaptureInfo) printf '  <- %-18s last picture #%s, %s bytes, %s\n' "$name" "$(jnum capture_id "$line")" "$(jnum size "$line")" "$(demo_shown_path "$(jstr szFileName "$line")")" ;;
          *) printf '  <- %-18s %s\n' "$name" "$line" ;;
        esac ;;
      shutdownComplete) printf '  <- %s\n' "shutdownComplete" ;;
      cameraSettingsChanged)
        printf '  ** %-22s ISO %s  shutter %s  f/%s  WB %s\n' "$type" "$(jnum isoSpeed "$line")" "$(jstr shutter "$line")" "$(jnum aperture "$line")" "$(jstr whiteBalance "$line")" ;;
      objectWasAdded)
        local_path=$(demo_local_path "$(jstr file_name "$line")")
        printf '  ** %-22s #%s  %s%s\n' "$type" "$(jnum capture_id "$line")" "$(basename "$local_path")" \
          "$([ "$(jnum has_sidecar "$line")" = 1 ] && echo '  (RAW+JPEG pair)')" ;;
      fileDownloadComplete)
        shown=$(demo_shown_path "$(jstr file_path "$line")")
        local_path=$(demo_local_path "$(jstr file_path "$line")")
        files=$((files + 1))
        bytes=$((bytes + $(stat -c %s "$local_path" 2>/dev/null || echo 0)))
        printf '  ** %-22s #%s  %s\n' "$type" "$(jnum capture_id "$line")" "$shown"
        printf '     [%-20s] %d of %d files, %s received\n' \
          "$(printf '%*s' $((files * 20 / DEMO_EXPECTED_FILES)) '' | tr ' ' '#')" "$files" "$DEMO_EXPECTED_FILES" "$(mib "$bytes")"
        echo "$local_path" >>"$WORK/downloaded.txt"
        if [ "$files" -eq 3 ]; then
          echo "  .. on the camera: switch to RAW+JPEG, ISO 800, 1/250 s (control channel)"
        fi ;;
      deviceAdded|deviceRemoved) printf '  ** %-22s %s\n' "$type" "$(jstr device_id "$line")" ;;
      *) printf '  ** %s\n' "$line" ;;
    esac
  done
}

# After the session: the two exit statuses of the pipeline (plug-in
# stand-in, formatter), the plug-in stand-in's standard error file and the
# helper's output file. Prints what failed and the helper's output, if any;
# returns non-zero when anything failed.
demo_session_status() {
  local plugin_status="$1" format_status="$2" plugin_err="$3" helper_log="$4" result=0
  if [ "$plugin_status" -ne 0 ]; then
    echo
    echo "demo: the plug-in session failed (tz_plugin status $plugin_status):" >&2
    sed 's/^/  /' "$plugin_err" >&2
    result=1
  fi
  if [ "$format_status" -ne 0 ]; then
    echo "demo: showing the session failed (status $format_status)" >&2
    result=1
  fi
  if [ -s "$helper_log" ]; then
    echo
    echo "helper output:"
    sed 's/^/  /' "$helper_log"
  fi
  return "$result"
}

# Lists the downloaded files with their sizes and SHA-256, each checked
# against the camera's own record of what it sent; requires every expected
# file and one RAW+JPEG pair. Returns non-zero on any mismatch.
demo_check_files() {
  local camera_files record path name want_size want_sha got_size got_sha verdict
  local checked=0 result=0 made pairs
  echo
  echo "downloaded files, checked against what the camera sent:"
  camera_files=$(ctl '{"cmd":"files"}' | grep -o '{[^{}]*}' || true)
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
    if [ "$verdict" = ok ]; then checked=$((checked + 1)); else result=1; fi
  done <"$WORK/downloaded.txt"
  made=$(grep -c '"name"' <<<"$camera_files" || true)
  if [ "$checked" -ne "$DEMO_EXPECTED_FILES" ] || [ "$made" -ne "$DEMO_EXPECTED_FILES" ]; then
    echo "demo: expected $DEMO_EXPECTED_FILES matching files, the camera made $made and $checked matched" >&2
    result=1
  fi
  pairs=$(grep -c '"has_sidecar":1' "$WORK/session.jsonl" 2>/dev/null || true)
  if [ "$pairs" -ne 2 ]; then
    echo "demo: expected one RAW+JPEG pair (two files announced with a sidecar), saw $pairs" >&2
    result=1
  fi
  DEMO_CHECKED=$checked
  return "$result"
}

# The last lines: the verdict and, when it passed, the JPEG files (the work
# directory is kept either way).
demo_verdict() {
  local status="$1"
  echo
  if [ "$status" -eq 0 ]; then
    echo "demo passed: $DEMO_CHECKED files downloaded and identical to what the camera sent; helper ended with exit status 1 (the normal end)"
    echo "JPEG files (kept in $WORK):"
    grep -i '\.jpg$' "$WORK/downloaded.txt" | sed -e 's#//*#/#g' -e 's/^/  /'
  else
    echo "demo FAILED (work files kept in $WORK)" >&2
  fi
}
