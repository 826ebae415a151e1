#!/usr/bin/env bash
# JavaScript the desktop program's page fetches before "Ready for calls" for a signed-in agent:
# the program's test build (local profile: the development back-end, kamailio and an echoing far
# end on a private loopback) loads the Phone screen with a stored session over its DevTools port,
# and the scripts requested until the line shows ready are summed, as served and gzipped (level 9).
# Needs root (a private network namespace).
#
#   bench/frontend_load.sh [--probe PATH] [--runs N] [LABEL=FRONT-END-FOLDER ...]
#
# The probe is the local profile's (its page policy lets the page reach the back-end on loopback):
# build/local, configured as scripts/run.sh does, target velmara_desktop_probe.
#
# Without folders it builds the front-end of this tree (as scripts/run.sh does) and
# measures that; name folders (e.g. an older build) to compare them, measured in turn.
# Goal: at most 150 kB (150,000 bytes) gzip before Ready.
set -euo pipefail
. "$(dirname "$0")/lib_local_program.sh"

probe=$root/build/local/clients/desktop-app/velmara_desktop_probe
runs=3
while [ $# -gt 0 ]; do
  case $1 in
    --probe) probe=$(realpath "$2"); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) break ;;
  esac
done
[ -x "$probe" ] || { echo "frontend_load: no probe at $probe (build the velmara_desktop_probe target of the local profile's build, as scripts/run.sh configures it)" >&2; exit 2; }
work=$root/build/bench/frontend-load
# The driver runs in the front-end's folder: folders named from here are made absolute.
builds=()
for build in "$@"; do
  label=${build%%=*} folder=${build#*=}
  [ "$label" != "$build" ] && [ -d "$folder" ] || { echo "frontend_load: $build is not LABEL=FRONT-END-FOLDER" >&2; exit 2; }
  builds+=("$label=$(realpath "$folder")")
done
if [ ${#builds[@]} -eq 0 ]; then
  build_local_front_end "$work/web"
  builds=("this-tree=$work/web")
fi
run_bench_driver "$work" js-before-ready.ts --probe "$probe" --work "$work" --runs "$runs" "${builds[@]}"
