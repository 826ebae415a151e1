#!/usr/bin/env bash
# The local profile's telephone network on loopback: kamailio as the registrar that every seat's
# line registers at (SIP over WebSocket ws://127.0.0.1:25080/, domain 127.0.0.1), and baresip as a
# far end registered as the test number +1 555 010 0100: it answers by itself and sends back what
# it hears (an echo), so a call to it shows audio both ways. It answers as well at +1 650 555 0100,
# a number a dial link accepts (555 is no area code, so a link to the test number is refused). It is
# also +1 555 010 0101, which rings and never answers, to try hanging up a call that rings. A number
# nobody registered gets 404 at once. The SIP password is made here for this run and written to
# infra/.dev-keys/local-line.env, where the desktop program reads the line's credential reference
# from the development back-end.
#   start.sh RUN_DIR     start both; prints the test numbers
#   stop.sh RUN_DIR      stop both, by pid
# Ports (environment): KAMAILIO_UDP_PORT (25060), KAMAILIO_WS_PORT (25080), KAMAILIO_WSS_PORT (25443),
# KAMAILIO_TLS_PORT (25061), FAR_END_PORT (25070). KEY_FILE: where the password goes, under the
# repository root (infra/.dev-keys/local-line.env; tests give one of their own).
# Any failure names its step and shows what that step printed, stops what had started, and exits 1.
set -euo pipefail
# The password is in the key file, kamailio's configuration and the far end's accounts: everything
# made here is for this user only.
umask 077

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
run_dir=${1:?usage: start.sh RUN_DIR}

# Says what failed and shows its output, then stops whatever this run started.
fail() {  # message, file with the step's output (may be empty)
  trap - ERR
  echo "local phone: $1" >&2
  # Without the colour codes baresip writes.
  if [ -n "${2:-}" ] && [ -s "$2" ]; then sed -e 's/\x1b\[[0-9;]*m//g' -e 's/^/  | /' "$2" >&2; fi
  bash "$here/stop.sh" "$run_dir" >/dev/null 2>&1 || true
  exit 1
}

# Runs one step with its output kept in a file, shown only when the step fails.
step() {  # what, output file, command...
  local what=$1 output=$2 rc=0
  shift 2
  "$@" >"$output" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || fail "$what failed (exit $rc); its output:" "$output"
}

# The command that stopped the script, when it is none of the named steps below.
trap 'rc=$?; fail "the command \"$BASH_COMMAND\" failed (exit $rc, line $LINENO of $0)"' ERR

mkdir -p "$run_dir"
run_dir=$(cd "$run_dir" && pwd)

udp_port=${KAMAILIO_UDP_PORT:-25060}
ws_port=${KAMAILIO_WS_PORT:-25080}
far_end_port=${FAR_END_PORT:-25070}
test_number=+15550100100
link_number=+16505550100
ringing_number=+15550100101

for tool in kamailio kamcmd baresip openssl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (run scripts/setup.sh)"
done

# A password of this run only, kept where the desktop program resolves the line's reference.
password=$(openssl rand -hex 16)
key_file=$root/${KEY_FILE:-infra/.dev-keys/local-line.env}
key_dir=$(dirname "$key_file")
mkdir -p "$key_dir"
chmod 700 "$key_dir"
# Made anew whatever was there (a file open to others, a link): a private file renamed over it.
key_new=$(mktemp "$key_dir/.local-line.XXXXXX")
printf 'VELMARA_LOCAL_SIP_PASSWORD=%s\n' "$password" >"$key_new"
mv -f "$key_new" "$key_file"

mkdir -p "$run_dir/kamailio" "$run_dir/baresip"
chmod 700 "$run_dir/kamailio" "$run_dir/baresip"
step "starting kamailio (ports $udp_port, $ws_port)" "$run_dir/kamailio-start.log" \
  env HOST=127.0.0.1 UDP_PORT="$udp_port" WS_PORT="$ws_port" WSS_PORT="${KAMAILIO_WSS_PORT:-25443}" \
  TLS_PORT="${KAMAILIO_TLS_PORT:-25061}" PASSWORD="$password" \
  bash "$root/infra/kamailio/start.sh" "$run_dir/kamailio"

# The far end: what it receives goes back out through aubridge's device "echo". Its media address is
# the one the calling core puts in its own offer (the source of the route out, found without
# sending anything): Linux drops packets from 127.0.0.1 to any other address, so a far end on
# 127.0.0.1 could never reach the core's media socket. Without a route out (offline, or a network
# namespace of loopback only) there is no other address: loopback, where the core's media is too.
media_ip=$(ip -4 route get 192.0.2.1 2>/dev/null | sed -n 's/.* src \([0-9.]*\).*/\1/p') || media_ip=
media_ip=${media_ip:-127.0.0.1}
far_end=$run_dir/baresip
cat >"$far_end/config" <<CONFIG
poll_method		epoll
net_interface		$media_ip
sip_listen		127.0.0.1:$far_end_port
call_local_timeout	120
call_max_calls		4
audio_player		aubridge,echo
audio_source		aubridge,echo
audio_alert		aubridge,silent
ausrc_srate		48000
ausrc_channels		1
auplay_srate		48000
auplay_channels		1
audio_buffer		20-160
rtp_ports		26000-26999
jitter_buffer_delay	1-10
rtcp_mux		no
module_path		/usr/lib/baresip/modules
module			g722.so
module			g711.so
module			aubridge.so
module_tmp		account.so
module_app		menu.so
CONFIG
{
  for number in "$test_number" "$link_number"; do
    printf '<sip:%s@127.0.0.1:%s;transport=udp>;auth_pass=%s;answermode=auto;regint=3600\n' \
      "$number" "$udp_port" "$password"
  done
  printf '<sip:%s@127.0.0.1:%s;transport=udp>;auth_pass=%s;answermode=manual;regint=3600\n' \
    "$ringing_number" "$udp_port" "$password"
} >"$far_end/accounts"
: >"$far_end/contacts"
setsid baresip -f "$far_end" </dev/null >"$far_end/baresip.log" 2>&1 &
echo $! >"$far_end/baresip.pid"

registered() {  # number
  (cd "$run_dir/kamailio" && kamcmd -s unix:kamailio_ctl ul.lookup location "s:$1") 2>/dev/null | grep -q "127.0.0.1:$far_end_port"
}
for _ in $(seq 1 100); do
  if registered "$test_number" && registered "$link_number" && registered "$ringing_number"; then
    echo "local phone: kamailio on ws://127.0.0.1:$ws_port/, test number $test_number (answers with an echo), $ringing_number (rings, never answers)"
    exit 0
  fi
  kill -0 "$(cat "$far_end/baresip.pid")" 2>/dev/null || fail "the far end (baresip) ended at start; its log:" "$far_end/baresip.log"
  sleep 0.1
done
fail "the far end (baresip) did not register at kamailio within 10 s; its log:" "$far_end/baresip.log"
