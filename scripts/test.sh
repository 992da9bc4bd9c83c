#!/usr/bin/env bash
# Builds and runs every test twice: a plain RelWithDebInfo build, then a
# build under AddressSanitizer and UndefinedBehaviorSanitizer. Exits
# non-zero when anything fails to build or any test fails.
#   scripts/test.sh            both passes
#   TZ_TEST_PASSES=plain scripts/test.sh   only the plain pass (or "sanitize")
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/deps.sh

JOBS="${JOBS:-2}"
PASSES="${TZ_TEST_PASSES:-plain sanitize}"

run_pass() {
  local name="$1" dir="$2"
  shift 2
  echo "=== $name: configure and build ($dir)"
  bash scripts/build.sh "$dir" "$@"
  echo "=== $name: ctest"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600
}

for pass in $PASSES; do
  case "$pass" in
    plain)
      run_pass "plain" "$ROOT/build"
      ;;
    sanitize)
      export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
      export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
      run_pass "asan+ubsan" "$ROOT/build-asan" -DTZ_SANITIZE=address,undefined
      ;;
    *)
      echo "test.sh: unknown pass $pass" >&2
      exit 2
      ;;
  esac
done
echo "=== all test passes succeeded"
