#!/usr/bin/env bash
# Calls in the real desktop program in the native-core mode, end to end: the page, the bridge, the
# calling core, kamailio over WebSocket and baresip, in the network-namespace call rig
# (infra/netns) with a private PulseAudio as the program's microphone and speaker, the headless
# desktop rig (infra/desktop-rig) for its window, tray and notifications, and the development
# back-end on loopback inside the rig. Needs root (network namespaces).
#   run.sh --probe PATH [--work DIR] [vitest args...]
set -euo pipefail

web_app=$(cd "$(dirname "$0")/../.." && pwd)
root=$(cd "$web_app/../.." && pwd)
while [ $# -gt 0 ]; do
  case $1 in
    --probe) VELMARA_PROBE=$(realpath "$2"); export VELMARA_PROBE; shift 2 ;;
    --work) VELMARA_DESKTOP_TEST_WORK=$(realpath -m "$2"); export VELMARA_DESKTOP_TEST_WORK; shift 2 ;;
    *) break ;;
  esac
done
: "${VELMARA_PROBE:?--probe PATH: the test build of the desktop program (velmara_desktop_probe) is needed}"
export VELMARA_BROWSER_DIST=${VELMARA_BROWSER_DIST:-$root/build/web-app-local}
export VELMARA_DESKTOP_TEST_WORK=${VELMARA_DESKTOP_TEST_WORK:-$root/build/desktop-call-tests}
mkdir -p "$VELMARA_DESKTOP_TEST_WORK"
[ "$(id -u)" -eq 0 ] || { echo "desktop call tests: need root for the call rig's network namespaces" >&2; exit 1; }

if [ -z "${VELMARA_BROWSER_SKIP_BUILD:-}" ]; then
  # The build shared with the browser and desktop web tests; a lock keeps two runs from writing it at once.
  mkdir -p "$root/build"
  (flock 9; cd "$web_app" && VELMARA_API_ORIGIN=http://127.0.0.1:3000 VELMARA_REALTIME_ORIGIN=ws://127.0.0.1:8000 \
    VELMARA_E2E=1 VELMARA_TELEPHONY_MODE=auto \
    npx --no-install vite build --outDir "$VELMARA_BROWSER_DIST" --emptyOutDir --logLevel warn) 9>"$root/build/.web-app-local.lock"
fi

# The local profile's own front-end (the build scripts/run.sh --local embeds): the start-up code's
# bound is checked on what a person's program loads, not on the end-to-end build.
if [ -z "${VELMARA_LOCAL_PROFILE_DIST:-}" ]; then
  VELMARA_LOCAL_PROFILE_DIST=$VELMARA_DESKTOP_TEST_WORK/local-profile-web
  (cd "$web_app" && VELMARA_API_ORIGIN=http://127.0.0.1:3000 VELMARA_REALTIME_ORIGIN=ws://127.0.0.1:8000 VELMARA_TELEPHONY_MODE=qt-core \
    npx --no-install vite build --outDir "$VELMARA_LOCAL_PROFILE_DIST" --emptyOutDir --logLevel warn)
fi
export VELMARA_LOCAL_PROFILE_DIST

exec bash "$root/infra/netns/run-in-rig.sh" bash "$web_app/tests/desktop-calls/in-rig.sh" "$@"
