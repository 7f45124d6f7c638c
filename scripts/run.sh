#!/usr/bin/env bash
# Sets up the machine, builds both DLLs, the host build and the 32-bit host build, and runs
# the main job on each shipped file: the DLL itself registered, created, called and
# unregistered on Linux. The 64-bit velmor runs the x64 DLL natively, and hands the 32-bit
# DLL to the 32-bit velmor, whose loader runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=${VELMOR_JOBS:-$(nproc)}  # VELMOR_JOBS: build jobs (default: every core)
for preset in win32 win64 host host32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
build/host/velmor demo --module build/win64/Torvane_VELMOR.DLL
echo
exec build/host/velmor demo --module build/win32/Torvane_VELMOR.DLL
