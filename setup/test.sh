#!/usr/bin/env bash
# Sets up, builds and runs every test. Tests that need a display, a session bus or a sound server start
# private ones of their own (tests/env/run-in-env.sh), so this runs on a headless machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash setup/setup.sh
bash setup/build.sh "$@"
cd "${BUILD_DIR:-build}"
jobs=$(nproc)
ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600
