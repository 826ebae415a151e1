#!/usr/bin/env bash
# Builds and removes the call test rig (see README.md): two network namespaces joined by a veth
# pair, kamailio and baresip in the peer namespace.
#   rig.sh up RUN_DIR SUFFIX   build it; writes RUN_DIR/env (the environment contract, KEY=value)
#   rig.sh down RUN_DIR        remove everything `up` made (safe to call twice, or after a failed up)
#   rig.sh sweep               remove the namespaces of rigs whose wrapper died without cleaning up
#   rig.sh kamailio-stop RUN_DIR / rig.sh kamailio-start RUN_DIR
#                              stop kamailio, or start it again with the same settings and certificate
#                              (its location table starts empty: registrations are gone)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

OUR_IP=10.213.0.1
PEER_IP=10.213.0.2
IFACE=rig0
UDP_PORT=5060
WS_PORT=8080
WSS_PORT=8443
TLS_PORT=5061
PASSWORD=test-secret
BARESIP_USER=bob
BARESIP_SIP_PORT=5070
BARESIP_CTRL_PORT=4444
BARESIP_TONE_HZ=${VELMARA_RIG_BARESIP_TONE_HZ:-1000}
SIPP_TONE_HZ=${VELMARA_RIG_SIPP_TONE_HZ:-800}
REGISTRAR_NAME=registrar.velmara.test

log() { printf 'rig: %s\n' "$*" >&2; }

# Every process in the given namespaces, ended by pid: first asked, then forced.
kill_namespace_processes() {
  local ns pids i
  # Zombies are left out: they are gone already and only wait for their parent.
  all_pids() {
    local pid stat
    for pid in $(for ns in "$@"; do ip netns pids "$ns" 2>/dev/null; done); do
      read -r stat <"/proc/$pid/stat" 2>/dev/null || continue
      [[ $stat =~ ^[0-9]+\ \(.*\)\ [^Z] ]] && echo "$pid"
    done
  }
  pids=$(all_pids "$@")
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  for i in $(seq 1 40); do
    pids=$(all_pids "$@")
    [ -n "$pids" ] || return 0
    [ "$i" -eq 30 ] && kill -9 $pids 2>/dev/null
    sleep 0.1
  done
}

down() {
  local run_dir=$1 ns
  [ -f "$run_dir/namespaces" ] || return 0
  mapfile -t namespaces <"$run_dir/namespaces"
  # baresip would try to unregister from a kamailio that is going away: nothing to save there.
  [ -f "$run_dir/baresip/baresip.pid" ] && kill -9 "$(cat "$run_dir/baresip/baresip.pid")" 2>/dev/null
  kill_namespace_processes "${namespaces[@]}"
  for ns in "${namespaces[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  rm -f "$run_dir/namespaces" "$run_dir/kamailio/kamailio.pid"
}

# A rig's namespaces carry the pid of its wrapper; once that process is gone they are stale.
sweep() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ $ns =~ ^velmara-(ours|peer)-([0-9]+)$ ]] || continue
    pid=${BASH_REMATCH[2]}
    kill -0 "$pid" 2>/dev/null && continue
    kill_namespace_processes "$ns"
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
}

write_baresip_config() {
  local dir=$1
  mkdir -p "$dir/records"
  cat >"$dir/config" <<EOF
poll_method		epoll
sip_listen		$PEER_IP:$BARESIP_SIP_PORT
call_local_timeout	120
call_max_calls		4
audio_player		aubridge,rig
audio_alert		aubridge,rig
audio_source		ausine,$BARESIP_TONE_HZ
ausrc_srate		48000
ausrc_channels		2
auplay_srate		48000
auplay_channels		2
audio_buffer		20-160
rtp_ports		21000-21999
jitter_buffer_delay	1-10
rtcp_mux		no
module_path		/usr/lib/baresip/modules
module			g722.so
module			g711.so
module			sndfile.so
module			ausine.so
module			aubridge.so
module_tmp		account.so
module_app		menu.so
module_app		ctrl_tcp.so
ctrl_tcp_listen		$PEER_IP:$BARESIP_CTRL_PORT
snd_path		$dir/records
EOF
  printf '<sip:%s@%s;transport=udp>;auth_pass=%s;answermode=auto;regint=3600\n' \
    "$BARESIP_USER" "$PEER_IP" "$PASSWORD" >"$dir/accounts"
  : >"$dir/contacts"
}

wait_for() {  # tries, command...
  local tries=$1; shift
  for _ in $(seq 1 "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

start_kamailio() {
  local run_dir=$1 peer=$2
  HOST=$PEER_IP UDP_PORT=$UDP_PORT WS_PORT=$WS_PORT WSS_PORT=$WSS_PORT TLS_PORT=$TLS_PORT PASSWORD=$PASSWORD \
    CERT_NAME=$REGISTRAR_NAME ip netns exec "$peer" bash "$root/infra/kamailio/start.sh" "$run_dir/kamailio" >/dev/null
}

up() {
  local run_dir=$1 suffix=$2
  local ours="velmara-ours-$suffix" peer="velmara-peer-$suffix" ns
  [ "$(id -u)" -eq 0 ] || { log "needs root (ip netns)"; return 1; }
  for tool in ip kamailio kamcmd baresip sipp tshark openssl; do
    command -v "$tool" >/dev/null 2>&1 || { log "missing tool: $tool (run scripts/setup.sh)"; return 1; }
  done
  mkdir -p "$run_dir"
  printf '%s\n%s\n' "$ours" "$peer" >"$run_dir/namespaces"

  # Names left by an earlier wrapper that had this pid and died without cleaning up are stale.
  for ns in "$ours" "$peer"; do
    if ip netns list | awk '{print $1}' | grep -qx "$ns"; then
      kill_namespace_processes "$ns"
      ip netns del "$ns"
    fi
  done
  ip netns add "$ours"
  ip netns add "$peer"
  # Both ends are made directly inside the namespaces: no name is ever taken in the host's.
  ip link add "$IFACE" netns "$ours" type veth peer name "$IFACE" netns "$peer"
  ip -n "$ours" link set lo up
  ip -n "$peer" link set lo up
  ip -n "$ours" addr add "$OUR_IP/30" dev "$IFACE"
  ip -n "$peer" addr add "$PEER_IP/30" dev "$IFACE"
  ip -n "$ours" link set "$IFACE" up
  ip -n "$peer" link set "$IFACE" up
  ip -n "$ours" route add default via "$PEER_IP" dev "$IFACE"
  ip netns exec "$peer" sysctl -q -w net.ipv4.ip_forward=0
  # Ephemeral ports (the calling core's RTP) where Wireshark registers no dissector of its own,
  # so tshark's RTP heuristics see every stream.
  ip netns exec "$ours" sysctl -q -w net.ipv4.ip_local_port_range="37100 41100"
  # IPv4 only on the veth: the calling core's media address is IPv4.
  ip netns exec "$ours" sysctl -q -w "net.ipv6.conf.$IFACE.disable_ipv6=1"
  ip netns exec "$peer" sysctl -q -w "net.ipv6.conf.$IFACE.disable_ipv6=1"
  mkdir -p "/etc/netns/$ours"
  printf '127.0.0.1 localhost\n::1 localhost\n%s %s\n' "$PEER_IP" "$REGISTRAR_NAME" >"/etc/netns/$ours/hosts"
  link_up() { ip -n "$1" link show "$IFACE" | grep -q LOWER_UP; }
  wait_for 50 link_up "$ours" && wait_for 50 link_up "$peer" || { log "the veth pair did not come up"; return 1; }

  start_kamailio "$run_dir" "$peer" || { log "kamailio did not start"; return 1; }
  local ctl="unix:$run_dir/kamailio/kamailio_ctl"

  write_baresip_config "$run_dir/baresip"
  # Its audio threads (the tone it sends, the player that decodes what it receives into its
  # recording) at the real-time priority a phone's audio has, so a loaded machine does not put
  # gaps into what the tests measure; as root only.
  local audio_priority=()
  [ "$(id -u)" -eq 0 ] && audio_priority=(chrt -r 5)
  ip netns exec "$peer" setsid "${audio_priority[@]}" baresip -f "$run_dir/baresip" </dev/null >"$run_dir/baresip/baresip.log" 2>&1 &
  echo $! >"$run_dir/baresip/baresip.pid"
  registered() { kamcmd -s "$ctl" ul.lookup location "$BARESIP_USER" | grep -q "$PEER_IP:$BARESIP_SIP_PORT"; }
  wait_for 100 registered || { log "baresip did not register; its log:"; cat "$run_dir/baresip/baresip.log" >&2; return 1; }

  mkdir -p "$run_dir/no-certs"
  cat >"$run_dir/env" <<EOF
VELMARA_RIG=1
VELMARA_RIG_DIR=$run_dir
VELMARA_RIG_TOOLS=$here
VELMARA_RIG_SIPP_DIR=$here/sipp
VELMARA_RIG_NS_OURS=$ours
VELMARA_RIG_NS_PEER=$peer
VELMARA_RIG_IFACE=$IFACE
VELMARA_RIG_OUR_IP=$OUR_IP
VELMARA_RIG_PEER_IP=$PEER_IP
VELMARA_RIG_REGISTRAR=$PEER_IP
VELMARA_RIG_DOMAIN=$PEER_IP
VELMARA_RIG_UDP_PORT=$UDP_PORT
VELMARA_RIG_WS_PORT=$WS_PORT
VELMARA_RIG_WSS_PORT=$WSS_PORT
VELMARA_RIG_TLS_PORT=$TLS_PORT
VELMARA_RIG_WS_URL=ws://$PEER_IP:$WS_PORT/
VELMARA_RIG_WSS_URL=wss://$PEER_IP:$WSS_PORT/
VELMARA_RIG_CA_FILE=$run_dir/kamailio/ca.crt
SSL_CERT_FILE=$run_dir/kamailio/ca.crt
SSL_CERT_DIR=$run_dir/no-certs
VELMARA_RIG_PASSWORD=$PASSWORD
VELMARA_RIG_USER=alice
VELMARA_RIG_KAMAILIO_CTL=$ctl
VELMARA_RIG_KAMAILIO_LOG=$run_dir/kamailio/kamailio.log
VELMARA_RIG_BARESIP_USER=$BARESIP_USER
VELMARA_RIG_BARESIP_URI=sip:$BARESIP_USER@$PEER_IP
VELMARA_RIG_BARESIP_SIP_PORT=$BARESIP_SIP_PORT
VELMARA_RIG_BARESIP_CTRL=$PEER_IP:$BARESIP_CTRL_PORT
VELMARA_RIG_BARESIP_TONE_HZ=$BARESIP_TONE_HZ
VELMARA_RIG_BARESIP_RECORD_DIR=$run_dir/baresip/records
VELMARA_RIG_BARESIP_LOG=$run_dir/baresip/baresip.log
VELMARA_RIG_SIPP_TONE_HZ=$SIPP_TONE_HZ
EOF
}

case "${1:-}" in
  up) up "${2:?usage: rig.sh up RUN_DIR SUFFIX}" "${3:?usage: rig.sh up RUN_DIR SUFFIX}" ;;
  down) down "${2:?usage: rig.sh down RUN_DIR}" ;;
  sweep) sweep ;;
  kamailio-stop) bash "$root/infra/kamailio/stop.sh" "${2:?usage: rig.sh kamailio-stop RUN_DIR}/kamailio" ;;
  kamailio-start) start_kamailio "${2:?usage: rig.sh kamailio-start RUN_DIR}" "$(sed -n 2p "$2/namespaces")" ;;
  *) echo "usage: rig.sh up RUN_DIR SUFFIX | rig.sh down RUN_DIR | rig.sh sweep" >&2; exit 2 ;;
esac
