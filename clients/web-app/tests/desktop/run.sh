#!/usr/bin/env bash
# The front-end inside the real desktop program: the program's test build (VELMARA_PROBE, or
# --probe PATH; --program PATH names the program itself, for second launches) in the headless
# desktop rig, serving the local profile's front-end build, driven over its loopback DevTools port
# by playwright-core; the development back-end on 127.0.0.1:3000.
# As root the run gets a private network namespace, so the fixed ports meet no other run.
set -euo pipefail

web_app=$(cd "$(dirname "$0")/../.." && pwd)
root=$(cd "$web_app/../.." && pwd)
while [ $# -gt 0 ]; do
  case $1 in
    --probe) export VELMARA_PROBE=$2; shift 2 ;;
    --program) export VELMARA_DESKTOP_PROGRAM=$2; shift 2 ;;
    --work) export VELMARA_DESKTOP_TEST_WORK=$2; shift 2 ;;
    *) break ;;
  esac
done
: "${VELMARA_PROBE:?--probe PATH: the test build of the desktop program (velmara_desktop_probe) is needed}"
export VELMARA_BROWSER_DIST=${VELMARA_BROWSER_DIST:-$root/build/web-app-local}
work=${VELMARA_DESKTOP_TEST_WORK:-$root/build/desktop-web-tests}
export VELMARA_DESKTOP_TEST_WORK=$work
mkdir -p "$work"

if [ -z "${VELMARA_BROWSER_SKIP_BUILD:-}" ]; then
  # The build shared with the browser tests; a lock keeps two runs from writing it at once.
  mkdir -p "$root/build"
  (flock 9; cd "$web_app" && VELMARA_API_ORIGIN=http://127.0.0.1:3000 VELMARA_REALTIME_ORIGIN=ws://127.0.0.1:8000 \
    VELMARA_E2E=1 VELMARA_TELEPHONY_MODE=auto \
    npx --no-install vite build --outDir "$VELMARA_BROWSER_DIST" --emptyOutDir --logLevel warn) 9>"$root/build/.web-app-local.lock"
fi

cd "$web_app"
run=(/usr/bin/python3 "$root/infra/desktop-rig/desktop_rig.py" --work "$work/rig" --
  npx --no-install vitest run --config vitest.desktop.config.ts "$@")
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' bash "${run[@]}"
fi
echo "desktop web tests: no private network namespace (not root); using the machine's loopback ports" >&2
exec "${run[@]}"
