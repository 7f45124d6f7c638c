#!/usr/bin/env bash
# Sets up the machine, builds the DLL, the 32-bit host build, the Windows Installer package
# and the sanitizer builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# VELMOR_JOBS: build and test jobs (default: every core); VELMOR_FUZZ_SECONDS: how long each
# fuzz target runs (default 30, what CI uses).
jobs=${VELMOR_JOBS:-$(nproc)}
# The package needs the DLL and the 32-bit velmor that harvests it: it comes after both.
for preset in win32 host32 package asan tsan fuzz; do
  echo "== $preset"
  cmake --preset "$preset" -DVELMOR_FUZZ_SECONDS="${VELMOR_FUZZ_SECONDS:-30}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
