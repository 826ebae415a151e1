# Shared by the front-end benchmarks (sourced): the front-end as the local profile builds it, and a
# run of a driver under clients/web-app/tests/bench/ in a network namespace of its own (the fixed
# loopback ports of the development back-end and kamailio meet no other run) and the headless
# desktop rig, with a private PulseAudio for calls.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
web_app=$root/clients/web-app

# build_local_front_end FOLDER: the local profile's front-end (web API and real-time service on
# loopback, calls in the desktop's native core), as scripts/run.sh --local embeds it.
build_local_front_end() {
  (cd "$web_app" && VELMARA_API_ORIGIN=http://127.0.0.1:3000 VELMARA_REALTIME_ORIGIN=ws://127.0.0.1:8000 \
    VELMARA_TELEPHONY_MODE=qt-core npx --no-install vite build --outDir "$1" --emptyOutDir --logLevel warn)
}

# run_bench_driver WORK DRIVER.ts ARGS...: prints the driver's figures on standard output.
run_bench_driver() {
  local work=$1 driver=$2
  shift 2
  [ "$(id -u)" -eq 0 ] || { echo "bench: needs root for a private network namespace" >&2; return 1; }
  mkdir -p "$work"
  unshare --net -- bash -c '
    set -euo pipefail
    root=$1 work=$2 driver=$3
    shift 3
    ip link set lo up
    # A network beside loopback, as a desktop has: the far end puts its media on that address.
    ip link add bench0 type veth peer name bench1
    ip addr add 192.0.2.10/24 dev bench0 && ip link set bench0 up && ip link set bench1 up
    ip route add default via 192.0.2.1 dev bench0
    pulse_dir=$work/pulse
    pulse_env=$(bash "$root/scripts/pulse-test-env.sh" start "$pulse_dir" $$)
    set -a; eval "$pulse_env"; set +a
    trap "bash \"$root/scripts/pulse-test-env.sh\" stop \"$pulse_dir\" || true" EXIT
    cd "$root/clients/web-app"
    /usr/bin/python3 "$root/infra/desktop-rig/desktop_rig.py" --work "$work/rig" -- \
      env NODE_OPTIONS=--experimental-websocket "$root/clients/web-app/node_modules/.bin/tsx" "$driver" "$@"
  ' bash "$root" "$work" "$web_app/tests/bench/$driver" "$@"
}
