#!/usr/bin/env bash
# Call speed and memory, printed as figures (not a test):
#  - in the desktop program (its test build) with the native core, calling baresip through
#    kamailio over WebSocket in the call rig (needs root for the rig's network namespaces): time from
#    pressing Call to the far end ringing, from the far end answering to audio both ways, and the
#    whole program's PSS during a call;
#  - in Debian's chromium with the fake provider: time from pressing Call to the provider having
#    the call, and from the far end answering to audio both ways.
# Goals: audio both ways within 1.5 s of the far end answering; program PSS during a call under 300 MiB.
#   VELMARA_CALL_SPEED_CALLS   calls per measurement (default 5)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
work=$root/build/call-speed
mkdir -p "$work"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target velmara_desktop_probe

export VELMARA_CALL_SPEED=1
status=0
bash "$root/clients/web-app/tests/desktop-calls/run.sh" --probe "$build/clients/desktop-app/velmara_desktop_probe" \
  --work "$work/desktop" || status=1
VELMARA_BROWSER_SKIP_BUILD=1 bash "$root/clients/web-app/tests/browser/run.sh" || status=1

echo
echo "=== call speed ==="
cat "$work/desktop/call-speed.txt" 2>/dev/null || echo "(no figures from the desktop program)"
cat "$root/build/browser-tests/call-speed.txt" 2>/dev/null || echo "(no figures from chromium)"
exit "$status"
