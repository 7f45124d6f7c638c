#!/usr/bin/env bash
# Installs every Debian package the project needs on a fresh Debian 12 machine.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-tools mingw-w64-i686-dev
  libffi-dev libhivex-dev libhivex-bin python3-hivex
  python3 python3-pefile
  libgtest-dev libgmock-dev libbenchmark-dev
  pkg-config faketime
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  # apt's own progress goes to a log; the terminal gets one line, or the log's end on failure.
  log="${TMPDIR:-/tmp}/velmor-setup.log"
  echo "setup: installing ${#missing[@]} packages (${missing[*]}); log in $log"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  if ! { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "setup: installing failed; see $log" >&2
    exit 1
  fi
fi
