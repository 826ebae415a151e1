#!/usr/bin/env bash
# Runs a command with a loopback of its own (a new network namespace) where the machine allows it
# (root), so fixed ports such as the development back-end's meet no other run; else on the
# machine's loopback.
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' bash "$@"
fi
echo "no private network namespace (not root); using the machine's loopback ports" >&2
exec "$@"
