#!/usr/bin/env bash
# Builds the Windows package: dist/tether_zelvan-<version>-win64.zip with the
# helper tether_zelvan.exe, the camera probe tz_probe.exe, README-windows.txt
# (packaging/README-windows.txt) and SHA256SUMS (sha256sum's format, over
# every other file of the package).
#   scripts/package-windows.sh [--no-build] [BUILD_DIR]
# BUILD_DIR (default build-windows) is the cross build: the programs are
# built there with scripts/build-windows.sh (which installs mingw-w64 when
# missing), keeping whether that directory builds the tests, so the Windows
# test pass can share it. --no-build takes the programs as BUILD_DIR holds
# them (the Windows test pass, which has just built them). DIST_DIR
# (default dist) is where the zip goes. Prints the zip's path and SHA-256.
#
# The version is the project's VERSION (CMakeLists.txt), read from the
# build's cache: the one the programs' version resources carry. The
# programs are copied without their debug information. The zip is the same
# for the same programs: entries in a fixed order, no extra attributes,
# every time (the files' and the programs' link time) the last commit's.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

BUILD=1
if [ "${1:-}" = "--no-build" ]; then
  BUILD=0
  shift
fi
BUILD_DIR="${1:-$ROOT/build-windows}"
DIST_DIR="${DIST_DIR:-$ROOT/dist}"

# The programs of the package: the build target and its file in BUILD_DIR.
PROGRAMS=(
  "tether_zelvan app/tether_zelvan.exe"
  "tz_probe tools/tz_probe/tz_probe.exe"
)
README="$ROOT/packaging/README-windows.txt"

bash "$ROOT/scripts/deps.sh" zip binutils-mingw-w64-x86-64

if [ "$BUILD" = 1 ]; then
  targets=()
  for p in "${PROGRAMS[@]}"; do targets+=("${p%% *}"); done
  tests_flag=OFF
  if grep -q '^TZ_BUILD_TESTS:BOOL=ON' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null; then tests_flag=ON; fi
  bash "$ROOT/scripts/build-windows.sh" "$BUILD_DIR" -DTZ_BUILD_TESTS="$tests_flag" \
    -DTZ_BUILD_TOOLS=ON -- "${targets[@]}"
fi

VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)"
if [ -z "$VERSION" ]; then
  echo "package-windows: no configured build in $BUILD_DIR (no CMAKE_PROJECT_VERSION in its CMakeCache.txt)" >&2
  exit 1
fi
missing=()
for p in "${PROGRAMS[@]}"; do
  if [ ! -f "$BUILD_DIR/${p#* }" ]; then missing+=("$BUILD_DIR/${p#* } (target ${p%% *})"); fi
done
if [ ${#missing[@]} -gt 0 ]; then
  printf 'package-windows: missing program: %s\n' "${missing[@]}" >&2
  exit 1
fi

NAME="tether_zelvan-$VERSION-win64"
# One time for everything, so that the same programs give the same zip:
# the files' times and the programs' link time (strip sets it from
# SOURCE_DATE_EPOCH).
stamp="$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || echo 315532800)"
STAGE="$(mktemp -d)"
trap 'rm -rf "$STAGE"' EXIT
files=()
for p in "${PROGRAMS[@]}"; do
  exe="${p#* }"
  SOURCE_DATE_EPOCH="$stamp" x86_64-w64-mingw32-strip --strip-debug -o "$STAGE/${exe##*/}" "$BUILD_DIR/$exe"
  files+=("${exe##*/}")
done
# Notepad and every Windows editor read CR LF.
sed -e "s/@VERSION@/$VERSION/g" -e 's/$/\r/' "$README" >"$STAGE/README-windows.txt"
files+=(README-windows.txt)
mapfile -t files < <(printf "%s\n" "${files[@]}" | LC_ALL=C sort)
(cd "$STAGE" && sha256sum "${files[@]}" >SHA256SUMS)
files+=(SHA256SUMS)

for f in "${files[@]}"; do
  chmod 0644 "$STAGE/$f"
  TZ=UTC touch -d "@$stamp" "$STAGE/$f"
done
mkdir -p "$DIST_DIR"
ZIP="$(cd "$DIST_DIR" && pwd)/$NAME.zip"
rm -f "$ZIP"
(cd "$STAGE" && TZ=UTC zip -q -X -D "$ZIP" "${files[@]}")
echo "package-windows: $ZIP"
echo "package-windows: sha256 $(sha256sum "$ZIP" | cut -d' ' -f1)"
