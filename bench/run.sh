#!/usr/bin/env bash
# Runs the benchmarks of a Release build folder (default build/bench) and
# reports their times and the peak memory of one nlbwmon conversion.
set -euo pipefail
build="${1:-build/bench}"
bench="$build/bench/traffic_bench"

"$bench" --benchmark_counters_tabular=true
echo
"$bench" --peak-import
if [ -x /usr/bin/time ]; then
  /usr/bin/time -f "whole conversion run: %e s, peak resident memory %M KiB" "$bench" --peak-import >/dev/null
fi
echo
node bench/render.mjs "$build"
