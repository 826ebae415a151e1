#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need, and the
# front-end's npm packages.
# Idempotent: the package lists are refreshed once, then only missing packages are installed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  # calling core
  libboost1.81-dev libssl-dev portaudio19-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  # ALSA and JACK, whose messages the audio layer takes into its log
  libasound2-dev libjack-jackd2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # independent implementations used as test oracles and benchmark peers
  libspandsp-dev libsoxr-dev libsofia-sip-ua-dev libosip2-dev
  # scripting for test peers
  python3
  # an independent RTP stack (GStreamer, driven from Python) and tshark's RTP analysis for the media
  # session tests and the footprint script; GNU time measures the probe
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  python3-gst-1.0 gir1.2-gst-plugins-base-1.0 tshark time
  # a private sound server for the audio device tests, reached through ALSA's pulse plugin
  pulseaudio pulseaudio-utils libasound2-plugins
  # the embedded front-end: Brotli for the asset table
  libbrotli-dev
  # real SIP peers for the transport tests: a registrar on ws, wss and TLS, and sipp
  kamailio kamailio-websocket-modules kamailio-tls-modules sip-tester python3-websockets openssl
  # the call test rig (infra/netns): network namespaces, baresip as the far end, packet captures
  iproute2 baresip-core tshark
  # a second independent far end for the call rig: Linphone's command-line daemon
  linphone-cli
  # the desktop program: Qt 6 with WebEngine and its web channel, SVG icons, software GL
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins libgl1-mesa-dri libxcb1-dev
  fonts-dejavu-core
  # its tests: a virtual display with a private D-Bus session, window tools, screenshots
  xvfb xauth dbus dbus-x11 xdotool x11-utils imagemagick
  # the front-end's browser tests: Debian's chromium, driven by playwright-core (never a downloaded
  # browser); util-linux's unshare gives each run a private loopback
  chromium util-linux
  # greeting tests: sox makes audio files in other rates, channel counts and formats
  sox libsox-fmt-all
  # the headless desktop rig: a window manager, window control, a mock notification daemon and
  # tray watcher on the private session bus (python3-dbusmock, driven through python3-dbus)
  openbox wmctrl python3-dbusmock python3-dbus
  # signed updates: unpacking the package, and minisign to sign packages (releases and tests)
  libarchive-dev minisign
  # Google sign-in tests: the desktop's URL opener (the same chromium follows the redirect)
  xdg-utils
)

# One query for all of them: one per package reads dpkg's database eighty times.
declare -A installed
while IFS=$'\t' read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
# Node.js and npm build the front-end; an installation the machine already has is kept.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  # tshark's package asks whether users other than root may capture: no, without asking.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
echo "setup: all packages present"

# The front-end's npm packages, taken from the npm cache where it has them; installed again only
# when the lock file changed since the last install.
web_app="$root/clients/web-app"
lock_sum=$(sha256sum "$web_app/package-lock.json" | cut -d' ' -f1)
stamp="$web_app/node_modules/.velmara-lock-sha256"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  # npm's output goes to a log; a failure to reach the registry is said in one line.
  npm_log="$root/build/setup-npm.log"
  mkdir -p "$root/build"
  echo "setup: installing the front-end's packages (npm ci, output in $npm_log)"
  if ! (cd "$web_app" && npm ci --prefer-offline --no-audit --no-fund) >"$npm_log" 2>&1; then
    if grep -qE "EAI_AGAIN|ENOTFOUND|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH" "$npm_log"; then
      echo "setup: npm could not reach its registry, and its cache ($(npm config get cache)) lacks some of the front-end's packages: connect to the network, or copy that cache from a machine where npm ci in clients/web-app has run, then run again (npm's output: $npm_log)" >&2
    else
      cat "$npm_log" >&2
      echo "setup: npm could not install the front-end's packages (npm's output above, also in $npm_log)" >&2
    fi
    exit 1
  fi
  echo "$lock_sum" >"$stamp"
fi
# The development back-end (infra/dev-backend) runs on the front-end's packages.
ln -sfn ../../clients/web-app/node_modules "$root/infra/dev-backend/node_modules"
echo "setup: front-end packages present"
