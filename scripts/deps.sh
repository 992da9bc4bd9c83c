#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. Runs as root (or through sudo when it is there).
#   scripts/deps.sh              the Linux build's packages
#   scripts/deps.sh PACKAGE...   those packages instead
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build g++ clang
  libgtest-dev libgmock-dev libbenchmark-dev
  libjpeg62-turbo-dev libcli11-dev nlohmann-json3-dev libssl-dev
  libclang-rt-14-dev python3
)
if [ $# -gt 0 ]; then
  PACKAGES=("$@")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
  else
    echo "deps: need root to install: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
