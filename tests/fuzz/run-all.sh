#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for SECONDS each and prints executions and findings.
#   tests/fuzz/run-all.sh [SECONDS] [TARGET...]
# Environment: BUILD (folder of the TALVEX_FUZZ build, default build-fuzz), JOBS (targets at once,
# default 1), FUZZ_FLAGS (extra libFuzzer flags). Each target grows its own corpus under
# $BUILD/fuzz-work/<target>/corpus from the committed seeds; inputs that fail are written to
# $BUILD/fuzz-work/<target>/findings/ (copy them into tests/fuzz/corpus/<target>/ once the fault is mended).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
build=${BUILD:-build-fuzz}
jobs=${JOBS:-1}
if [ ! -d "$build/tests/fuzz" ]; then
  echo "no fuzz build in $build: CC=clang-16 CXX=clang++-16 cmake -S . -B $build -G Ninja -DTALVEX_FUZZ=ON && cmake --build $build" >&2
  exit 2
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_target.cpp; do
    t=$(basename "$f" _target.cpp)
    targets+=("$t")
  done
fi

run_one() {
  local t=$1 work="$build/fuzz-work/$1"
  mkdir -p "$work/corpus" "$work/findings"
  local log="$work/last-run.log"
  # libFuzzer's exit status says whether it found something; the summary below reports it.
  "$build/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" ${FUZZ_FLAGS:-} "$work/corpus" "tests/fuzz/corpus/$t" >"$log" 2>&1 || true
  local execs findings
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || echo "?")
  findings=$(find "$work/findings" -type f | wc -l)
  printf '%-14s %12s executions  %3s finding(s)  log %s\n' "$t" "${execs:-?}" "$findings" "$log"
}
export -f run_one
export build seconds FUZZ_FLAGS
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}
