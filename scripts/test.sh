#!/usr/bin/env bash
# Builds and runs every test in several passes: a plain RelWithDebInfo
# build; a build under AddressSanitizer and UndefinedBehaviorSanitizer; a
# clang build under ThreadSanitizer (every test; TZ_TSAN_TESTS, a ctest -R
# pattern, narrows it); and a short run of every fuzz target
# (scripts/fuzz.sh, TZ_FUZZ_SECONDS each, default 15); and the Windows
# build cross-compiled with mingw-w64 and tested under Wine
# (scripts/test-windows.sh). First checks the layering of the #include
# lines (scripts/check_layers.py) and the names (scripts/check_naming.sh). Exits non-zero when anything fails to
# build or any test fails.
#   scripts/test.sh            all passes
#   TZ_TEST_PASSES=plain scripts/test.sh   one pass (or "sanitize", "tsan",
#                                          "fuzz", "windows"; several
#                                          separated by spaces)
#   TZ_CTEST_ARGS="--repeat until-fail:10" scripts/test.sh
#                                          extra ctest arguments for every
#                                          pass that runs ctest
#   TZ_CTEST_JOBS=2 scripts/test.sh      tests at a time in the plain and
#                                          ASan passes (default 4)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/deps.sh

# Cheap checks before any build: the product folders include only the
# layers below them and form no cycle; the product's names follow the one
# naming rule (.clang-tidy).
echo "=== layers"
python3 scripts/check_layers.py "$ROOT"
echo "=== names"
bash scripts/check_naming.sh "$ROOT"

JOBS="${JOBS:-2}"
# Tests run four at a time in the plain and ASan passes: most of their time
# is spent waiting on a camera stand-in, a timer or the helper, not on a
# core. The ThreadSanitizer pass, whose tests keep the cores busy, runs
# JOBS at a time.
CTEST_JOBS="${TZ_CTEST_JOBS:-4}"
PASSES="${TZ_TEST_PASSES:-plain sanitize tsan fuzz windows}"

# How the Linux passes build, chosen for the time of the whole run (most of
# it goes into compiling the test programs three times):
# - line tables only (-g1): a backtrace and a sanitizer report still name
#   the function, file and line; the rest of full debug information, read
#   only by a debugger, costs a tenth to two fifths of each compile;
# - the ASan+UBSan build at -O1, as AddressSanitizer's documentation
#   suggests: every check stays (the instrumentation does not depend on the
#   optimization), and GCC compiles the instrumented test programs, whose
#   test bodies are long runs of inlined assertions, 20 to 40 % faster than
#   at -O2 (with -g1, in half the time).
# The plain and ThreadSanitizer builds keep -O2.
LINE_TABLES_O2=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
LINE_TABLES_O1=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")

run_pass() {
  local name="$1" dir="$2"
  shift 2
  local start=$SECONDS
  echo "=== $name: configure and build ($dir)"
  bash scripts/build.sh "$dir" "$@"
  echo "=== $name: ctest"
  # shellcheck disable=SC2086  # TZ_CTEST_ARGS is split into arguments
  ctest --test-dir "$dir" --output-on-failure -j "$CTEST_JOBS" --timeout 600 ${CTEST_FILTER[@]+"${CTEST_FILTER[@]}"} \
    ${TZ_CTEST_ARGS:-}
  echo "=== $name: $((SECONDS - start)) s"
}
CTEST_FILTER=()

for pass in $PASSES; do
  case "$pass" in
    plain)
      run_pass "plain" "$ROOT/build" "${LINE_TABLES_O2[@]}"
      ;;
    sanitize)
      export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
      export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
      run_pass "asan+ubsan" "$ROOT/build-asan" -DTZ_SANITIZE=address,undefined "${LINE_TABLES_O1[@]}"
      ;;
    tsan)
      # No suppressions: every race report in the project's code is a bug.
      export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
      CTEST_FILTER=()
      if [ -n "${TZ_TSAN_TESTS:-}" ]; then CTEST_FILTER=(-R "$TZ_TSAN_TESTS"); fi
      CTEST_JOBS="$JOBS" run_pass "tsan" "$ROOT/build-tsan" -DCMAKE_CXX_COMPILER=clang++ -DTZ_SANITIZE=thread \
        "${LINE_TABLES_O2[@]}"
      CTEST_FILTER=()
      ;;
    fuzz)
      start=$SECONDS
      TZ_FUZZ_SECONDS="${TZ_FUZZ_SECONDS:-15}" bash scripts/fuzz.sh
      echo "=== fuzz: $((SECONDS - start)) s"
      ;;
    windows)
      start=$SECONDS
      bash scripts/test-windows.sh "$ROOT/build-windows"
      echo "=== windows: $((SECONDS - start)) s"
      ;;
    *)
      echo "test.sh: unknown pass $pass" >&2
      exit 2
      ;;
  esac
done
echo "=== all test passes succeeded"
