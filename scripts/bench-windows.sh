#!/usr/bin/env bash
# The Windows helper under Wine, through its portable-device path, each
# figure next to its baseline measured in the same run: per protocol, 40
# waiting pictures emptied, with the helper's median transaction (the
# stand-in's step timers) beside a bare Winsock round trip to the same camera
# stand-in and beside the floor of a transaction (the same GetAllCondition
# through the stand-in's SendCommand alone); a picture's download beside a plain TCP-to-file copy of the same
# bytes and beside the floor (wpd_floor_bench.exe: the stand-in's
# SendCommand, its TCP reads and the file write, nothing else); then, for
# information, the helper's handle count over a few hundred pictures. Not a
# test: nothing asserts a time.
#
# Set-up: tether_zelvan.exe and the benchmark program wpd_download_bench.exe
# (bench/windows/) cross-built with mingw-w64, the portable-device stand-in
# registered with regsvr32 in a Wine prefix of its own (shared with
# scripts/demo-windows.sh), the camera stand-in running natively and
# reached over TCP 127.0.0.1, and bench/windows/newest_file_server.py
# serving the picture the camera just made to the plain copy.
#
#   scripts/bench-windows.sh
# Environment: BUILD_DIR (cross build, default build-windows),
# NATIVE_BUILD_DIR (default build), TZ_BENCH_WPD_MIB (picture size, default
# 25), TZ_BENCH_WPD_SHOTS (counted shots per protocol, default 5),
# TZ_BENCH_HANDLES_PICTURES (default 300; 0 skips the handle count),
# TZ_BENCH_DRAIN_ROUNDS (rounds of 40 waiting pictures per protocol,
# default 3; 0 skips them), TZ_BENCH_ROUNDTRIPS (bare round trips per
# protocol, default 2000), TZ_BENCH_FLOOR_CHUNK (the floor's READ_DATA
# sizes in bytes, separated by blanks, the floor run once for each;
# default 24 KiB, as the helper reads, and 1 MiB), TZ_BENCH_WPD_STRICT
# (default 1: the stand-in in strict mode, reading from the camera as
# READ_DATA asks; 0: lenient),
# TZ_BENCH_BASELINE_HELPER (another tether_zelvan.exe, e.g. built from an
# earlier commit: each download case runs it first, then the one built
# here, against the same camera), TZ_BENCH_WPD_PROFILE=1 (the helper and the stand-in time their steps and
# the download cases print the totals, warm-up shot included: see
# platform/windows/wpd_profile.h),
# BENCH_OUT (default BUILD_DIR/results/<date>). Writes BENCH_OUT/results.txt.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

BUILD_DIR="${BUILD_DIR:-$ROOT/build-windows}"
NATIVE_BUILD_DIR="${NATIVE_BUILD_DIR:-$ROOT/build}"
mkdir -p "$BUILD_DIR"
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"  # Wine wants absolute paths
MIB="${TZ_BENCH_WPD_MIB:-25}"
SHOTS="${TZ_BENCH_WPD_SHOTS:-5}"
HANDLES_PICTURES="${TZ_BENCH_HANDLES_PICTURES:-300}"
DRAIN_ROUNDS="${TZ_BENCH_DRAIN_ROUNDS:-3}"
ROUNDTRIPS="${TZ_BENCH_ROUNDTRIPS:-2000}"
FLOOR_CHUNK="${TZ_BENCH_FLOOR_CHUNK:-24576 1048576}"
if [ "${TZ_BENCH_WPD_STRICT:-1}" = 1 ]; then export TZ_WPD_STAND_IN_STRICT=1; fi
OUT="${BENCH_OUT:-$BUILD_DIR/results/$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$OUT"
RESULTS="$OUT/results.txt"
WORK="$(mktemp -d)"

# shellcheck source=scripts/wine-stand-in.sh
source "$ROOT/scripts/wine-stand-in.sh"
PIDS=()
stop_pids() {
  local pid
  for pid in ${PIDS[@]+"${PIDS[@]}"}; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  PIDS=()
}
cleanup() {
  stop_pids
  wine_stand_in_down
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "== building (cross build in $BUILD_DIR, camera stand-in in $NATIVE_BUILD_DIR)"
tests_flag=OFF
if grep -q '^TZ_BUILD_TESTS:BOOL=ON' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null; then tests_flag=ON; fi
bash scripts/build-windows.sh "$BUILD_DIR" -DTZ_BUILD_TESTS="$tests_flag" -DTZ_BUILD_TOOLS=ON -DTZ_BUILD_BENCH=ON \
  -- tether_zelvan wpd_stand_in wpd_download_bench wpd_floor_bench >"$OUT/build.log" 2>&1 || { cat "$OUT/build.log"; exit 1; }
bash scripts/deps.sh >>"$OUT/build.log" 2>&1
bash scripts/build.sh "$NATIVE_BUILD_DIR" -- tz_camera_sim >>"$OUT/build.log" 2>&1 || { cat "$OUT/build.log"; exit 1; }
HELPER="$BUILD_DIR/app/tether_zelvan.exe"
BENCH="$BUILD_DIR/bench/wpd_download_bench.exe"
FLOOR="$BUILD_DIR/bench/wpd_floor_bench.exe"
DLL="$BUILD_DIR/tools/wpd_stand_in/wpd_stand_in.dll"
SIM="$NATIVE_BUILD_DIR/tools/camera_sim/tz_camera_sim"

mkdir -m 700 "$WORK/run"
export XDG_RUNTIME_DIR="$WORK/run"
wine_stand_in_up "$BUILD_DIR/stand-in-wineprefix" "$DLL" "$OUT/wine-setup.log"

{
  echo "tether_zelvan Windows download benchmark, $(date -u +%Y-%m-%dT%H:%M:%SZ), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(awk '/MemTotal/ {printf "%d MiB", $2/1024}' /proc/meminfo), load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "wine: $(wine64 --version 2>/dev/null), prefix $WINEPREFIX, stand-in $([ "${TZ_WPD_STAND_IN_STRICT:-0}" = 1 ] && echo strict || echo lenient)"
} | tee "$RESULTS"

# Starts the camera stand-in NAME with ARGS on TCP and points the
# portable-device stand-in at it (it is the only device).
start_camera() {
  local name="$1"
  shift
  mkdir -p "$WORK/$name/copies" "$WORK/$name/tmp"
  "$SIM" --id "usb-zelvan-bench-$name" --tcp-port 0 --save-dir "$WORK/$name/copies" "$@" \
    >"$WORK/$name/camera.events" 2>"$WORK/$name/camera.log" &
  PIDS+=($!)
  local port=""
  for _ in $(seq 1 200); do
    port=$(camera_tcp_port "$WORK/$name/camera.events")
    [ -n "$port" ] && break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    cat "$WORK/$name/camera.log" >&2
    echo "bench-windows: the camera stand-in did not start" >&2
    exit 1
  fi
  CAMERA_PORT="$port"
  # The strict stand-in names the device with the texts of its devices
  # file, as WPD does with those stored at installation: the camera's own.
  {
    echo "device usb-zelvan-bench-$name 127.0.0.1:$port"
    echo "description $(sed -n 's/.*"description":"\([^"]*\)".*"event":"attached".*/\1/p' "$WORK/$name/camera.events" | head -n 1)"
  } >"$WORK/$name/devices.txt"
  export TZ_WPD_STAND_IN_DEVICES
  TZ_WPD_STAND_IN_DEVICES="$(wine_path "$WORK/$name/devices.txt")"
}

# Runs a benchmark program under Wine (BENCH unless PROGRAM names another);
# its output goes through a file.
run_bench() {
  local name="$1"
  shift
  if ! wine64 "${PROGRAM:-$BENCH}" "$@" >"$WORK/$name/bench.out" 2>"$WORK/$name/bench.err" </dev/null; then
    cat "$WORK/$name/bench.out" "$WORK/$name/bench.err" >&2
    echo "helper output:" >&2
    # The helper's log: in the prefix's %LOCALAPPDATA% (Wine sets it from the
    # prefix, whatever the environment says).
    cat "$WORK/$name/tmp/helper-output.txt" "$WINEPREFIX"/drive_c/users/*/AppData/Local/tether_zelvan/tether_zelvan.log \
      2>/dev/null >&2 || true
    echo "bench-windows: $name failed" >&2
    exit 1
  fi
  tr -d '\r' <"$WORK/$name/bench.out" | tee -a "$RESULTS"
}

download_case() {
  local name="$1" title="$2"
  shift 2
  echo | tee -a "$RESULTS"
  echo "== download, $title, $MIB MiB, $SHOTS shots after one warm-up (load $(cut -d' ' -f1-3 /proc/loadavg))" |
    tee -a "$RESULTS"
  start_camera "$name" --size "${MIB}M" "$@"
  python3 "$ROOT/bench/windows/newest_file_server.py" "$WORK/$name/copies" "$WORK/$name/copy.port" \
    2>"$WORK/$name/copy-server.log" &
  PIDS+=($!)
  for _ in $(seq 1 600); do  # Python may take seconds to start on a loaded machine
    [ -s "$WORK/$name/copy.port" ] && break
    sleep 0.05
  done
  [ -s "$WORK/$name/copy.port" ] || { echo "bench-windows: the copy server did not start" >&2; exit 1; }
  local helpers=("$HELPER") labels=(helper) i
  if [ -n "${TZ_BENCH_BASELINE_HELPER:-}" ]; then
    helpers=("$TZ_BENCH_BASELINE_HELPER" "$HELPER")
    labels=(baseline helper)
  fi
  for i in "${!helpers[@]}"; do
    if [ "${#helpers[@]}" -gt 1 ]; then echo "-- ${labels[$i]}: ${helpers[$i]}" | tee -a "$RESULTS"; fi
    if [ "${TZ_BENCH_WPD_PROFILE:-0}" = 1 ]; then
      export TZ_WPD_PROFILE
      TZ_WPD_PROFILE="$(wine_path "$WORK/$name/profile-$i.txt")"
    fi
    run_bench "$name" download "$(wine_path "${helpers[$i]}")" "$(wine_path "$WORK/$name/tmp")" \
      "$(cat "$WORK/$name/copy.port")" "$SHOTS"
    if [ -n "${TZ_WPD_PROFILE:-}" ]; then
      echo "-- step totals (module step count total_ms mean_us median_us)" | tee -a "$RESULTS"
      cat "$WORK/$name/profile-$i.txt".* | tr -d '\r' | tee -a "$RESULTS"
      unset TZ_WPD_PROFILE
    fi
  done
  echo "-- floor: the stand-in's SendCommand, TCP and the file write alone" | tee -a "$RESULTS"
  local chunk
  for chunk in $FLOOR_CHUNK; do
    if [ "${TZ_BENCH_WPD_PROFILE:-0}" = 1 ]; then
      export TZ_WPD_PROFILE
      TZ_WPD_PROFILE="$(wine_path "$WORK/$name/profile-floor-$chunk.txt")"
    fi
    PROGRAM="$FLOOR" run_bench "$name" floor "usb-zelvan-bench-$name" "$(wine_path "$WORK/$name/tmp")" "$how" \
      "$SHOTS" "$chunk"
    if [ -n "${TZ_WPD_PROFILE:-}" ]; then
      echo "-- the floor's step totals (module step count total_ms mean_us median_us)" | tee -a "$RESULTS"
      cat "$WORK/$name/profile-floor-$chunk.txt".* | tr -d '\r' | tee -a "$RESULTS"
      unset TZ_WPD_PROFILE
    fi
  done
  echo "-- the same download over bare Winsock, no WPD" | tee -a "$RESULTS"
  PROGRAM="$FLOOR" run_bench "$name" bare "$CAMERA_PORT" "$(wine_path "$WORK/$name/tmp")" "$how" "$SHOTS"
  stop_pids
  rm -rf "$WORK/$name"
}

# The median and mean of the stand-in's step STEP in the profile PROFILE
# (the prefix its modules add their names to).
camera_side() {
  tr -d '\r' <"$1.wpd_stand_in.dll" |
    awk -v step="$2" '$2 == step {print "median " $10 " us, mean " $8 " us over " $4}'
}

# Runs a drain program (its arguments after the name) in the background
# under Wine with the step timers writing to PROFILE, presses the camera's
# button for 40 pictures at each of its READY.<round> files in $DRAIN_TMP
# and answers with GO.<round> once the camera holds them, then prints its
# output and the camera side of its transactions.
drain_run() {
  local name="$1" profile="$2" round
  shift 2
  export TZ_WPD_PROFILE
  TZ_WPD_PROFILE="$(wine_path "$profile")"
  rm -f "$DRAIN_TMP"/READY.* "$DRAIN_TMP"/GO.*
  wine64 "$@" >"$WORK/$name/bench.out" 2>"$WORK/$name/bench.err" </dev/null &
  local bench_pid=$!
  for round in $(seq 1 "$DRAIN_ROUNDS"); do
    while [ ! -e "$DRAIN_TMP/READY.$round" ]; do
      kill -0 "$bench_pid" 2>/dev/null || break
      sleep 0.01
    done
    DRAIN_MADE=$((DRAIN_MADE + 40))
    "$SIM" ctl --id "usb-zelvan-bench-$name" '{"cmd":"shutter","count":40}' >/dev/null
    "$SIM" ctl --id "usb-zelvan-bench-$name" --timeout-ms 70000 \
      "{\"cmd\":\"wait\",\"files\":$DRAIN_MADE,\"timeout_ms\":60000}" >/dev/null
    touch "$DRAIN_TMP/GO.$round"
  done
  if ! wait "$bench_pid"; then
    cat "$WORK/$name/bench.out" "$WORK/$name/bench.err" >&2
    echo "bench-windows: $name failed" >&2
    exit 1
  fi
  unset TZ_WPD_PROFILE
  tr -d '\r' <"$WORK/$name/bench.out" | tee -a "$RESULTS"
  sleep 1.2  # the profile's last totals
  echo "-- its transactions, camera side: $(camera_side "$profile" stand_in_period)" | tee -a "$RESULTS"
  echo "-- its own time between a response and its next command: $(camera_side "$profile" stand_in_gap)" |
    tee -a "$RESULTS"
}

# 40 waiting pictures of 6 KB emptied by the helper and by the floor (the
# stand-in's SendCommand alone fetching them the same way), the median
# transaction of each as the camera sees it (from one command to the next,
# the stand-in's stand_in_period step), beside a bare round trip and the
# floor of one GetAllCondition to the same camera stand-in.
drain_case() {
  local name="$1" title="$2"
  shift 2
  echo | tee -a "$RESULTS"
  echo "== 40 waiting pictures, $title, $DRAIN_ROUNDS rounds (load $(cut -d' ' -f1-3 /proc/loadavg))" |
    tee -a "$RESULTS"
  start_camera "$name" --width 120 --height 90 --size 6K --max-pending 1000 "$@"
  PROGRAM="$FLOOR" run_bench "$name" roundtrip "$CAMERA_PORT" "$ROUNDTRIPS"
  # The floor of a transaction: the stand-in's SendCommand alone, its
  # periods taken by the same step timer as the helper's.
  export TZ_WPD_PROFILE
  TZ_WPD_PROFILE="$(wine_path "$WORK/$name/profile-floor.txt")"
  PROGRAM="$FLOOR" run_bench "$name" transactions "usb-zelvan-bench-$name" "$ROUNDTRIPS"
  unset TZ_WPD_PROFILE
  echo "-- the floor's transactions, camera side: $(camera_side "$WORK/$name/profile-floor.txt" stand_in_period)" |
    tee -a "$RESULTS"
  DRAIN_TMP="$WORK/$name/tmp"
  DRAIN_MADE=0
  echo "-- floor: the stand-in's SendCommand, TCP and the file writes alone" | tee -a "$RESULTS"
  drain_run "$name" "$WORK/$name/profile-floor-drain.txt" "$FLOOR" drain "usb-zelvan-bench-$name" \
    "$(wine_path "$DRAIN_TMP")" "$how" 40 "$DRAIN_ROUNDS"
  echo "-- step totals (module step count total_ms mean_us median_us)" | tee -a "$RESULTS"
  tr -d '\r' <"$WORK/$name/profile-floor-drain.txt.wpd_stand_in.dll" | tee -a "$RESULTS"
  local helpers=("$HELPER") labels=(helper) i
  if [ -n "${TZ_BENCH_BASELINE_HELPER:-}" ]; then
    helpers=("$TZ_BENCH_BASELINE_HELPER" "$HELPER")
    labels=(baseline helper)
  fi
  for i in "${!helpers[@]}"; do
    echo "-- ${labels[$i]}: ${helpers[$i]}" | tee -a "$RESULTS"
    drain_run "$name" "$WORK/$name/profile-$i.txt" "$BENCH" drain "$(wine_path "${helpers[$i]}")" \
      "$(wine_path "$DRAIN_TMP")" 40 "$DRAIN_ROUNDS"
    echo "-- step totals (module step count total_ms mean_us median_us)" | tee -a "$RESULTS"
    cat "$WORK/$name/profile-$i.txt".* | tr -d '\r' | tee -a "$RESULTS"
  done
  stop_pids
  rm -rf "$WORK/$name"
}

if [ "$DRAIN_ROUNDS" -gt 0 ]; then
  how=standard drain_case standard-drain "standard retrieval (RX70)" --model rx70
  how=extended drain_case extended-drain "extended transfer (Q-7)" --model q7
fi
how=standard download_case standard "standard retrieval (RX70)" --model rx70
how=extended download_case extended "extended transfer (Q-7, 1 MiB blocks)" --model q7

if [ "$HANDLES_PICTURES" -gt 0 ]; then
  echo | tee -a "$RESULTS"
  echo "== handles, $HANDLES_PICTURES pictures of 160x120 (extended transfer, Q-7) (load $(cut -d' ' -f1-3 /proc/loadavg))" |
    tee -a "$RESULTS"
  start_camera handles --model q7 --width 160 --height 120 --max-pending 10000
  run_bench handles handles "$(wine_path "$HELPER")" "$(wine_path "$WORK/handles/tmp")" "$HANDLES_PICTURES" 10
  stop_pids
fi

echo
echo "results: $RESULTS"
