#!/usr/bin/env bash
# Installs everything the project needs on Debian 12: the packages listed in setup/packages.txt and the
# pinned prebuilt speech-recognition libraries (npm ci). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=()
[ "$(id -u)" = 0 ] || sudo_cmd=(sudo)

mapfile -t wanted < <(grep -v -E '^\s*(#|$)' setup/packages.txt)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm comes with the machine's Node.js where it has one; Debian's own packages otherwise.
if ! command -v npm >/dev/null 2>&1; then
  "${sudo_cmd[@]}" apt-get install -y -qq nodejs npm
fi

if [ ! -f node_modules/.package-lock.json ] || ! cmp -s package-lock.json node_modules/.talvex-lock; then
  npm ci --ignore-scripts --no-audit --no-fund
  cp package-lock.json node_modules/.talvex-lock
fi

# The page's browser tests have their own pinned packages (Playwright drives Debian's chromium).
if [ ! -f tests/page/node_modules/.package-lock.json ] || ! cmp -s tests/page/package-lock.json tests/page/node_modules/.talvex-lock; then
  (cd tests/page && npm ci --ignore-scripts --no-audit --no-fund)
  cp tests/page/package-lock.json tests/page/node_modules/.talvex-lock
fi
