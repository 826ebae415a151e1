#!/usr/bin/env bash
# Speed and memory of saving a call-diagnostics bundle from the page: the desktop program (its test
# probe build) runs under Xvfb; the page builds a 26 MiB bundle (random bytes in one file) and hands
# it to save_call_diagnostics through the front-end's own invokeRaw (src/shared/desktop/bridge.ts,
# bundled here as it is): the bytes go as a Blob, which the browser engine carries to the program
# as a download into its private folder. The program writes the bundle to a new folder. Each save
# runs in a program of its own, as a call's one save would. Prints, per save, the time from the
# page's bytes to the reply, when invokeRaw had handed the body over (the page's synchronous part),
# the longest pause of the page's main thread meanwhile, the CPU time the program and the page's
# renderer spent, and the program's peak memory during the save above what it held just before
# (the kernel's peak-RSS mark, reset before the save); the saved file is compared with the page's
# bytes (SHA-256), and the program's folder for incoming bodies must be empty afterwards.
#
#   bench/diagnostics_save.sh [PATH-TO-velmara_desktop_probe]
#     VELMARA_SAVES  saves to measure, each in a new program (default 3)
#
# Goals: under 1 s from the page to the saved files, and under 2.5 x the body size in extra memory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
probe=${1:-$root/build/release/clients/desktop-app/velmara_desktop_probe}
saves=${VELMARA_SAVES:-3}

if [ ! -x "$probe" ]; then
  echo "diagnostics_save: no probe at $probe (build the velmara_desktop_probe target, or pass its path)" >&2
  exit 2
fi
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi  # Chromium's sandbox refuses root

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"

# The front-end's bridge as one script for the page.
bridge=$(cd "$root/clients/web-app" && printf 'export { invokeRaw } from "./src/shared/desktop/bridge";\n' |
  npx --no-install esbuild --bundle --format=iife --global-name=velmaraBridge --minify --target=chrome102 \
  --log-level=error --loader=ts --sourcefile=bench-entry.ts --tsconfig=tsconfig.json | tr -d '\n')
# The body: a header naming one file of 26 MiB, then the file's bytes, and their SHA-256.
prepare='(function(n){var size=26*1048576;var e=new TextEncoder();var h=e.encode(JSON.stringify({folder:"bench-"+n,files:[{name:"audio.bin",size:size}]}));var b=new Uint8Array(4+h.length+size);new DataView(b.buffer).setUint32(0,h.length);b.set(h,4);for(var i=4+h.length;i<b.length;i+=65536)crypto.getRandomValues(b.subarray(i,Math.min(i+65536,b.length)));window.__benchBytes=b;return crypto.subtle.digest("SHA-256",b.subarray(4+h.length)).then(function(d){return [b.length,Array.from(new Uint8Array(d),function(x){return (x+256).toString(16).slice(1)}).join("")]})})'
# From the page's bytes to the reply. A timer every 5 ms notes the longest pause of the main thread.
save='(function(){'"$bridge"';var b=window.__benchBytes;window.__benchBytes=null;var t=performance.now();var last=t,pause=0,timer=setInterval(function(){var now=performance.now();pause=Math.max(pause,now-last);last=now},5);var p=velmaraBridge.invokeRaw("save_call_diagnostics",b);b=null;var handed=performance.now()-t;return p.then(function(path){clearInterval(timer);return [Math.round(performance.now()-t),path,Math.round(handed),Math.round(Math.max(pause,performance.now()-last))]})})()'
# CPU ticks (user + system) of the program and of its helper processes (the page's renderer).
cpu_ticks='echo cpu-program $(awk "{sub(/^.*\\) /, \"\"); print \$12 + \$13}" /proc/$PPID/stat) cpu-helpers $(for c in $(pgrep -P $PPID); do for d in $c $(pgrep -P $c); do awk "{sub(/^.*\\) /, \"\"); print \$12 + \$13}" /proc/$d/stat; done; done | awk "{s += \$1} END {print s + 0}")'
: >"$work/out.txt"
echo "machine load before (1, 5, 15 min): $(cut -d" " -f1-3 /proc/loadavg)"
for n in $(seq "$saves"); do
  {
    echo "wait-painted 60000"
    echo "js-await ${prepare}($n)"
    echo "exec echo 5 > /proc/\$PPID/clear_refs; grep VmRSS /proc/\$PPID/status; $cpu_ticks"
    echo "js-await $save"
    echo "exec grep VmHWM /proc/\$PPID/status; $cpu_ticks"
    echo "quit"
  } >"$work/steps.txt"
  VELMARA_PROBE_STEPS="$work/steps.txt" xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- "$probe" \
    >"$work/one.txt" 2>&1 || { echo "diagnostics_save: the program failed:"; tail -n 30 "$work/one.txt"; exit 1; }
  cat "$work/one.txt" >>"$work/out.txt"
done

python3 - "$work/out.txt" "$XDG_DATA_HOME/com.velmara.desktop/incoming-bodies" <<'PY'
import hashlib, json, os, re, sys
lines = [l[len("probe: "):] for l in open(sys.argv[1], errors="replace").read().splitlines() if l.startswith("probe: ")]
incoming = sys.argv[2]
results = [json.loads(l[len("result "):]) for l in lines if l.startswith("result ")]
rss = [int(m.group(1)) for l in lines for m in [re.search(r"VmRSS:\s+(\d+) kB", l)] if m]
hwm = [int(m.group(1)) for l in lines for m in [re.search(r"VmHWM:\s+(\d+) kB", l)] if m]
cpu = [(int(m.group(1)), int(m.group(2))) for l in lines for m in [re.search(r"cpu-program (\d+) cpu-helpers (\d+)", l)] if m]
tick_ms = 1000 / os.sysconf("SC_CLK_TCK")
failed = False
for n in range(len(results) // 2):
    (body_bytes, digest), saved = results[2 * n]["ok"], results[2 * n + 1]
    if "ok" not in saved:
        print("save %d failed: %s" % (n + 1, saved)); failed = True; continue
    took_ms, path, handed_ms, pause_ms = saved["ok"]
    with open(os.path.join(path, "audio.bin"), "rb") as f:
        same = hashlib.sha256(f.read()).hexdigest() == digest
    failed = failed or not same
    extra = (hwm[n] - rss[n]) * 1024
    program_cpu = (cpu[2 * n + 1][0] - cpu[2 * n][0]) * tick_ms
    helpers_cpu = (cpu[2 * n + 1][1] - cpu[2 * n][1]) * tick_ms
    print("save %d: %.1f MiB body, %5d ms from the page to the reply (goal < 1000): the page's part done at %d ms, "
          "the rest %d ms, the page's main thread paused %d ms at most (CPU: program %d ms, page's renderer %d ms)   "
          "program's extra peak memory %6.1f MiB = %.2f x the body (goal < 2.5)   [file %s]"
          % (n + 1, body_bytes / 1048576, took_ms, handed_ms, took_ms - handed_ms, pause_ms, program_cpu,
             helpers_cpu, extra / 1048576, extra / body_bytes, "complete" if same else "DIFFERS FROM THE PAGE'S BYTES"))
left = os.listdir(incoming) if os.path.isdir(incoming) else []
if left:
    print("left in the folder for incoming bodies: %s" % left); failed = True
sys.exit(1 if failed or not results else 0)
PY
