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

# The microphone: a steady tone, written as fast as the pipe source reads it.
export VELMARA_MICROPHONE_TONE_HZ=600
python3 - "$VELMARA_PULSE_MIC_FIFO" "$VELMARA_PULSE_MIC_RATE" "$VELMARA_MICROPHONE_TONE_HZ" <<'PY' &
import math, struct, sys
fifo, rate, hz = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
period = int(rate / math.gcd(int(rate), int(hz)))
chunk = b"".join(struct.pack("<h", int(0.3 * 32767 * math.sin(2 * math.pi * hz * i / rate))) for i in range(period))
with open(fifo, "wb", buffering=0) as out:
    while True:
        out.write(chunk * max(1, 9600 // period))
PY
writer=$!

cd "$web_app"
/usr/bin/python3 "$root/infra/desktop-rig/desktop_rig.py" --work "$work/rig" -- \
  npx --no-install vitest run --config vitest.desktop-calls.config.ts "$@"
