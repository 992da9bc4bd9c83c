#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cc) with clang, the product
# libraries instrumented as well, and runs each for a bounded time on a
# scratch copy of its seed corpus (fuzz/corpus/<name>/, <name> being the
# target without "_fuzz"), so the repository is never modified. Prints the
# executions of each target; exits non-zero when a build fails or a target
# finds a crash, a leak or a time-out (the reproducer is kept under
# $TZ_FUZZ_ARTIFACTS, default build-fuzz/artifacts/).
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

failed=()
summary=()
for t in "${targets[@]}"; do
  name="${t%_fuzz}"
  bin="$BUILD_DIR/fuzz/$t"
  corpus="$SCRATCH/$name"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then
    cp -r "fuzz/corpus/$name/." "$corpus/"
  fi
  log="$SCRATCH/$name.log"
  echo "=== fuzz: $t for ${SECONDS_EACH}s (seeds: $(ls "$corpus" | wc -l))"
  status=0
  "$bin" -max_total_time="$SECONDS_EACH" -max_len=65536 -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$ARTIFACTS/$name-" "$corpus" >"$log" 2>&1 || status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | sed 's/cov: //')"
  line="$(printf '%-24s executions %10s  coverage %6s  corpus %5s  status %s' "$t" "${execs:-?}" "${cov:-?}" \
    "$(ls "$corpus" | wc -l)" "$status")"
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
