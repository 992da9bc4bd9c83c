#!/usr/bin/env bash
# Cross-builds the Windows executable tether_zelvan.exe with Debian's
# mingw-w64 (installing it, and Wine to run what was built, when missing).
#   scripts/build-windows.sh [BUILD_DIR] [extra cmake arguments...] [-- targets...]
# BUILD_DIR defaults to build-windows. Builds with at most 2 jobs (JOBS
# overrides). Without targets it builds everything the configuration
# enables; by default that is the executable alone (pass -DTZ_BUILD_TESTS=ON
# -DTZ_BUILD_TOOLS=ON for the tests and the plug-in stand-in, as the Windows
# test pass does).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:-$ROOT/build-windows}"
shift || true

bash "$ROOT/scripts/deps.sh" cmake ninja-build g++-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev wine wine64 \
  googletest libgtest-dev nlohmann-json3-dev libcli11-dev

bash "$ROOT/scripts/build.sh" "$BUILD_DIR" \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DTZ_BUILD_TESTS=OFF -DTZ_BUILD_TOOLS=OFF "$@"

EXE="$BUILD_DIR/app/tether_zelvan.exe"
if [ -f "$EXE" ]; then
  echo "build-windows: $EXE"
fi
