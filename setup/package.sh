#!/usr/bin/env bash
# Sets up, builds a release tree (${BUILD_DIR:-build-release}, without tests and benchmarks) and makes
# the installable Debian package in it: talvex-app_<version>_<arch>.deb, then checks it with lintian
# (an error fails the script; warnings are shown).
set -euo pipefail
cd "$(dirname "$0")/.."
bash setup/setup.sh
BUILD_DIR=${BUILD_DIR:-build-release} bash setup/build.sh -DCMAKE_BUILD_TYPE=Release -DTALVEX_TESTS=OFF \
  -DTALVEX_BENCH=OFF "$@"
cd "${BUILD_DIR:-build-release}"
cpack -G DEB
lintian --fail-on error "$PWD"/talvex-app_*.deb
ls -1 "$PWD"/talvex-app_*.deb
