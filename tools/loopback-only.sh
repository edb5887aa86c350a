#!/usr/bin/env bash
# Runs a command in a network namespace of its own in which only the loopback
# interface is up, so that nothing the command starts (servers, fakes, name
# look-ups, a browser and its background services) can send a packet off the
# machine: there is no other interface and no route. The command keeps this
# process id. Needs root; a test that builds namespaces of its own still can
# inside this one.
#
# Usage: tools/loopback-only.sh <command> [<argument>…]
set -euo pipefail
if (($# == 0)); then
  echo "usage: $0 <command> [<argument>…]" >&2
  exit 2
fi
if ! unshare -n true 2>/dev/null; then
  echo "$0: cannot make a network namespace of loopback only (unshare -n needs root)" >&2
  exit 1
fi
exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
