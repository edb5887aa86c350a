#!/usr/bin/env bash
# Load benchmark of the dashboard server: starts ombrel-server in demo mode on
# a free loopback port (its own temporary settings, home and a stub browser)
# and runs wrk against /api/state and then /healthz, printing requests per
# second and latency for each. Not part of the test suite.
#
#   bench/load.sh [build dir] [seconds per path] [connections]
#   defaults: build/release, 10, 4
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build/release}")
seconds=${2:-10}
connections=${3:-4}
threads=$((connections < 2 ? connections : 2))
server="$build/src/app/ombrel-server"

if [[ ! -x "$server" ]]; then
  echo "no server program at $server; build it first (make build)" >&2
  exit 1
fi
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrel-bench-XXXXXX")
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/.config" "$work/bin" "$work/tmp"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/xdg-open"
chmod 755 "$work/bin/xdg-open"

env -u TARVOLIN_ALLOWED_HOSTS -u TARVOLIN_PORT -u TARVOLIN_POLL_S \
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" TMPDIR="$work/tmp" \
  PATH="$work/bin:$PATH" \
  "$server" --demo --open=false --port 0 --config-dir "$work/settings" > "$work/stdout" 2>&1 &
pid=$!

url=""
for _ in $(seq 1 300); do
  url=$(sed -n 's/.* is ready at \(http:\/\/127\.0\.0\.1:[0-9]*\/\)$/\1/p' "$work/stdout" | head -n 1)
  [[ -n "$url" ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/stdout" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$url" ]] || { echo "the server did not get ready" >&2; cat "$work/stdout" >&2; exit 1; }

echo "ombrel-server at $url (demo), ${seconds}s per path, $connections connections, $threads threads"
for path in api/state healthz; do
  echo
  echo "== /$path"
  wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency "$url$path" |
    grep -E 'Requests/sec|Latency|50%|90%|99%|requests in|Non-2xx|Socket errors'
done
