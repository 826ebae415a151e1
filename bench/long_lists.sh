#!/usr/bin/env bash
# A long list in the desktop program: its test build signed in as a workspace owner whose address
# book the development back-end grows to 5,000 contacts, paging through them with "Load more
# contacts" (--list voicemail: 3,000 missed calls in the shared box of Voicemail & Missed, paged
# with "Load more"). Prints the time a page takes (from the click to the frame after its rows are
# in the list) at 50 rows and at the last, the page's DOM nodes and the program's PSS with every
# row loaded. Needs root (a private network namespace); no DevTools port.
#
#   bench/long_lists.sh [--runs N] [--list contacts|voicemail] [LABEL=PROBE,FRONT-END ...]
#
# Without programs it builds this tree's front-end (local profile) and measures this tree's probe.
# Goals: each further page within 60 ms; PSS with 5,000 contacts at most 300 MiB.
set -euo pipefail
. "$(dirname "$0")/lib_local_program.sh"

runs=1
list=contacts
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --list) list=$2; shift 2 ;;
    *) break ;;
  esac
done
work=$root/build/bench/long-lists
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  probe=$root/build/release/clients/desktop-app/velmara_desktop_probe
  [ -x "$probe" ] || { echo "long_lists: no probe at $probe (build the velmara_desktop_probe target)" >&2; exit 2; }
  build_local_front_end "$work/web"
  programs=("this-tree=$probe,$work/web")
fi
run_bench_driver "$work" long-lists.ts --work "$work" --runs "$runs" --list "$list" "${programs[@]}"
