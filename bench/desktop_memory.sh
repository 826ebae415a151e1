#!/usr/bin/env bash
# The desktop program's memory as a person uses it: its test build (local profile: the development
# back-end, kamailio and an echoing far end on a private loopback, a private PulseAudio for the
# call's audio) signed in as a workspace owner, every screen of the navigation and of Settings
# opened once, back on Phone and left idle, then in a call. Prints PSS summed over the program and
# every process under it (/proc/<pid>/smaps_rollup), by process kind; no DevTools port. Needs root.
#
#   bench/desktop_memory.sh [--runs N] [--idle SECONDS] [--shared] [--smaps FOLDER] [--minimal] [--calls N] [--snapshots FOLDER] [LABEL=PROBE,FRONT-END[,NAME=VALUE...] ...]
#
# Without programs it builds this tree's front-end (local profile) and measures this tree's probe.
# Several programs are measured in turn, round after round (before and after a change, alike under
# the same load); NAME=VALUE sets the environment of that program (e.g. QT_XCB_GL_INTEGRATION=none).
# PSS shares a page among every process that maps it, so other Qt WebEngine programs running on
# the machine (other tests) would lower the figure. The programs therefore run on private copies
# of Qt's libraries, the webview's helper program and its resources (under the work folder): the
# figure is the one of a machine where no other Qt program runs. --shared runs them on the
# machine's own files instead; each line says how many webview processes ran meanwhile.
# Each process kind is split into anonymous memory and pages of files, with the page's JavaScript
# heap; --smaps keeps every process's /proc/<pid>/smaps in FOLDER (idle, in the call and at every
# tenth call of --calls).
# --minimal measures, in every round, the first program serving a page of one paragraph (what the
# webview itself costs); --calls N then places N calls to the echo and reads PSS and the page's heap
# at every tenth call, garbage collected first, with the page's counters (that series alone opens a
# DevTools port); --snapshots keeps the page's heap snapshots at calls 10 and 30 in FOLDER for a
# diff (the readings after a snapshot are skewed by it).
# Each program's figures end with the median of its rounds. Goals: under 200 MiB idle and 250 MiB in
# a call; flat (within 2 MiB) from call 10 to call 40.
set -euo pipefail
. "$(dirname "$0")/lib_local_program.sh"

runs=3
idle=30
shared=0
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --shared) shared=1; shift ;;
    --smaps) extra+=(--smaps "$2"); shift 2 ;;
    --minimal) extra+=(--minimal); shift ;;
    --calls) extra+=(--calls "$2"); shift 2 ;;
    --snapshots) extra+=(--snapshots "$2"); shift 2 ;;
    *) break ;;
  esac
done
work=$root/build/bench/desktop-memory
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  probe=$root/build/release/clients/desktop-app/velmara_desktop_probe
  [ -x "$probe" ] || { echo "desktop_memory: no probe at $probe (build the velmara_desktop_probe target)" >&2; exit 2; }
  build_local_front_end "$work/web"
  programs=("this-tree=$probe,$work/web")
fi
isolation=()
if [ "$shared" -eq 0 ]; then
  first=${programs[0]#*=}
  make_private_webengine "$work/private-webengine" "${first%%,*}"
  isolation=(--private-webengine "$work/private-webengine")
  echo "desktop_memory: the programs run on private copies of Qt's libraries and the webview's files ($work/private-webengine)" >&2
fi
run_bench_driver "$work" memory.ts --work "$work" --runs "$runs" --idle "$idle" "${isolation[@]}" "${extra[@]}" "${programs[@]}"
