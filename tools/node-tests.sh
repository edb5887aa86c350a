#!/usr/bin/env bash
# Runs the end-to-end and browser tests (node:test) against the binaries of the
# given build folder. Does nothing while there are none.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/test}")
mapfile -t files < <(ls tests/node/*.test.mjs tests/e2e/*.test.mjs tests/browser/*.test.mjs 2>/dev/null || true)
if ((${#files[@]} == 0)); then
  exit 0
fi
OMBREL_BUILD_DIR="$build" node --test --test-concurrency=4 "${files[@]}"
