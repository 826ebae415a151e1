#!/usr/bin/env bash
# Starts a private kamailio for tests: registrar and proxy with digest authentication on UDP,
# WebSocket (ws, wss) and SIP over TLS, with a test CA and a server certificate made here.
#   start.sh RUN_DIR
# Settings (environment): HOST (127.0.0.1), UDP_PORT, WS_PORT, WSS_PORT, TLS_PORT, PASSWORD,
# MIN_EXPIRES (10), DEFAULT_EXPIRES (3600), CERT_NAME (localhost).
# Leaves RUN_DIR/ca.crt (trust anchor for clients), RUN_DIR/kamailio.pid, RUN_DIR/kamailio.log and
# the control socket RUN_DIR/kamailio_ctl (cd RUN_DIR && kamcmd -s unix:kamailio_ctl ...: a socket's
# path is short, so a deep RUN_DIR is reached from inside it).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
run_dir=${1:?usage: start.sh RUN_DIR}
mkdir -p "$run_dir"
run_dir=$(cd "$run_dir" && pwd)

HOST=${HOST:-127.0.0.1}
UDP_PORT=${UDP_PORT:-25060}
WS_PORT=${WS_PORT:-25080}
WSS_PORT=${WSS_PORT:-25443}
TLS_PORT=${TLS_PORT:-25061}
PASSWORD=${PASSWORD:-test-secret}
MIN_EXPIRES=${MIN_EXPIRES:-10}
DEFAULT_EXPIRES=${DEFAULT_EXPIRES:-3600}
CERT_NAME=${CERT_NAME:-localhost}

# openssl's progress goes to a log, shown only when it fails.
openssl_step() {
  openssl "$@" 2>>"$run_dir/openssl.log" ||
    { echo "kamailio: openssl $1 failed making the test certificates:" >&2; cat "$run_dir/openssl.log" >&2; exit 1; }
}
if [ ! -f "$run_dir/server.crt" ]; then
  openssl_step req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velmara Test CA" \
    -keyout "$run_dir/ca.key" -out "$run_dir/ca.crt" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl_step req -newkey rsa:2048 -nodes -subj "/CN=$CERT_NAME" \
    -keyout "$run_dir/server.key" -out "$run_dir/server.csr"
  printf 'subjectAltName=DNS:%s,DNS:localhost,IP:127.0.0.1,IP:%s\nextendedKeyUsage=serverAuth\n' \
    "$CERT_NAME" "$HOST" > "$run_dir/server.ext"
  openssl_step x509 -req -in "$run_dir/server.csr" -CA "$run_dir/ca.crt" -CAkey "$run_dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$run_dir/server.ext" -out "$run_dir/server.crt"
fi

fill() {
  sed -e "s|@HOST@|$HOST|g" -e "s|@UDP_PORT@|$UDP_PORT|g" -e "s|@WS_PORT@|$WS_PORT|g" \
      -e "s|@WSS_PORT@|$WSS_PORT|g" -e "s|@TLS_PORT@|$TLS_PORT|g" -e "s|@PASSWORD@|$PASSWORD|g" \
      -e "s|@MIN_EXPIRES@|$MIN_EXPIRES|g" -e "s|@DEFAULT_EXPIRES@|$DEFAULT_EXPIRES|g" \
      -e "s|@RUN_DIR@|$run_dir|g" "$1"
}
fill "$here/registrar.cfg.in" > "$run_dir/kamailio.cfg"
fill "$here/tls.cfg.in" > "$run_dir/tls.cfg"

# The error lines of a kamailio log, or its end when it has none.
errors_of() { grep -E "ERROR|CRITICAL|ALERT" "$1" || tail -n 20 "$1"; }
kamailio -c -f "$run_dir/kamailio.cfg" >"$run_dir/check.log" 2>&1 ||
  { echo "kamailio: its configuration does not check:" >&2; cat "$run_dir/check.log" >&2; exit 1; }
# Its own start fails at once when a port is taken; the log says which.
kamailio -f "$run_dir/kamailio.cfg" -P "$run_dir/kamailio.pid" -Y "$run_dir" -w "$run_dir" \
  -m 64 -M 16 >"$run_dir/kamailio.log" 2>&1 ||
  { echo "kamailio did not start ($run_dir/kamailio.log):" >&2; errors_of "$run_dir/kamailio.log" >&2; exit 1; }

for _ in $(seq 1 100); do
  if [ -S "$run_dir/kamailio_ctl" ] && (cd "$run_dir" && kamcmd -s unix:kamailio_ctl core.version) >/dev/null 2>&1; then
    echo "kamailio running, pid $(cat "$run_dir/kamailio.pid")"
    exit 0
  fi
  sleep 0.1
done
echo "kamailio did not start ($run_dir/kamailio.log):" >&2
errors_of "$run_dir/kamailio.log" >&2
exit 1
