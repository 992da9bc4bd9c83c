#!/usr/bin/env bash
# Builds the benchmarks (Release, -DTZ_BUILD_BENCH=ON, tests off) and runs
# them all, writing one results file (tables) and the JSON of each.
#   scripts/bench.sh                 full run (about 5 minutes)
#   TZ_BENCH_QUICK=1 scripts/bench.sh  smoke run: small files, few shots, 5 s idle
# Environment: BENCH_BUILD_DIR (default build-bench), BENCH_OUT (default
# <build dir>/results/<date>), JOBS (build jobs, default 2).
# Benchmarks are not tests: they assert no times; see docs/performance.md.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/deps.sh

BUILD_DIR="${BENCH_BUILD_DIR:-$ROOT/build-bench}"
OUT="${BENCH_OUT:-$BUILD_DIR/results/$(date +%Y%m%d-%H%M%S)}"
JOBS="${JOBS:-2}"
mkdir -p "$OUT"

echo "== building into $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTZ_BUILD_BENCH=ON \
  -DTZ_BUILD_TESTS=OFF -DTZ_BUILD_TOOLS=ON >"$OUT/build.log" 2>&1 || { cat "$OUT/build.log"; exit 1; }
cmake --build "$BUILD_DIR" -j "$JOBS" --target codec_bench roundtrip_bench download_bench shutter_bench idle_bench \
  burst_bench soak_bench \
  >>"$OUT/build.log" 2>&1 || { cat "$OUT/build.log"; exit 1; }

RESULTS="$OUT/results.txt"
export TZ_BENCH_JSON_DIR="$OUT"
{
  echo "tether_zelvan benchmarks, $(date -u +%Y-%m-%dT%H:%M:%SZ), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(awk '/MemTotal/ {printf "%d MiB", $2/1024}' /proc/meminfo), load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "mode: $([ "${TZ_BENCH_QUICK:-0}" != 0 ] && echo quick || echo full)"
} | tee "$RESULTS"

run() {
  local name="$1"
  shift
  echo | tee -a "$RESULTS"
  echo "== $name" | tee -a "$RESULTS"
  "$@" 2>>"$OUT/$name.stderr" | tee -a "$RESULTS"
}

CODEC_ARGS=(--benchmark_out="$OUT/codec.json" --benchmark_out_format=json)
if [ "${TZ_BENCH_QUICK:-0}" != 0 ]; then CODEC_ARGS+=(--benchmark_min_time=0.05); fi
run codec "$BUILD_DIR/bench/codec_bench" "${CODEC_ARGS[@]}"
# Each codec figure as a ratio to the memcpy of the same bytes, same run.
awk '
  function bytes(s,   v, u) {
    v = s; sub(/^bytes_per_second=/, "", v); u = v; sub(/[0-9.]+/, "", u); v += 0;
    if (u ~ /^k/) v *= 1e3; else if (u ~ /^M/) v *= 1e6; else if (u ~ /^G/) v *= 1e9; else if (u ~ /^T/) v *= 1e12;
    return v;
  }
  /^BM_/ {
    for (i = 1; i <= NF; i++) if ($i ~ /^bytes_per_second=/) { split($1, n, "/"); rate[n[1], $NF] = bytes($i); cases[$NF] = 1 }
  }
  END {
    printf "%-10s %14s %14s %14s %8s %8s\n", "case", "encode MB/s", "decode MB/s", "memcpy MB/s", "enc/cpy", "dec/cpy";
    for (c in cases) {
      m = rate["BM_Memcpy", c];
      if (m > 0) printf "%-10s %14.1f %14.1f %14.1f %8.3f %8.3f\n", c, rate["BM_Encode", c] / 1e6,
        rate["BM_Decode", c] / 1e6, m / 1e6, rate["BM_Encode", c] / m, rate["BM_Decode", c] / m;
    }
  }' <(sed -n '/^== codec/,/^== roundtrip/p' "$RESULTS") | tee -a "$RESULTS"
run roundtrip "$BUILD_DIR/bench/roundtrip_bench"
run download "$BUILD_DIR/bench/download_bench"
run shutter "$BUILD_DIR/bench/shutter_bench"
run idle "$BUILD_DIR/bench/idle_bench"
run burst "$BUILD_DIR/bench/burst_bench"
# The soak runs only when asked, for TZ_BENCH_SOAK_SECONDS (an hour: 3600).
if [ -n "${TZ_BENCH_SOAK_SECONDS:-}" ]; then
  run soak "$BUILD_DIR/bench/soak_bench" "$TZ_BENCH_SOAK_SECONDS" "${TZ_BENCH_SOAK_PICTURES:-5000}"
fi

echo
echo "results: $RESULTS (JSON beside it)"
