#!/usr/bin/env bash
# Runs the end-to-end and browser tests (node:test) against the binaries of the
# given build folder, in a network namespace of loopback only, so that no
# server, fake or browser they start can send anything off the machine. Does
# nothing while there are none.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/test}")
mapfile -t files < <(ls tests/node/*.test.mjs tests/e2e/*.test.mjs tests/browser/*.test.mjs 2>/dev/null || true)
if ((${#files[@]} == 0)); then
  exit 0
fi
OMBREL_BUILD_DIR="$build" exec tools/loopback-only.sh node --test --test-concurrency=4 "${files[@]}"
