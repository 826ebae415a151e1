#!/usr/bin/env bash
# Inside the call rig's "ours" namespace (see run.sh): a private PulseAudio whose microphone plays a
# steady tone, then the vitest run inside the headless desktop rig.
set -euo pipefail

web_app=$(cd "$(dirname "$0")/../.." && pwd)
root=$(cd "$web_app/../.." && pwd)
work=$VELMARA_DESKTOP_TEST_WORK

ip link set lo up
pulse_dir="$VELMARA_RIG_DIR/pulse"
pulse_env=$(bash "$root/scripts/pulse-test-env.sh" start "$pulse_dir" $$)
set -a
eval "$pulse_env"
set +a
writer=
finish() {
  [ -n "$writer" ] && kill "$writer" 2>/dev/null
  bash "$root/scripts/pulse-test-env.sh" stop "$pulse_dir" || true
}
trap finish EXIT

# The microphone: a steady tone at the source's own rate, as a sound card's microphone delivers it.
# The pipe source takes whatever the FIFO holds as fast as it comes, so a writer that is not paced
# floods the program's capture with audio far faster than real time, and on a loaded machine that
# flood starves the sound server and the program's audio threads. Non-blocking writes: while nobody
# records, the audio of that time is lost instead of arriving late in one burst. It runs at the
# real-time priority of a sound card's driver (the tests run as root): at normal priority other
# work on the machine holds it back, and the microphone goes silent for as long.
export VELMARA_MICROPHONE_TONE_HZ=600
audio_priority=()
[ "$(id -u)" -eq 0 ] && audio_priority=(chrt -f 5)
"${audio_priority[@]}" python3 - "$VELMARA_PULSE_MIC_FIFO" "$VELMARA_PULSE_MIC_RATE" "$VELMARA_MICROPHONE_TONE_HZ" <<'PY' &
import math, os, struct, sys, time
fifo, rate, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
period = rate // math.gcd(rate, hz)
chunk = 2048  # samples: a write of at most PIPE_BUF bytes goes whole or not at all
tone = b"".join(struct.pack("<h", int(0.3 * 32767 * math.sin(2 * math.pi * hz * i / rate)))
                for i in range(chunk + period))
out = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
start = time.monotonic()
written = 0
while True:
    due = int((time.monotonic() - start + 0.02) * rate)  # 20 ms ahead, so the source never starves
    while written < due:
        n = min(due - written, chunk)
        at = written % period
        try:
            os.write(out, tone[2 * at:2 * (at + n)])
        except BlockingIOError:
            pass  # written or lost, time moves on
        written += n
    time.sleep(0.005)
PY
writer=$!

cd "$web_app"
/usr/bin/python3 "$root/infra/desktop-rig/desktop_rig.py" --work "$work/rig" -- \
  npx --no-install vitest run --config vitest.desktop-calls.config.ts "$@"
