#!/usr/bin/env bash
# Runs the browser tests: builds the front-end with the loopback origins (the local profile), as an
# end-to-end build (VELMARA_E2E=1: a test may pick the telephony adapter and swap the provider's SDK
# for the fake one; without that, the desktop's native core inside the shell and the stub in a
# browser) into build/web-app-local, then runs the Vitest browser suite (Debian's chromium through
# playwright-core, the development back-end on 127.0.0.1:3000 and :8000). As root, the run gets a
# private network namespace, so its fixed loopback ports never meet another run's. Arguments go to vitest.
set -euo pipefail

web_app=$(cd "$(dirname "$0")/../.." && pwd)
root=$(cd "$web_app/../.." && pwd)
dist=${VELMARA_BROWSER_DIST:-$root/build/web-app-local}
export VELMARA_BROWSER_DIST=$dist

if [ -z "${VELMARA_BROWSER_SKIP_BUILD:-}" ]; then
  # The build is shared with the desktop program's web tests; a lock keeps two runs from writing it at once.
  mkdir -p "$root/build"
  (flock 9; cd "$web_app" && VELMARA_API_ORIGIN=http://127.0.0.1:3000 VELMARA_REALTIME_ORIGIN=ws://127.0.0.1:8000 VELMARA_E2E=1 \
    VELMARA_TELEPHONY_MODE=auto \
    npx --no-install vite build --outDir "$dist" --emptyOutDir --logLevel warn) 9>"$root/build/.web-app-local.lock"
fi

cd "$web_app"
run=(npx --no-install vitest run --config vitest.browser.config.ts "$@")
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' bash "${run[@]}"
fi
echo "browser tests: no private network namespace (not root); using the machine's loopback ports 3000 and 8000" >&2
exec "${run[@]}"
