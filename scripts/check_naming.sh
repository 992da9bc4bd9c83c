#!/usr/bin/env bash
# Checks the project's one naming rule (.clang-tidy: clang-tidy's
# readability-identifier-naming) over every product file, those only the
# Windows build compiles included.
#   scripts/check_naming.sh [ROOT]         fails on any name off the rule
#   scripts/check_naming.sh --fix [ROOT]   renames what clang-tidy can, then
#                                          builds both the Linux and the
#                                          Windows configuration
# It configures two compile databases (no build) under ROOT/build-names-*:
# the Linux one (tests, tools, benchmarks and fuzz targets enabled, with
# clang) and the mingw-w64 one (tests and tools enabled), which clang-tidy
# reads with the mingw-w64 target and the mingw-w64 GCC's own include
# directories. The check reads the product folders' translation units; the
# fix also reads those of tests/, bench/, fuzz/ and tools/, so that their
# uses of a renamed product name follow it, while only product
# declarations are renamed (scripts/naming_fixes.py drops Hungarian marks
# from clang-tidy's new names; see there). Renaming is mechanical and can be run again on
# any tree: a second run finds nothing left to rename. What clang-tidy
# cannot rename (a name spelled inside a macro body) it still reports.
set -euo pipefail

FIX=0
if [ "${1:-}" = "--fix" ]; then
  FIX=1
  shift
fi
ROOT="$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)"
cd "$ROOT"

bash "$ROOT/scripts/deps.sh" clang-tidy clang-tools python3-yaml cmake ninja-build clang \
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
[ "$FIX" -eq 0 ] || bash "$ROOT/scripts/deps.sh"

PRODUCT="app|camera|lua_table|platform|plugin_link|ptp|tether_service"
OTHER="tests|bench|fuzz|tools"
LINUX_DB="$ROOT/build-names-linux"
WINDOWS_DB="$ROOT/build-names-windows"
JOBS_TIDY="${JOBS:-$(nproc)}"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

echo "=== naming: compile databases"
cmake -S "$ROOT" -B "$LINUX_DB" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTZ_BUILD_TESTS=ON -DTZ_BUILD_TOOLS=ON -DTZ_BUILD_BENCH=ON \
  -DTZ_BUILD_FUZZ=ON -DTZ_BUILD_WINE_DRIVERS=ON >"$WORK/linux-configure.log" 2>&1 ||
  { cat "$WORK/linux-configure.log" >&2; exit 1; }
cmake -S "$ROOT" -B "$WINDOWS_DB" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DTZ_BUILD_TESTS=ON -DTZ_BUILD_TOOLS=ON >"$WORK/windows-configure.log" 2>&1 ||
  { cat "$WORK/windows-configure.log" >&2; exit 1; }

# clang does not find the Debian mingw-w64 GCC's headers by itself (their
# directory is named "12-posix", not a version): take them from that GCC,
# leaving out its compiler-specific headers (clang brings its own).
WINDOWS_ARGS=(-extra-arg=--target=x86_64-w64-mingw32 -extra-arg=-nostdlibinc)
while read -r dir; do
  dir="$(realpath "$dir")"
  case "$dir" in
    /usr/lib/gcc/*/include-fixed | /usr/lib/gcc/*/*/include) ;;
    *) WINDOWS_ARGS+=("-extra-arg=-isystem$dir") ;;
  esac
done < <(x86_64-w64-mingw32-g++-posix -v -E -x c++ /dev/null 2>&1 |
  sed -n '/<...> search starts here/,/End of search list/p' | grep '^ ')

# Diagnostics (and so renames) only for names declared in product files.
HEADER_FILTER="^$ROOT/($PRODUCT)/"
LINE_FILTER="$(find $(echo "$PRODUCT" | tr '|' ' ') -name '*.h' -o -name '*.cc' |
  sort | sed "s|^\(.*\)\$|{\"name\":\"$ROOT/\1\"}|" | paste -sd, | sed 's/^/[/; s/$/]/')"

FILES="^$ROOT/($PRODUCT)/.*\\.cc\$"
if [ "$FIX" -eq 1 ]; then
  FILES="^$ROOT/($PRODUCT|$OTHER)/.*\\.cc\$"
fi

OUT="$WORK/findings.txt"
run_tidy() {
  local db="$1"
  shift
  echo "=== naming: clang-tidy over $(basename "$db")"
  local fix_args=()
  [ "$FIX" -eq 0 ] || fix_args=(-export-fixes "$WORK/fixes/fixes.yaml")
  rm -rf "$WORK/fixes" && mkdir "$WORK/fixes"
  run-clang-tidy -quiet -j "$JOBS_TIDY" -p "$db" -header-filter "$HEADER_FILTER" \
    -line-filter "$LINE_FILTER" ${fix_args[@]+"${fix_args[@]}"} "$@" "$FILES" \
    >>"$OUT" 2>&1 || true
  if [ "$FIX" -eq 1 ] && [ -s "$WORK/fixes/fixes.yaml" ]; then
    # clang-tidy only changes a name's case: drop its Hungarian marks too.
    python3 "$ROOT/scripts/naming_fixes.py" "$WORK/fixes/fixes.yaml"
    clang-apply-replacements "$WORK/fixes"
  fi
}
start=$SECONDS
run_tidy "$LINUX_DB"
# The Windows pass sees the Linux pass's renames already made.
run_tidy "$WINDOWS_DB" "${WINDOWS_ARGS[@]}"
echo "=== naming: clang-tidy $((SECONDS - start)) s"

# Each header's finding comes once per translation unit that includes it.
if [ "$FIX" -eq 1 ]; then
  # The builds show a rename that broke something; the check that follows,
  # what is left to rename by hand (say, a name in a macro body).
  echo "=== naming: Linux build"
  bash "$ROOT/scripts/build.sh" "$ROOT/build" -DTZ_BUILD_WINE_DRIVERS=ON
  echo "=== naming: Windows build"
  bash "$ROOT/scripts/build-windows.sh" "$ROOT/build-windows" \
    -DTZ_BUILD_TESTS=ON -DTZ_BUILD_TOOLS=ON
  exec bash "$ROOT/scripts/check_naming.sh" "$ROOT"
fi
FINDINGS="$(sed 's/\x1b\[[0-9;]*m//g' "$OUT" | grep -E '(warning|error): ' | sort -u || true)"
if [ -n "$FINDINGS" ]; then
  echo "$FINDINGS"
  echo "naming: $(echo "$FINDINGS" | wc -l) finding(s); see .clang-tidy" >&2
  exit 1
fi
echo "naming: clean"
