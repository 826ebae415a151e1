# Shared by the front-end benchmarks (sourced): the front-end as the local profile builds it, and a
# run of a driver under clients/web-app/tests/bench/ in a network namespace of its own (the fixed
# loopback ports of the development back-end and kamailio meet no other run) and the headless
# desktop rig, with a private PulseAudio for calls.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
web_app=$root/clients/web-app

# build_local_front_end FOLDER: the local profile's front-end (web API and real-time service on
# loopback, calls in the desktop's native core), as scripts/run.sh embeds it.
build_local_front_end() {
  (cd "$web_app" && VELMARA_API_ORIGIN=http://127.0.0.1:3000 VELMARA_REALTIME_ORIGIN=ws://127.0.0.1:8000 \
    VELMARA_TELEPHONY_MODE=qt-core npx --no-install vite build --outDir "$1" --emptyOutDir --logLevel warn)
}

# make_private_webengine FOLDER PROGRAM: copies of Qt's libraries that PROGRAM and the webview's
# helper program load, of that helper program and of the webview's resources and locales, for
# the program to run on instead of the machine's (see --private-webengine in the memory driver).
# A copy is its own file, so its pages belong to no other program: PSS then measures the program
# as on a machine where no other Qt program runs, whatever the other engineers' tests start.
# Copies are made again when the machine's files are newer.
make_private_webengine() {
  local folder=$1 program=$2 libexecs data translations
  libexecs=$(qtpaths6 --query QT_INSTALL_LIBEXECS)
  data=$(qtpaths6 --query QT_INSTALL_DATA)
  translations=$(qtpaths6 --query QT_INSTALL_TRANSLATIONS)
  mkdir -p "$folder/lib" "$folder/resources" "$folder/locales"
  # Real copies (never links: a link shares the file's pages).
  cp -u --preserve=timestamps "$libexecs/QtWebEngineProcess" "$folder/QtWebEngineProcess"
  cp -u --preserve=timestamps "$data"/resources/*.pak "$folder/resources/"
  cp -u --preserve=timestamps "$translations"/qtwebengine_locales/*.pak "$folder/locales/"
  local name path
  while read -r name path; do
    cp -u --preserve=timestamps -L "$path" "$folder/lib/$name"
  done < <(ldd "$program" "$libexecs/QtWebEngineProcess" | awk '$1 ~ /^libQt6/ && $3 ~ /^\// { print $1, $3 }' | sort -u)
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
