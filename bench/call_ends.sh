#!/usr/bin/env bash
# How fast a call that does not connect ends, printed as figures (not a test), from the call core's
# rig tests against kamailio (the local profile's registrar settings) and sipp in the call rig's
# network namespaces (needs root):
#  - hang-up to "ended" while the far end rings (sipp answers 180 and nothing else), and
#  - place_call to "ended" for a number nobody has (407 challenge, then 404).
# Goal: both within 1 s.
#   VELMARA_CALL_ENDS_RUNS   runs of each (default 5)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
runs=${VELMARA_CALL_ENDS_RUNS:-5}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target velmara_sip_call_rig_tests >/dev/null

tests=$build/core/transport/call/velmara_sip_call_rig_tests
filter='Cases/HangupWhileRinging.EndsAtOnceAndTheFarEndStopsRinging/a_second_into_ringing:CallCoreRigTest.ANumberNobodyHasEndsWithNotFoundWithinASecond'
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
bash "$root/infra/netns/run-in-rig.sh" "$tests" --gtest_filter="$filter" --gtest_repeat="$runs" >"$log" 2>&1 || status=1
if [ "$status" -ne 0 ]; then
  echo "some runs failed (their figures are left out or over the goal):" >&2
  grep -E -B8 '^\[  FAILED  \] [A-Za-z]' "$log" | grep -v '^\[.*\] \[info\]' >&2 || tail -n 40 "$log" >&2
fi

summary() {  # pattern
  grep -F "$1" "$log" | sed -E 's/.* ([0-9.]+) ms$/\1/' | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "no figures"; exit 1 }
           printf "median %.1f ms, min %.1f, max %.1f (%d runs)\n", v[int((NR + 1) / 2)], v[1], v[NR], NR }'
}

echo "=== calls that do not connect (call core, kamailio + sipp in the call rig) ==="
echo "  hang-up while ringing -> ended:     $(summary 'a_second_into_ringing: hang-up to ended')   goal: within 1000 ms"
echo "  place_call, number not found -> ended: $(summary 'dial to ended on 404')   goal: within 1000 ms"
exit "$status"
