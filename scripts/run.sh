#!/usr/bin/env bash
# Sets up the machine, builds the desktop program and starts it. Arguments are passed to the
# program (for example a link: ./scripts/run.sh 'velmara:dial?to=%2B16505550100').
#
#   ./scripts/run.sh            the local profile: a build (in build/local) whose front-end uses the
#                               development back-end on loopback (API http://127.0.0.1:3000,
#                               real-time ws://127.0.0.1:8000), that back-end started beside it with
#                               its demo workspace (sign in as agent@demo.velmara.test, password
#                               velmara-demo), and a telephone network on loopback
#                               (infra/local-phone): kamailio, where the line registers, and a far
#                               end at +1 555 010 0100 (and +1 650 555 0100, for dial links) that
#                               answers with an echo
#   ./scripts/run.sh --shipped  the shipped build (in build/release), for the real service
#   ./scripts/run.sh --help     this text
#
# While the local profile runs, a second ./scripts/run.sh hands its link to the running program and
# changes nothing else; without a link it says the local profile is already running.
# The terminal gets one line per step with its time; the build's and the back-end's full output go
# to build/local/build.log and build/local/dev-backend.log. A step that fails shows its cause.
#
# It needs a graphical session. On a machine without a display, run it inside a virtual one:
#   xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- ./scripts/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# This command as given, to repeat it in a hint: each word as it can be pasted into a shell.
again=
for word in "$0" "$@"; do
  if [[ $word =~ ^[A-Za-z0-9_./:=+%@-]+$ ]]; then again+=" $word"; else again+=" '${word//\'/\'\\\'\'}'"; fi
done
profile=local
case "${1:-}" in
  --shipped) profile=shipped; shift ;;
  --local) shift ;;  # the default; kept for the commands people already have
  --help | -h) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
esac

if [ "$profile" = shipped ]; then
  bash "$root/scripts/setup.sh"
  build="$root/build/release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target velmara-desktop
  app="$build/clients/desktop-app/velmara-desktop"
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo
    echo "Built $app, but there is no display to show it on. Start it in a virtual display:"
    echo "  xvfb-run -a -s \"-screen 0 1920x1200x24\" dbus-run-session --$again"
    exit 1
  fi
  if [ "$(id -u)" -eq 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
    # Chromium will not start its renderer sandbox as root; start as a normal user to keep it.
    echo "run.sh: running as root, so the webview's renderer sandbox is off for this run" >&2
    export QTWEBENGINE_DISABLE_SANDBOX=1
  fi
  exec "$app" "$@"
fi

# The local profile.
build="$root/build/local"
app="$build/clients/desktop-app/velmara-desktop"
phone="$build/local-phone"
mkdir -p "$build"

# One local profile per tree at a time: the lock is held by this run and its program. A second
# run.sh only hands its link over, through the program's own second launch, and touches nothing
# (no setup, no build, no new line password, no telephone network of its own).
exec 9>>"$build/run.lock"
if ! flock -n 9; then
  if [ $# -eq 0 ]; then
    echo "run.sh: the local profile is already running (its window may be in the tray); nothing else to do"
    exit 0
  fi
  if [ ! -f "$build/run.program" ]; then
    echo "run.sh: the local profile is still starting; run this again once its window is open:" >&2
    echo " $again" >&2
    exit 1
  fi
  echo "run.sh: the local profile is already running; handing it the link"
  exec 9>&-
  exec "$app" "$@"
fi

# Steps: one line each, ended with the step's time; each step's output in a file of its own.
now_us() { echo "${EPOCHREALTIME//[.,]/}"; }
run_started=$(now_us)
step_name=
step_started=
step() {  # name (with where its output goes)
  step_name=$1
  step_started=$(now_us)
  printf 'run.sh: %s … ' "$step_name"
}
since() {  # start in microseconds
  local elapsed=$(( $(now_us) - $1 ))
  printf '%d.%d s' $((elapsed / 1000000)) $((elapsed % 1000000 / 100000))
}
step_done() {  # what to add after the time (optional)
  printf 'done in %s%s\n' "$(since "$step_started")" "${1:+, $1}"
  step_name=
}
# Ends the open step's line, says what failed and shows its cause, then stops (the exit trap
# stops whatever this run started).
fail() {  # message, file holding the cause (may be empty), how to show it (all | end | build)
  [ -n "$step_name" ] && echo "failed"
  step_name=
  echo "run.sh: $1" >&2
  if [ -n "${2:-}" ] && [ -s "$2" ]; then
    case "${3:-all}" in
      all) sed 's/^/  | /' "$2" >&2 ;;
      end) tail -n 40 "$2" | sed 's/^/  | /' >&2 ;;
      build)
        # ninja's failed command and what it printed, else the end of the log.
        if grep -q '^FAILED: ' "$2"; then sed -n '/^FAILED: /,$p' "$2" | head -n 80 | sed 's/^/  | /' >&2
        else tail -n 40 "$2" | sed 's/^/  | /' >&2; fi ;;
    esac
  fi
  exit 1
}

backend=
cleanup() {
  [ -n "$step_name" ] && echo "stopped"
  step_name=
  rm -f "$build/run.program"
  if [ -n "$backend" ]; then
    kill "$backend" 2>/dev/null || true
    wait "$backend" 2>/dev/null || true
  fi
  bash "$root/infra/local-phone/stop.sh" "$phone" >/dev/null 2>&1 || true
}
trap cleanup EXIT
# Ended by a signal, the exit trap still stops what this run started.
trap 'exit 130' INT
trap 'exit 143' TERM HUP

step "setup (build/local/setup.log)"
bash "$root/scripts/setup.sh" >"$build/setup.log" 2>&1 || fail "setup did not finish; what it printed:" "$build/setup.log"
step_done

step "build (build/local/build.log)"
{
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMARA_WEB_API_ORIGIN=http://127.0.0.1:3000 -DVELMARA_WEB_REALTIME_ORIGIN=ws://127.0.0.1:8000 \
    -DVELMARA_WEB_TELEPHONY_MODE=qt-core && cmake --build "$build" --target velmara-desktop
} >"$build/build.log" 2>&1 || fail "the build failed (build/local/build.log):" "$build/build.log" build
step_done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo
  echo "Built $app, but there is no display to show it on. Start it in a virtual display:"
  echo "  xvfb-run -a -s \"-screen 0 1920x1200x24\" dbus-run-session --$again"
  exit 1
fi
as_root=
if [ "$(id -u)" -eq 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
  # Chromium will not start its renderer sandbox as root; start as a normal user to keep it.
  as_root="; running as root, so the webview's renderer sandbox is off for this run"
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi

# The telephone network and the development back-end for as long as the program runs. What they
# make holds the line's password and the back-end's sessions: for this user only. Neither keeps
# the lock: it ends with this run and its program.
user_umask=$(umask)
umask 077
step "telephone network (build/local/local-phone/)"
# What a run that was killed left running goes first: this run holds the lock, so it is nobody's.
bash "$root/infra/local-phone/stop.sh" "$phone" >/dev/null 2>&1 || true
rm -rf "$phone"
mkdir -p "$phone"
bash "$root/infra/local-phone/start.sh" "$phone" >"$build/local-phone.log" 2>&1 9>&- ||
  fail "the local telephone network did not start:" "$build/local-phone.log"
step_done "$(sed -n 's/^local phone: //p' "$build/local-phone.log" | tail -n 1)"

step "back-end (build/local/dev-backend.log)"
# Node itself with tsx's loader, so that the pid is the back-end's own. Its data (sessions
# included) stays in the build folder, so a restart signs nobody out.
node --import "file://$root/clients/web-app/node_modules/tsx/dist/loader.mjs" "$root/infra/dev-backend/src/server.ts" \
  --port 3000 --realtime-port 8000 --data-file "$build/dev-backend-data.bin" >"$build/dev-backend.log" 2>&1 9>&- &
backend=$!
ready=
for _ in $(seq 1 600); do
  ready=$(grep -m1 '^{"event":"listening"' "$build/dev-backend.log" || true)
  [ -n "$ready" ] && break
  kill -0 "$backend" 2>/dev/null || fail "the development back-end did not start (build/local/dev-backend.log):" "$build/dev-backend.log" end
  sleep 0.1
done
[ -n "$ready" ] || fail "the development back-end did not start within 60 s (build/local/dev-backend.log):" "$build/dev-backend.log" end
step_done "$(sed -n 's/.*"api":"\([^"]*\)".*/web API \1/p' <<<"$ready")"
umask "$user_umask"

echo "run.sh: program, starting $(since "$run_started") after run.sh began: sign in as agent@demo.velmara.test" \
  "(or owner@, supervisor@), password velmara-demo$as_root"
# From here a second run.sh hands its link to this program.
echo $$ >"$build/run.program"
"$app" "$@"
