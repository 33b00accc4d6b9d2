#!/usr/bin/env bash
# Sets up, builds and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash setup/setup.sh
bash setup/build.sh -DTALVEX_TESTS=OFF -DTALVEX_BENCH=OFF
exec "${BUILD_DIR:-build}/app/talvex" "$@"
