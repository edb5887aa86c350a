#!/usr/bin/env bash
# Runs the benchmarks of a Release build folder (default build/bench): the
# traffic benchmarks with the peak memory of one nlbwmon conversion, the
# lenient JSON reader on large Pi-hole answers, then the
# load benchmark of the server beside nginx (bench/load.sh); the render
# benchmark of the dashboard page, the memory of an open tab over many
# redraws (bench/page_memory.mjs) and the page's GETs under slow request
# bodies (bench/slow_bodies.mjs) run between them. Last, the soak benchmark
# of the server's private memory (bench/soak.mjs), some 40 minutes.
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
"$build/bench/json_bench"
echo
node bench/render.mjs "$build"
echo
# The memory of an open tab over 1000 redraws.
node bench/page_memory.mjs "$build"
echo
node bench/slow_bodies.mjs "$build"
echo
bash "$(dirname "$0")/load.sh" "$build"
echo
# The reply time of kept-alive polls against fake Pi-holes that write like real ones.
node bench/latency.mjs "$build"
echo
# Private memory once warm, two servers side by side for 10 + 30 minutes.
node bench/soak.mjs "$build"
