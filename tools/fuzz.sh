#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for the given seconds each, on a
# working corpus seeded from tests/fuzz/corpus, and prints the executions of
# each. A target that finds a crash leaves its input in build folder/crashes.
# The targets run in a network namespace of their own (unshare -n) when that
# is possible, so that no code under test can reach the network.
#   tools/fuzz.sh build/fuzz 60 [target...]
set -euo pipefail
build=${1:?build folder}
seconds=${2:-60}
shift 2 || true
root=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/tests/fuzz/fuzz_*; do targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi
isolate=()
if unshare -n true 2>/dev/null; then isolate=(unshare -n); fi
mkdir -p "$build/corpus" "$build/crashes" "$build/logs"
failed=0
for name in "${targets[@]}"; do
  work="$build/corpus/$name"
  mkdir -p "$work"
  log="$build/logs/$name.log"
  status=0
  "${isolate[@]}" "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$name-" -rss_limit_mb=4096 \
    "$work" "$root/tests/fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz_$name: FOUND a failure after $runs executions (see $log)"
  else
    echo "fuzz_$name: $runs executions, nothing found"
  fi
done
exit $failed
