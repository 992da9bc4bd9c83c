#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cc) with clang, the product
# libraries instrumented as well, and runs each for a bounded time on a
# scratch copy of its seed corpus (fuzz/corpus/<name>/, <name> being the
# target without "_fuzz"), so the repository is never modified. Prints the
# executions of each target; exits non-zero when a build fails or a target
# finds a crash, a leak or a time-out (the reproducer is kept under
# $TZ_FUZZ_ARTIFACTS, default build-fuzz/artifacts/). JOBS targets run at
# a time (default 2).
#   scripts/fuzz.sh                      every target, 60 s each
#   TZ_FUZZ_SECONDS=15 scripts/fuzz.sh   15 s each
#   scripts/fuzz.sh request_decode ...   only these targets
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/deps.sh

SECONDS_EACH="${TZ_FUZZ_SECONDS:-60}"
BUILD_DIR="${TZ_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
ARTIFACTS="${TZ_FUZZ_ARTIFACTS:-$BUILD_DIR/artifacts}"
JOBS="${JOBS:-2}"

targets=()
if [ $# -gt 0 ]; then
  for t in "$@"; do targets+=("${t%_fuzz}_fuzz"); done
else
  for src in fuzz/*_fuzz.cc; do
    t="$(basename "$src" .cc)"
    targets+=("$t")
  done
fi

echo "=== fuzz: configure and build ($BUILD_DIR)"
CC="${CC:-clang}" CXX="${CXX:-clang++}" bash scripts/build.sh "$BUILD_DIR" \
  -DCMAKE_CXX_COMPILER="${CXX:-clang++}" -DTZ_BUILD_FUZZ=ON -- "${targets[@]}"

mkdir -p "$ARTIFACTS"
SCRATCH="$(mktemp -d)"
trap 'rm -rf "$SCRATCH"' EXIT

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Runs one target on a scratch copy of its seeds; its exit status goes to
# $SCRATCH/<name>.status and its output to $SCRATCH/<name>.log.
run_target() {
  local t="$1"
  local name="${t%_fuzz}"
  local corpus="$SCRATCH/$name"
  local status=0
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then
    cp -r "fuzz/corpus/$name/." "$corpus/"
  fi
  "$BUILD_DIR/fuzz/$t" -max_total_time="$SECONDS_EACH" -max_len=65536 -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$ARTIFACTS/$name-" "$corpus" >"$SCRATCH/$name.log" 2>&1 || status=$?
  echo "$status" >"$SCRATCH/$name.status"
}

# JOBS targets at a time: each fuzzer keeps one core busy.
running=0
for t in "${targets[@]}"; do
  name="${t%_fuzz}"
  seeds=0
  if [ -d "fuzz/corpus/$name" ]; then seeds="$(ls "fuzz/corpus/$name" | wc -l)"; fi
  echo "=== fuzz: $t for ${SECONDS_EACH}s (seeds: $seeds)"
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=()
summary=()
for t in "${targets[@]}"; do
  name="${t%_fuzz}"
  log="$SCRATCH/$name.log"
  status="$(cat "$SCRATCH/$name.status" 2>/dev/null || echo 1)"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | sed 's/cov: //')"
  line="$(printf '%-24s executions %10s  coverage %6s  corpus %5s  status %s' "$t" "${execs:-?}" "${cov:-?}" \
    "$(ls "$SCRATCH/$name" | wc -l)" "$status")"
  echo "$line"
  summary+=("$line")
  if [ "$status" -ne 0 ]; then
    tail -60 "$log"
    failed+=("$t")
  fi
done

echo "=== fuzz summary (${SECONDS_EACH}s each)"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]}; reproducers in $ARTIFACTS" >&2
  exit 1
fi
echo "=== fuzz: no failure"
