#!/usr/bin/env bash
# Sets up the machine, builds the DLL and the host build, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=${VELMOR_JOBS:-$(nproc)}  # VELMOR_JOBS: build jobs (default: every core)
for preset in win32 host; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
exec build/host/velmor demo
