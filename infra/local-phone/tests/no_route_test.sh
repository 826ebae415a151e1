#!/usr/bin/env bash
# The local telephone network on a machine without a route out (offline, a container): in a
# network namespace of loopback only, start.sh starts kamailio and the far end, which registers on
# loopback; what it makes is readable by its user only, the password's file made anew in a private folder
# whatever was there; a second start, whose ports are taken, fails
# naming the step and the cause. Needs root (network namespace); skipped (77) without it.
#   no_route_test.sh WORK_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(realpath -m "${1:?usage: no_route_test.sh WORK_DIR}")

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

key_dir=infra/.dev-keys/local-phone-no-route-test-$$
key_file=$key_dir/local-line.env
phone=$work/phone
trap 'bash "$root/infra/local-phone/stop.sh" "$phone" >/dev/null 2>&1; rm -rf "${root:?}/$key_dir"' EXIT
# A key file left open to others by an earlier run, in a folder open to others, with a second name
# elsewhere: the new password goes into a new private file, never into the old one.
mkdir -p "$root/$key_dir"
chmod 755 "$root/$key_dir"
(umask 022 && echo "VELMARA_LOCAL_SIP_PASSWORD=old" >"$root/$key_file")
ln "$root/$key_file" "$work/old-key-file"

check "no route out of this namespace" bash -c '! ip -4 route get 192.0.2.1 >/dev/null 2>&1'
check "start.sh starts without a route out" env KEY_FILE="$key_file" bash "$root/infra/local-phone/start.sh" "$phone"
registered() { (cd "$phone/kamailio" && kamcmd -s unix:kamailio_ctl ul.lookup location "s:$1") 2>/dev/null | grep -q "127.0.0.1:25070"; }
check "the far end is registered at the test number" registered +15550100100
check "the far end is registered at the dial-link number" registered +16505550100
check "the far end's media is on loopback" grep -qP '^net_interface\t+127\.0\.0\.1$' "$phone/baresip/config"

# Nothing the run made (the password is in three of its files) is open to other users.
open_to_others=$(find "$phone" "$root/$key_file" \( -type f -perm /077 \) -o \( -type d ! -perm 700 \))
check "files 0600 and folders 0700 (open: ${open_to_others:-none})" test -z "$open_to_others"
check "the password's file is 0600" test "$(stat -c %a "$root/$key_file")" = 600
check "its folder is 0700" test "$(stat -c %a "$root/$key_dir")" = 700
check "the password's file is a new file" test "$(stat -c %h "$root/$key_file")" = 1
check "the old file kept its old text" grep -qx "VELMARA_LOCAL_SIP_PASSWORD=old" "$work/old-key-file"
check "the new password is in the key file" bash -c 'grep -qE "^VELMARA_LOCAL_SIP_PASSWORD=[0-9a-f]{32}$" "$1" && ! ls -A "$2" | grep -q "^\.local-line\."' _ "$root/$key_file" "$root/$key_dir"
grep -q "auth_pass=" "$phone/baresip/accounts" || { echo "FAILED: the far end's accounts hold no password"; failures=$((failures + 1)); }

# The ports are taken by the first run: the second says which step failed and why.
set +e
output=$(KEY_FILE="$key_file.2" bash "$root/infra/local-phone/start.sh" "$work/second" 2>&1)
status=$?
set -e
rm -f "$root/$key_file.2"
echo "$output" | sed 's/^/  second start: /'
check "a second start fails" test "$status" -eq 1
check "it names the step" grep -q "local phone: starting kamailio (ports 25060, 25080) failed" <<<"$output"
check "it shows the cause" grep -q "Address already in use" <<<"$output"
check "the first run's far end is still registered" registered +15550100100

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
