#!/usr/bin/env bash
# What run.sh and setup.sh tell a person, checked on copies of them in a scratch tree with stand-ins
# for the tools they call (setup, cmake, npm, xvfb-run, dbus-run-session, the program):
# - without a flag run.sh builds the local profile, with --shipped the shipped build; --help says so;
# - without a display, run.sh prints a command that, pasted as printed, runs the same profile with
#   the same arguments in a virtual display;
# - when npm cannot reach its registry, setup.sh ends on one line saying so and what to do.
#   hints_test.sh WORK_DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(realpath -m "${1:?usage: hints_test.sh WORK_DIR}")
rm -rf "$work"
mkdir -p "$work/tree/scripts" "$work/tree/clients/web-app" "$work/tree/infra/dev-backend" "$work/tree/infra/local-phone" "$work/bin"
tree=$work/tree
cp "$root/scripts/run.sh" "$root/scripts/setup.sh" "$tree/scripts/"
failures=0
check() {  # what, command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# Stand-ins: each notes how it was called in $work/calls.
cat >"$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
echo "cmake $*" >>"$STANDIN_CALLS"
EOF
cat >"$work/bin/xvfb-run" <<'EOF'
#!/usr/bin/env bash
# Up to the command it runs, as xvfb-run -a -s "..." would: the options are not checked here.
while [ $# -gt 0 ] && [ "$1" != dbus-run-session ]; do shift; done
DISPLAY=:velmara-test exec "$@"
EOF
cat >"$work/bin/dbus-run-session" <<'EOF'
#!/usr/bin/env bash
[ "$1" = -- ] && shift
exec "$@"
EOF
for build in release local; do
  mkdir -p "$tree/build/$build/clients/desktop-app"
  printf '#!/usr/bin/env bash\necho "program %s $*" >>"$STANDIN_CALLS"\n' "$build" >"$tree/build/$build/clients/desktop-app/velmara-desktop"
done
# The local profile goes on to start its telephone network: here it stops there.
printf '#!/usr/bin/env bash\necho "local phone $*" >>"$STANDIN_CALLS"\nexit 1\n' >"$tree/infra/local-phone/start.sh"
printf '#!/usr/bin/env bash\nexit 0\n' >"$tree/infra/local-phone/stop.sh"
chmod +x "$work/bin/"* "$tree/build/"*/clients/desktop-app/velmara-desktop
export STANDIN_CALLS=$work/calls PATH=$work/bin:$PATH

# run.sh's own setup step is not under test here.
cp "$tree/scripts/setup.sh" "$work/setup.sh.real"
printf '#!/usr/bin/env bash\nexit 0\n' >"$tree/scripts/setup.sh"

# Each case: run.sh's arguments, then what the printed command must reach.
hint_case() {  # name, expected call, run.sh arguments...
  local name=$1 expected=$2 output hint
  shift 2
  : >"$STANDIN_CALLS"
  output=$(cd "$tree" && env -u DISPLAY -u WAYLAND_DISPLAY bash ./scripts/run.sh "$@" 2>&1) && status=0 || status=$?
  hint=$(grep -A1 "there is no display" <<<"$output" | tail -n 1 | sed 's/^  //')
  echo "  $name: $hint"
  check "$name: without a display, run.sh stops (exit 1)" test "$status" -eq 1
  check "$name: the hint runs in a virtual display" grep -q '^xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- ' <<<"$hint"
  : >"$STANDIN_CALLS"
  (cd "$tree" && env -u DISPLAY -u WAYLAND_DISPLAY bash -c "$hint" >/dev/null 2>&1) || true
  check "$name: pasted as printed, it reaches: $expected" grep -qxF "$expected" "$STANDIN_CALLS"
}
hint_case "local profile, the default" "local phone $tree/build/local/local-phone"
hint_case "local profile, as asked for before" "local phone $tree/build/local/local-phone" --local
hint_case "shipped" "program release " --shipped
hint_case "a link" "program release velmara:dial?to=%2B16505550100" --shipped 'velmara:dial?to=%2B16505550100'
hint_case "an argument with blanks and quotes" "program release it's a \"b\"" --shipped "it's a \"b\""
: >"$STANDIN_CALLS"
(cd "$tree" && DISPLAY=:velmara-test bash ./scripts/run.sh >/dev/null 2>&1) || true
check "without a flag, run.sh builds the local profile in build/local" \
  grep -q -- "-B $tree/build/local .*-DVELMARA_WEB_API_ORIGIN=http://127.0.0.1:3000" "$STANDIN_CALLS"
: >"$STANDIN_CALLS"
(cd "$tree" && DISPLAY=:velmara-test bash ./scripts/run.sh --shipped >/dev/null 2>&1) || true
check "--shipped builds the shipped build in build/release and starts it" \
  bash -c 'grep -q -- "-B $1/build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo$" "$2" && ! grep -q "VELMARA_WEB_API_ORIGIN" "$2" && grep -qx "program release " "$2"' _ "$tree" "$STANDIN_CALLS"
help=$(cd "$tree" && bash ./scripts/run.sh --help)
check "--help names both profiles" bash -c 'grep -q "^  ./scripts/run.sh  *the local profile" <<<"$1" && grep -q "^  ./scripts/run.sh --shipped  *the shipped build" <<<"$1"' _ "$help"

# setup.sh when npm cannot reach its registry (the Debian packages are all there: CI set them up).
cp "$work/setup.sh.real" "$tree/scripts/setup.sh"
echo '{}' >"$tree/clients/web-app/package-lock.json"
cat >"$work/bin/npm" <<'EOF'
#!/usr/bin/env bash
case "$1" in
  config) echo "/home/someone/.npm" ;;
  ci)
    echo "npm error code EAI_AGAIN" >&2
    echo "npm error syscall getaddrinfo" >&2
    echo "npm error request to https://registry.npmjs.org/zod failed, reason: getaddrinfo EAI_AGAIN registry.npmjs.org" >&2
    exit 1 ;;
esac
EOF
chmod +x "$work/bin/npm"
output=$(bash "$tree/scripts/setup.sh" 2>&1) && status=0 || status=$?
echo "$output" | sed 's/^/  setup: /'
check "setup.sh fails without the registry" test "$status" -eq 1
check "its last line says what failed and what to do" grep -q "^setup: npm could not reach its registry.*connect to the network, or copy that cache" <<<"$(tail -n 1 <<<"$output")"
check "npm's own trace stays in its log" bash -c '! grep -q "npm error" <<<"$1" && grep -q EAI_AGAIN "$2"' _ "$output" "$tree/build/setup-npm.log"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
