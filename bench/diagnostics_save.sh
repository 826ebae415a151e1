#!/usr/bin/env bash
# Speed and memory of saving a call-diagnostics bundle from the page: the desktop program (its test
# probe build) runs under Xvfb; the page builds a 26 MiB bundle (random bytes in one file) and hands
# it to save_call_diagnostics through the bridge as the front-end does (src/shared/desktop/
# base64-parts.ts, bundled here as it is): a worker of the program's own front-end build encodes
# the body as Base64 a block at a time while the page hands the blocks already made to the host.
# The program writes it to a new folder. Each save runs in a program of its own, as a call's one
# save would. Prints, per save, the time from the page's bytes to the reply, when the last part
# left the page, the longest pause of the page's main thread meanwhile, the CPU time the program
# and the page's renderer spent, and the program's peak memory during the save above what it held
# just before (the kernel's peak-RSS mark, reset before the save); the saved file is compared with
# the page's bytes (SHA-256).
#
#   bench/diagnostics_save.sh [PATH-TO-velmara_desktop_probe]
#     VELMARA_SAVES  saves to measure, each in a new program (default 3)
#     VELMARA_SAVE_WAY  "parts" (default, as the front-end does) or "whole": the page encodes the
#                    whole body first and hands the text over in one call, as it did before; with
#                    "both" the saves alternate between the two, for a comparison at the same load
#
# Goals: under 1 s from the page to the saved files, and under 2.5 x the body size in extra memory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
probe=${1:-$root/build/release/clients/desktop-app/velmara_desktop_probe}
saves=${VELMARA_SAVES:-3}
way=${VELMARA_SAVE_WAY:-parts}
case $way in parts|whole|both) ;; *) echo "diagnostics_save: VELMARA_SAVE_WAY is parts, whole or both" >&2; exit 2 ;; esac

if [ ! -x "$probe" ]; then
  echo "diagnostics_save: no probe at $probe (build the velmara_desktop_probe target, or pass its path)" >&2
  exit 2
fi
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi  # Chromium's sandbox refuses root

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"

# The front-end's encoder and its parts as one script for the page; the worker is the program's
# own (its front-end build), so the page's policy lets it run.
worker=$(cd "$(dirname "$probe")/web-app-dist/assets" 2>/dev/null && ls base64-worker-*.js 2>/dev/null | head -n 1) || true
if [ -z "$worker" ]; then
  echo "diagnostics_save: no base64-worker-*.js in $(dirname "$probe")/web-app-dist/assets (rebuild the probe)" >&2
  exit 2
fi
encoder=$(cd "$root/clients/web-app" && printf 'export { base64Encode, base64Length } from "./src/shared/desktop/base64";\nexport { base64Parts } from "./src/shared/desktop/base64-parts";\n' |
  npx --no-install esbuild --bundle --format=iife --global-name=velmaraBase64 --minify --target=chrome102 \
  --log-level=error --loader=ts --sourcefile=bench-entry.ts | tr -d '\n')
# The body: a header naming one file of 26 MiB, then the file's bytes, and their SHA-256.
prepare='(function(n){var size=26*1048576;var e=new TextEncoder();var h=e.encode(JSON.stringify({folder:"bench-"+n,files:[{name:"audio.bin",size:size}]}));var b=new Uint8Array(4+h.length+size);new DataView(b.buffer).setUint32(0,h.length);b.set(h,4);for(var i=4+h.length;i<b.length;i+=65536)crypto.getRandomValues(b.subarray(i,Math.min(i+65536,b.length)));window.__benchBytes=b;return crypto.subtle.digest("SHA-256",b.subarray(4+h.length)).then(function(d){return [b.length,Array.from(new Uint8Array(d),function(x){return (x+256).toString(16).slice(1)}).join("")]})})'
# From the page's bytes to the reply. A timer every 5 ms notes the longest pause of the main thread.
save_parts='(function(){'"$encoder"';var host=window.__VELMARA_DESKTOP__;var b=window.__benchBytes;window.__benchBytes=null;var t=performance.now();var last=t,pause=0,timer=setInterval(function(){var now=performance.now();pause=Math.max(pause,now-last);last=now},5);var handed=0;var parts=velmaraBase64.base64Parts(b,function(){return new Worker("/assets/'"$worker"'",{type:"module"})});var counted={length:velmaraBase64.base64Length(b.length),parts:{[Symbol.asyncIterator]:function(){return {next:function(){return parts.next().then(function(step){if(step.done)handed=performance.now()-t;return step})},return:function(){return parts.return()}}}}};b=null;return host.invokeRaw("save_call_diagnostics",counted).then(function(path){clearInterval(timer);return [Math.round(performance.now()-t),JSON.parse(path),Math.round(handed),Math.round(Math.max(pause,performance.now()-last))]})})()'
save_whole='(function(){'"$encoder"';var host=window.__VELMARA_DESKTOP__;var b=window.__benchBytes;window.__benchBytes=null;var t=performance.now();var last=t,pause=0,timer=setInterval(function(){var now=performance.now();pause=Math.max(pause,now-last);last=now},5);var text=velmaraBase64.base64Encode(b);b=null;var p=host.invokeRaw("save_call_diagnostics",text);text=null;var handed=performance.now()-t;return p.then(function(path){clearInterval(timer);return [Math.round(performance.now()-t),JSON.parse(path),Math.round(handed),Math.round(Math.max(pause,performance.now()-last))]})})()'
# CPU ticks (user + system) of the program and of its helper processes (the page's renderer).
cpu_ticks='echo cpu-program $(awk "{sub(/^.*\\) /, \"\"); print \$12 + \$13}" /proc/$PPID/stat) cpu-helpers $(for c in $(pgrep -P $PPID); do for d in $c $(pgrep -P $c); do awk "{sub(/^.*\\) /, \"\"); print \$12 + \$13}" /proc/$d/stat; done; done | awk "{s += \$1} END {print s + 0}")'
: >"$work/out.txt"
: >"$work/ways.txt"
echo "machine load before (1, 5, 15 min): $(cut -d" " -f1-3 /proc/loadavg)"
for n in $(seq "$saves"); do
  {
    echo "wait-painted 60000"
    echo "js-await ${prepare}($n)"
    echo "exec echo 5 > /proc/\$PPID/clear_refs; grep VmRSS /proc/\$PPID/status; $cpu_ticks"
    if [ "$way" = whole ] || { [ "$way" = both ] && [ $((n % 2)) -eq 0 ]; }; then
      echo "js-await $save_whole"; echo whole >>"$work/ways.txt"
    else
      echo "js-await $save_parts"; echo parts >>"$work/ways.txt"
    fi
    echo "exec grep VmHWM /proc/\$PPID/status; $cpu_ticks"
    echo "quit"
  } >"$work/steps.txt"
  VELMARA_PROBE_STEPS="$work/steps.txt" xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- "$probe" \
    >"$work/one.txt" 2>&1 || { echo "diagnostics_save: the program failed:"; tail -n 30 "$work/one.txt"; exit 1; }
  cat "$work/one.txt" >>"$work/out.txt"
done

python3 - "$work/out.txt" "$work/ways.txt" <<'PY'
import hashlib, json, os, re, sys
lines = [l[len("probe: "):] for l in open(sys.argv[1], errors="replace").read().splitlines() if l.startswith("probe: ")]
ways = open(sys.argv[2]).read().split()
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
    print("save %d (%s): %.1f MiB body, %5d ms from the page to the reply (goal < 1000): last part handed over at %d ms, "
          "the rest %d ms, the page's main thread paused %d ms at most (CPU: program %d ms, page's renderer %d ms)   "
          "program's extra peak memory %6.1f MiB = %.2f x the body (goal < 2.5)   [file %s]"
          % (n + 1, ways[n], body_bytes / 1048576, took_ms, handed_ms, took_ms - handed_ms, pause_ms, program_cpu,
             helpers_cpu, extra / 1048576, extra / body_bytes, "complete" if same else "DIFFERS FROM THE PAGE'S BYTES"))
sys.exit(1 if failed or not results else 0)
PY
