#!/usr/bin/env bash
# Sets up the machine, builds the desktop program and starts it. Arguments are passed to the
# program (for example a link: ./scripts/run.sh 'velmara:dial?to=%2B16505550100').
#
#   ./scripts/run.sh            the shipped build (production web API and real-time service)
#   ./scripts/run.sh --local    the local profile: a build whose front-end uses the development
#                               back-end on loopback (API http://127.0.0.1:3000, real-time
#                               ws://127.0.0.1:8000), the back-end started beside it with its demo
#                               workspace (sign in as owner@demo.velmara.test, password velmara-demo),
#                               and a telephone network on loopback (infra/local-phone): kamailio,
#                               where the line registers, and a far end at +1 555 010 0100 (and
#                               +1 650 555 0100, for dial links) that answers with an echo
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
profile=shipped
if [ "${1:-}" = "--local" ]; then
  profile=local
  shift
fi

bash "$root/scripts/setup.sh"
if [ "$profile" = local ]; then
  build="$root/build/local"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMARA_WEB_API_ORIGIN=http://127.0.0.1:3000 -DVELMARA_WEB_REALTIME_ORIGIN=ws://127.0.0.1:8000 \
    -DVELMARA_WEB_TELEPHONY_MODE=qt-core >/dev/null
else
  build="$root/build/release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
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
if [ "$profile" = shipped ]; then
  exec "$app" "$@"
fi

# The telephone network and the development back-end for as long as the program runs. What they
# make holds the line's password and the back-end's sessions: for this user only.
user_umask=$(umask)
umask 077
phone="$build/local-phone"
rm -rf "$phone"
backend=
ready=$(mktemp)
trap '[ -n "$backend" ] && kill "$backend" 2>/dev/null; bash "$root/infra/local-phone/stop.sh" "$phone"; rm -f "$ready"' EXIT
bash "$root/infra/local-phone/start.sh" "$phone" || { echo "run.sh: the local telephone network did not start (the reason is above)" >&2; exit 1; }
# Its data (sessions included) stays in the build folder, so a restart signs nobody out.
"$root/clients/web-app/node_modules/.bin/tsx" "$root/infra/dev-backend/src/server.ts" --port 3000 --realtime-port 8000 \
  --data-file "$build/dev-backend-data.bin" >"$ready" &
backend=$!
for _ in $(seq 1 300); do
  [ -s "$ready" ] && break
  kill -0 "$backend" 2>/dev/null || { echo "run.sh: the development back-end did not start (the reason is above)" >&2; exit 1; }
  sleep 0.1
done
echo "run.sh: development back-end: $(cat "$ready")"
umask "$user_umask"
"$app" "$@"
