#!/usr/bin/env bash
# Sets up the machine, builds both DLLs (win32 and win64), the 32-bit host build, the Windows
# Installer package and the sanitizer builds, and runs every test. The DLLs come first: the
# host builds' tests run them; the package needs both DLLs and the 32-bit velmor that
# harvests the 32-bit one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# VELMOR_JOBS: build and test jobs (default: every core); VELMOR_FUZZ_SECONDS: how long each
# fuzz target runs (default 30, what CI uses).
jobs=${VELMOR_JOBS:-$(nproc)}
export VELMOR_JOBS=$jobs
# One compiler cache for every build, the guide test's builds of a copy of the sources among
# them (tests/guide): paths under this folder are hashed relative to it, so the copy's
# unchanged files are the objects the builds before it made. The copy's builds take the
# launcher from the environment, the presets here from the command line.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
for preset in win32 win64 host32 package asan tsan fuzz; do
  echo "== $preset"
  cmake --preset "$preset" -DVELMOR_FUZZ_SECONDS="${VELMOR_FUZZ_SECONDS:-30}" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
