# shellcheck shell=bash
# Sourced by test.sh (and its test): runs one build's CTest tests, and a failed test up to twice more
# on its own, so one that only lost a race with the rest of the suite for the machine's cores is
# told apart from one that fails; both are named in the summary. Before each rerun, what the failed
# run left is moved aside, so a flaky failure can still be studied after a passing rerun:
#   <work folder>.failed-<n>                       the test's own folder (program logs, screenshots)
#   Testing/Temporary/LastTest.failed-<n>.log      CTest's record of that run, with the test's output
# The call rig's folders (sipp traces, kamailio's log) are kept by the rig itself when a run fails;
# the summary names them too.
# Needs: $root (the repository), $summary (the file the end of the run shows) and $jobs (parallel
# tests).
# shellcheck disable=SC2154

# The folders a test writes its files in, one a line: the value of its --work argument, else its
# last argument when that is a folder inside the build (hints_test.sh WORK_DIR).
ctest_work_folders() {  # build dir, file with one test name a line
  ctest --test-dir "$1" --show-only=json-v1 | python3 -c '
import json, os, sys
build, names = os.path.realpath(sys.argv[1]), set(open(sys.argv[2]).read().splitlines())
for test in json.load(sys.stdin)["tests"]:
    args = (test.get("command") or [])[1:]
    if test["name"] not in names or not args:
        continue
    if "--work" in args[:-1]:
        print(args[args.index("--work") + 1])
    elif os.path.isdir(args[-1]) and os.path.realpath(args[-1]).startswith(build + os.sep):
        print(args[-1])
' "$1" "$2"
}

# Moves what the failed tests named in `names` left aside as their n-th failed run, and names where
# it went, on the screen and in the list `kept`.
keep_failed_run() {  # build dir, file with one test name a line, n, kept
  local dir=$1 names=$2 n=$3 kept=$4 work temporary=$1/Testing/Temporary places=()
  if [ -f "$temporary/LastTest.log" ]; then
    cp "$temporary/LastTest.log" "$temporary/LastTest.failed-$n.log"
    places+=("$temporary/LastTest.failed-$n.log")
    while IFS= read -r work; do places+=("$work"); done < <(sed -n 's/^rig: logs kept in //p' "$temporary/LastTest.log")
  fi
  while IFS= read -r work; do
    # Tests that share a folder move it once.
    [ -e "$work" ] || continue
    rm -rf "$work.failed-$n"
    mv "$work" "$work.failed-$n"
    places+=("$work.failed-$n")
  done < <(ctest_work_folders "$dir" "$names")
  echo "--- the failed run's files are kept in:"
  printf '  %s\n' "${places[@]}" | tee -a "$kept"
}

# The `count` slowest tests of a CTest run's output, slowest first, as "  <seconds> s  <name>".
slowest_tests() {  # ctest output, count
  python3 - "$1" "$2" <<'PY'
import re, sys
# "  3/40 Test  #3: name .....   Passed    1.23 sec", or "...***Failed", "***Timeout", "***Exception: ..."
line = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (.*)\s([0-9.]+) sec\s*$")
times = []
for text in open(sys.argv[1], errors="replace"):
    found = line.match(text.rstrip("\n"))
    if not found:
        continue
    rest = found.group(1)
    rest = rest[: rest.index("***")] if "***" in rest else rest.rstrip().rsplit(" ", 1)[0]
    times.append((float(found.group(2)), rest.rstrip(" .")))
for seconds, name in sorted(times, reverse=True)[: int(sys.argv[2])]:
    print(f"  {seconds:7.1f} s  {name}")
PY
}

run_ctest() {  # build dir (relative to $root), timeout
  local dir=$root/$1 timeout=$2 rc
  local failed_log=$dir/Testing/Temporary/LastTestsFailed.log kept=$dir/failed-runs-kept.txt
  : >"$kept"
  # test.sh runs this under `set -e`: a failing ctest must not end the group before its status is kept.
  { status=0; ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" --timeout "$timeout" || status=$?
    echo "$status" >"$dir/ctest.rc"; } | tee "$dir/ctest.log"
  rc=$(cat "$dir/ctest.rc")
  # Where the time went, so that a test grown slow shows in the run that made it so.
  { echo "$1: the 10 slowest tests:"; slowest_tests "$dir/ctest.log" 10; } >>"$summary"
  if [ "$rc" -eq 0 ]; then
    return 0
  fi
  # One test a line: parameterised names carry spaces ("... # GetParam() = ws").
  cut -d: -f2- "$failed_log" | sort >"$dir/failed-first.txt"
  keep_failed_run "$dir" "$dir/failed-first.txt" 1 "$kept"
  echo "--- running the failed tests once more, one at a time: $(paste -sd ';' "$dir/failed-first.txt")"
  if ctest --test-dir "$dir" --rerun-failed --output-on-failure --timeout "$timeout" >"$dir/rerun.log" 2>&1 ||
    { cat "$dir/rerun.log"; cut -d: -f2- "$failed_log" | sort >"$dir/failed-again.txt";
      keep_failed_run "$dir" "$dir/failed-again.txt" 2 "$kept";
      echo "--- once more: $(paste -sd ';' "$dir/failed-again.txt")";
      ctest --test-dir "$dir" --rerun-failed --output-on-failure --timeout "$timeout" >"$dir/rerun.log" 2>&1; }; then
    cat "$dir/rerun.log"
    {
      echo "$1: passed only when run again on their own: $(paste -sd ';' "$dir/failed-first.txt")"
      echo "  the failed runs' files:"
      sort -u "$kept"
    } >>"$summary"
    return 0
  fi
  cat "$dir/rerun.log"
  cut -d: -f2- "$failed_log" | sort >"$dir/failed-twice.txt"
  {
    echo "$1: failed every time: $(paste -sd ';' "$dir/failed-twice.txt")"
    echo "$1: failed first, then passed on their own: $(comm -23 "$dir/failed-first.txt" "$dir/failed-twice.txt" | paste -sd ';')"
    echo "  the earlier failed runs' files (the last run's are in place):"
    sort -u "$kept"
    echo "--- the end of their output:"
    tail -n 120 "$dir/rerun.log"
  } >>"$summary"
  return 1
}
