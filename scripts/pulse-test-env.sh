#!/usr/bin/env bash
# A private PulseAudio server for audio tests: no D-Bus, no sound card, nothing shared with a
# desktop session. Its default sink is a null sink ("velmara_speaker"; record what is played from
# "velmara_speaker.monitor" with parec) and its default source a pipe source ("velmara_mic") that
# plays whatever is written into a FIFO (mono s16le at 48000 Hz). ALSA clients (PortAudio) reach
# it through the pulse ALSA plugin (libasound2-plugins).
#
#   pulse-test-env.sh start DIR [OWNER_PID]
#       Starts the server with everything under DIR (created if needed) and prints KEY=VALUE lines:
#       the client environment (XDG_RUNTIME_DIR, HOME, PULSE_SERVER) and VELMARA_PULSE_PID,
#       VELMARA_PULSE_MIC_FIFO, VELMARA_PULSE_MIC_RATE, VELMARA_PULSE_SPEAKER_MONITOR,
#       VELMARA_PULSE_SPEAKER_RATE. With OWNER_PID, the server is also stopped and DIR removed when
#       that process ends without stopping it (so a crashed test leaves nothing behind).
#   pulse-test-env.sh stop DIR
#       Stops the server started for DIR, by its pid.
#
# VELMARA_PULSE_VERBOSE=1 makes the server log everything into DIR/pulse.log.
# Runs as root too (PulseAudio warns but runs with -n and --system=no). Fails loudly when
# pulseaudio is missing: scripts/setup.sh installs it.
set -euo pipefail

die() { echo "pulse-test-env: $*" >&2; exit 1; }

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start|stop DIR [OWNER_PID]"

mic_rate=48000
speaker_rate=48000

stop_pid() {  # pid
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

case "$cmd" in
start)
  command -v pulseaudio >/dev/null || die "pulseaudio is not installed (run scripts/setup.sh)"
  command -v pactl >/dev/null || die "pactl is not installed (run scripts/setup.sh)"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  mkdir -p "$dir/runtime" "$dir/home"
  chmod 0700 "$dir/runtime" "$dir/home"

  # ALSA's default devices go to the pulse plugin whether or not the system's hook sees the server.
  cat >"$dir/home/.asoundrc" <<'EOF'
pcm.!default { type pulse }
ctl.!default { type pulse }
EOF
  cat >"$dir/server.pa" <<EOF
load-module module-native-protocol-unix
load-module module-null-sink sink_name=velmara_speaker rate=$speaker_rate channels=2
load-module module-pipe-source source_name=velmara_mic file=$dir/mic.fifo format=s16le rate=$mic_rate channels=1
set-default-sink velmara_speaker
set-default-source velmara_mic
EOF
  # A desktop's sound server runs its audio threads at real-time priority (through rtkit), so that
  # other work on the machine never starves them: as root, this one does too. At normal priority a
  # loaded machine leaves its null sink and pipe source late by tens of milliseconds, and the
  # audio tests hear gaps the program never made.
  priority=(--realtime=no --high-priority=no)
  if [ "$(id -u)" -eq 0 ]; then priority=(--realtime=yes --high-priority=yes); fi
  export XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home"
  export PULSE_SERVER="unix:$dir/runtime/pulse/native"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY
  pulseaudio -n -F "$dir/server.pa" --daemonize=yes --exit-idle-time=-1 --system=no \
    --use-pid-file=yes "${priority[@]}" --no-cpu-limit=yes \
    ${VELMARA_PULSE_VERBOSE:+-vvvv} --log-target="file:$dir/pulse.log" \
    || die "pulseaudio did not start; its log: $(cat "$dir/pulse.log" 2>/dev/null)"
  ready=
  for _ in $(seq 1 50); do
    if pactl info >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.1
  done
  [ -n "$ready" ] || die "pulseaudio does not answer; its log: $(cat "$dir/pulse.log" 2>/dev/null)"
  pid=$(cat "$dir/runtime/pulse/pid")
  echo "$pid" >"$dir/pid"

  owner=${3:-}
  if [ -n "$owner" ]; then
    # Watches the owner from outside its process group; ends with the server. An owner that died
    # without stopping the server (a crashed test) leaves nothing behind, its folder included.
    setsid bash -c 'while kill -0 '"$owner"' 2>/dev/null && kill -0 '"$pid"' 2>/dev/null; do sleep 1; done
                    if kill -0 '"$pid"' 2>/dev/null; then kill -TERM '"$pid"'; sleep 1; rm -rf "'"$dir"'"; fi' \
      </dev/null >/dev/null 2>&1 &
  fi

  echo "XDG_RUNTIME_DIR=$dir/runtime"
  echo "HOME=$dir/home"
  echo "PULSE_SERVER=$PULSE_SERVER"
  echo "VELMARA_PULSE_PID=$pid"
  echo "VELMARA_PULSE_MIC_FIFO=$dir/mic.fifo"
  echo "VELMARA_PULSE_MIC_RATE=$mic_rate"
  echo "VELMARA_PULSE_SPEAKER_MONITOR=velmara_speaker.monitor"
  echo "VELMARA_PULSE_SPEAKER_RATE=$speaker_rate"
  ;;
stop)
  [ -f "$dir/pid" ] || exit 0
  stop_pid "$(cat "$dir/pid")"
  rm -f "$dir/pid"
  ;;
*)
  die "usage: $0 start|stop DIR [OWNER_PID]"
  ;;
esac
