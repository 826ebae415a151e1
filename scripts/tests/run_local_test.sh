#!/usr/bin/env bash
# run.sh's local profile on a copy of it in a scratch tree, with its real telephone network
# (infra/local-phone: kamailio and baresip) in a network namespace of loopback only, and stand-ins
# for setup, cmake, the back-end (node) and the program:
# - the terminal gets one line per step (setup, build, telephone network, back-end, program);
# - a second run.sh with a link, while the first runs, reaches the program through its second
#   launch and leaves the first run's files and processes as they were (no setup, no build, no new
#   password, no folder made anew, no second kamailio); without a link it says the local profile is
#   already running and ends with 0;
# - the first run, when its program ends, stops the telephone network and the back-end;
# - a run whose back-end does not start says why and leaves neither kamailio nor the far end.
# Needs root (network namespace); skipped (77) without it.
#   run_local_test.sh WORK_DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(realpath -m "${1:?usage: run_local_test.sh WORK_DIR}")

if [ -z "${VELMARA_IN_PRIVATE_NETWORK:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --net true 2>/dev/null; then
    echo "SKIP: a private network namespace needs root" >&2
    exit 77
  fi
  rm -rf "$work"
  mkdir -p "$work"
  exec unshare --net env VELMARA_IN_PRIVATE_NETWORK=1 bash "$0" "$work"
fi
ip link set lo up

failures=0
check() {  # what, command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
# Waits for a command to succeed, at most `seconds`.
wait_for() {  # seconds, command...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

tree=$work/tree
mkdir -p "$tree/scripts" "$tree/infra/local-phone" "$tree/infra/kamailio" "$work/bin"
cp "$root/scripts/run.sh" "$tree/scripts/"
cp "$root/infra/local-phone/start.sh" "$root/infra/local-phone/stop.sh" "$tree/infra/local-phone/"
cp "$root/infra/kamailio/start.sh" "$root/infra/kamailio/stop.sh" "$root/infra/kamailio/"*.cfg.in "$tree/infra/kamailio/"
export STANDIN_CALLS=$work/calls PROGRAM_STATE=$work/program PATH=$work/bin:$PATH
: >"$STANDIN_CALLS"
mkdir -p "$PROGRAM_STATE"

# Stand-ins: each notes how it was called.
printf '#!/usr/bin/env bash\necho "setup" >>"$STANDIN_CALLS"\n' >"$tree/scripts/setup.sh"
printf '#!/usr/bin/env bash\necho "cmake $*" >>"$STANDIN_CALLS"\necho "[1/1] building"\n' >"$work/bin/cmake"
# The back-end: says it listens as the real one does, then waits to be stopped; or fails at start.
cat >"$work/bin/node" <<'EOF'
#!/usr/bin/env bash
echo "back-end $*" >>"$STANDIN_CALLS"
if [ -n "${STANDIN_BACKEND_FAILS:-}" ]; then
  echo "[dev-backend] could not start: listen EADDRINUSE: address already in use 127.0.0.1:3000" >&2
  exit 1
fi
echo $$ >"$PROGRAM_STATE/backend.pid"
echo '{"event":"listening","api":"http://127.0.0.1:3000","services":{},"app":null,"testMode":false}'
echo "[realtime] a subscribe message nobody needs on the terminal" >&2
exec sleep 120
EOF
# The program: a second launch hands its arguments to the running one and ends, as the real
# program does over its socket; the first runs until told to quit (at most 120 s).
app_dir=$tree/build/local/clients/desktop-app
mkdir -p "$app_dir"
cat >"$app_dir/velmara-desktop" <<'EOF'
#!/usr/bin/env bash
if [ -f "$PROGRAM_STATE/running" ] && kill -0 "$(cat "$PROGRAM_STATE/running")" 2>/dev/null; then
  echo "handed over: $*" >>"$PROGRAM_STATE/links"
  exit 0
fi
echo $$ >"$PROGRAM_STATE/running"
echo "program $*" >>"$STANDIN_CALLS"
for _ in $(seq 1 1200); do
  [ -e "$PROGRAM_STATE/quit" ] && exit 0
  sleep 0.1
done
exit 3
EOF
chmod +x "$work/bin/"* "$tree/scripts/setup.sh" "$app_dir/velmara-desktop"

phone=$tree/build/local/local-phone
key_file=$tree/infra/.dev-keys/local-line.env
first=
trap '[ -n "$first" ] && kill "$first" 2>/dev/null; touch "$PROGRAM_STATE/quit"; wait 2>/dev/null; bash "$tree/infra/local-phone/stop.sh" "$phone" >/dev/null 2>&1' EXIT
# Our own processes of the scratch tree's telephone network, by their command lines.
ours() { pgrep -f -- "$1" | sort | tr '\n' ' '; }
kamailios() { ours "kamailio -f $phone/kamailio/kamailio.cfg"; }
far_ends() { ours "baresip -f $phone/baresip"; }
# What the first run made: every file's inode, size and time, the password's text.
state() { find "$phone" "$key_file" -printf '%i %s %T@ %p\n' | sort; cat "$key_file"; }

# 1. The first run, without a flag: the local profile.
(cd "$tree" && DISPLAY=:velmara-test bash ./scripts/run.sh >"$work/first.out" 2>&1) &
first=$!
if ! wait_for 60 test -s "$PROGRAM_STATE/running"; then
  echo "FAILED: the first run did not start its program; it printed:"
  sed 's/^/  | /' "$work/first.out"
  exit 1
fi
check "the first run built the local profile" grep -q -- "-B $tree/build/local .*-DVELMARA_WEB_API_ORIGIN=http://127.0.0.1:3000" "$STANDIN_CALLS"
registered() { (cd "$phone/kamailio" && kamcmd -s unix:kamailio_ctl ul.lookup location s:+15550100100) >/dev/null 2>&1; }
check "the far end registered at kamailio" registered
before_state=$(state)
before_kamailio=$(kamailios)
before_far_end=$(far_ends)
before_calls=$(cat "$STANDIN_CALLS")
check "kamailio and the far end run" test -n "$before_kamailio" -a -n "$before_far_end"

# 2. A second run.sh with a link hands it to the running program and changes nothing.
set +e
second=$(cd "$tree" && DISPLAY=:velmara-test timeout 60 bash ./scripts/run.sh 'velmara:dial?to=%2B16505550100' 2>&1)
status=$?
set -e
echo "$second" | sed 's/^/  second run: /'
check "the second run ends with 0" test "$status" -eq 0
check "its link reached the running program" grep -qx "handed over: velmara:dial?to=%2B16505550100" "$PROGRAM_STATE/links"
check "it ran no setup, build, back-end or program of its own" test "$(cat "$STANDIN_CALLS")" = "$before_calls"
check "the password, the phone's files and folders are as they were" test "$(state)" = "$before_state"
check "the same kamailio runs, and no second one" test "$(kamailios)" = "$before_kamailio"
check "the same far end runs" test "$(far_ends)" = "$before_far_end"

# 3. Without a link, it says so.
set +e
third=$(cd "$tree" && DISPLAY=:velmara-test timeout 60 bash ./scripts/run.sh 2>&1)
status=$?
set -e
echo "$third" | sed 's/^/  without a link: /'
check "without a link, it ends with 0" test "$status" -eq 0
check "it says the local profile is already running" grep -q "^run.sh: the local profile is already running" <<<"$third"
check "nothing changed" test "$(state)" = "$before_state" -a "$(kamailios)" = "$before_kamailio"

# 4. The program ends: the first run stops what it started.
backend_pid=$(cat "$PROGRAM_STATE/backend.pid")
touch "$PROGRAM_STATE/quit"
set +e
wait "$first"
status=$?
set -e
first=
sed 's/^/  first run: /' "$work/first.out"
check "the first run ends with the program's 0" test "$status" -eq 0
check "its kamailio and far end are gone" test -z "$(kamailios)$(far_ends)"
check "its back-end is gone" bash -c '! kill -0 "$1" 2>/dev/null' _ "$backend_pid"
check "the terminal got one line per step" test "$(wc -l <"$work/first.out")" -eq 5
n=0
for step in "setup (build/local/setup.log) … done in" "build (build/local/build.log) … done in" \
  "telephone network (build/local/local-phone/) … done in" "back-end (build/local/dev-backend.log) … done in" \
  "program, starting"; do
  n=$((n + 1))
  check "line $n: $step" grep -qF "run.sh: $step" <(sed -n "${n}p" "$work/first.out")
done
check "the back-end's messages went to its log" grep -q "a subscribe message" "$tree/build/local/dev-backend.log"
check "the build's output went to its log" grep -q "building" "$tree/build/local/build.log"

# 5. A run whose back-end does not start names the step and its cause and leaves nothing running.
rm -f "$PROGRAM_STATE/running" "$PROGRAM_STATE/quit"
set +e
failed=$(cd "$tree" && STANDIN_BACKEND_FAILS=1 DISPLAY=:velmara-test timeout 120 bash ./scripts/run.sh 2>&1)
status=$?
set -e
echo "$failed" | sed 's/^/  failing run: /'
check "a run whose back-end fails ends with 1" test "$status" -eq 1
check "it names the step" grep -q "^run.sh: the development back-end did not start" <<<"$failed"
check "it shows the cause" grep -q "EADDRINUSE" <<<"$failed"
check "it leaves neither kamailio nor the far end running" test -z "$(kamailios)$(far_ends)"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
