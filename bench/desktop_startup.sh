#!/usr/bin/env bash
# Start-up speed and memory of the desktop program: starts it under Xvfb with a private D-Bus
# session and prints the time from launch to the first painted page, then, after 30 s idle, the
# total memory of the program and all its processes (PSS summed from /proc/<pid>/smaps_rollup).
# Two starts: the first on a new user profile, the second on the profile the first left. The CPU
# time the program used until the first paint is printed too: on a busy machine the wall time grows.
#
#   bench/desktop_startup.sh [PATH-TO-velmara_desktop_probe]
#     VELMARA_IDLE_SECONDS  idle time before the memory is read (default 30)
#
# The probe is the test build of the program (same start-up; it also reports the first paint).
# Goals: first page under 1.5 s, under 250 MiB PSS.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
probe=${1:-$root/build/release/clients/desktop-app/velmara_desktop_probe}
idle=${VELMARA_IDLE_SECONDS:-30}

if [ ! -x "$probe" ]; then
  echo "desktop_startup: no probe at $probe (build the velmara_desktop_probe target, or pass its path)" >&2
  exit 2
fi
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi  # Chromium's sandbox refuses root

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One start, inside the virtual display: prints "first_paint_ms N" and "pss_kib N".
cat >"$work/one_start.sh" <<'INNER'
set -euo pipefail
probe=$1 work=$2 idle=$3
printf 'wait-painted 60000\nsleep %d\nquit\n' $(( (idle + 30) * 1000 )) >"$work/steps.txt"
launched=$(date +%s%3N)
VELMARA_PROBE_STEPS="$work/steps.txt" "$probe" >"$work/out.txt" 2>&1 &
pid=$!
for _ in $(seq 600); do grep -q '^probe: painted ' "$work/out.txt" && break; sleep 0.1; done
painted=$(sed -n 's/^probe: painted .*epoch-ms=\([0-9]*\).*/\1/p' "$work/out.txt" | head -n 1)
[ -n "$painted" ] || { echo "no painted page"; cat "$work/out.txt"; kill "$pid"; exit 1; }
descendants() {  # the process and every process below it
  echo "$1"
  for child in $(awk -v p="$1" '$4 == p {print $1}' /proc/[0-9]*/stat 2>/dev/null); do descendants "$child"; done
}
# CPU time spent by then (user and system, children included): tells a busy machine from a slow start.
ticks=0
for p in $(descendants "$pid"); do
  t=$(awk '{sub(/^.*\) /, ""); print $12 + $13 + $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
  ticks=$((ticks + ${t:-0}))
done
echo "first_paint_ms $((painted - launched))"
echo "cpu_ms $((ticks * 1000 / $(getconf CLK_TCK)))"
sleep "$idle"
total=0
for p in $(descendants "$pid"); do
  kib=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
  total=$((total + ${kib:-0}))
done
echo "processes $(descendants "$pid" | wc -l)"
echo "pss_kib $total"
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
INNER

export XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
# A runtime folder of its own, so a Velmara the user runs does not take the measured start as a second launch.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
for start in "new profile" "existing profile"; do
  out=$(xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- bash "$work/one_start.sh" "$probe" "$work" "$idle" 2>/dev/null)
  paint=$(sed -n 's/^first_paint_ms //p' <<<"$out")
  pss=$(sed -n 's/^pss_kib //p' <<<"$out")
  processes=$(sed -n 's/^processes //p' <<<"$out")
  cpu=$(sed -n 's/^cpu_ms //p' <<<"$out")
  [ -n "$paint" ] && [ -n "$pss" ] || { echo "desktop_startup: the start failed:"; echo "$out"; exit 1; }
  printf '%-17s first painted page %5d ms (goal < 1500; %d ms of CPU)   memory after %d s idle %6.1f MiB PSS in %d processes (goal < 250)\n' \
    "$start:" "$paint" "$cpu" "$idle" "$(awk -v k="$pss" 'BEGIN {print k / 1024}')" "$processes"
done
