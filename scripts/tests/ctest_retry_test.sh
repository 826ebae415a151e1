#!/usr/bin/env bash
# test.sh's retry of failed CTest tests (scripts/ctest-retry.sh), on a scratch project of tests made
# of a few lines of shell: a test that fails once, one that always fails, one that passes.
# - a failed run's folder is moved to <folder>.failed-<n> before the rerun, whole, so the rerun
#   writes a fresh one beside it; CTest's record of the failed run is kept as LastTest.failed-<n>.log;
# - the summary names the tests that needed a rerun and where their failed runs' files are, and
#   gives the run's slowest tests.
#   ctest_retry_test.sh WORK_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(realpath -m "${1:?usage: ctest_retry_test.sh WORK_DIR}")
rm -rf "$work"
mkdir -p "$work/project"
failures=0
check() {  # what, command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# A test writes its run number into its folder (given as --work DIR or as its last argument) and
# fails while that number is below its first passing run (0: never passes).
cat >"$work/project/case.sh" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
name=$1 passes_from=$2
if [ "$3" = --work ]; then folder=$4; else folder=$3; fi
counter=$(dirname "$folder")/$name.runs
runs=$(( $(cat "$counter" 2>/dev/null || echo 0) + 1 ))
echo "$runs" >"$counter"
mkdir -p "$folder"
echo "run $runs" >>"$folder/program.log"
echo "$name: run $runs"
[ "$passes_from" -ne 0 ] && [ "$runs" -ge "$passes_from" ]
EOF
cat >"$work/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(retry_cases NONE)
enable_testing()
set(case bash ${CMAKE_CURRENT_SOURCE_DIR}/case.sh)
add_test(NAME flaky COMMAND ${case} flaky 2 --work ${CMAKE_BINARY_DIR}/flaky-work)
add_test(NAME steady COMMAND ${case} steady 1 --work ${CMAKE_BINARY_DIR}/steady-work)
if(WITH_BROKEN)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/broken-work)
  add_test(NAME broken COMMAND ${case} broken 0 ${CMAKE_BINARY_DIR}/broken-work)
endif()
EOF
cmake -S "$work/project" -B "$work/flaky" >/dev/null
cmake -S "$work/project" -B "$work/broken" -DWITH_BROKEN=ON >/dev/null

# What test.sh gives the functions.
root=$work
jobs=2
summary=$work/summary.txt
: >"$summary"
# shellcheck source=scripts/ctest-retry.sh
. "$here/../ctest-retry.sh"

# A test that fails once: the rerun passes, and the failed run's folder is kept beside the new one.
# As test.sh's stages run it: in a subshell with `set -e` on (behind `||`, bash would ignore it).
run_as_test_sh() {  # output file, build, timeout
  local out=$1
  shift
  set +e
  (set -euo pipefail; run_ctest "$@") >"$out" 2>&1
  rc=$?
  set -e
}
run_as_test_sh "$work/flaky.out" flaky 60
check "a test that passes when run again passes the build's tests" test "$rc" -eq 0
check "the failed run's folder is kept whole" grep -qx "run 1" "$work/flaky/flaky-work.failed-1/program.log"
check "the rerun writes a fresh folder" grep -qx "run 2" "$work/flaky/flaky-work/program.log"
check "the rerun's folder holds the rerun only" test "$(wc -l <"$work/flaky/flaky-work/program.log")" -eq 1
check "a test that passed is not moved" test ! -e "$work/flaky/steady-work.failed-1"
check "CTest's record of the failed run is kept" grep -q "flaky: run 1" "$work/flaky/Testing/Temporary/LastTest.failed-1.log"
check "the summary names the test that needed a rerun" grep -q "^flaky: passed only when run again on their own: flaky$" "$summary"
check "the summary says where the failed run's files are" grep -qx "  $work/flaky/flaky-work.failed-1" "$summary"
check "the output says where the failed run's files are" grep -q "flaky-work.failed-1" "$work/flaky.out"
check "the summary gives the run's slowest tests with their times" \
  grep -Eq "^ +[0-9]+\.[0-9] s  (flaky|steady)$" "$summary"

# A test that always fails: both reruns' predecessors are kept, and the build's tests fail.
: >"$summary"
run_as_test_sh "$work/broken.out" broken 60
check "a test that fails every time fails the build's tests" test "$rc" -ne 0
check "its first failed run is kept" grep -qx "run 1" "$work/broken/broken-work.failed-1/program.log"
check "its second failed run is kept" grep -qx "run 2" "$work/broken/broken-work.failed-2/program.log"
check "its last run stays in place" grep -qx "run 3" "$work/broken/broken-work/program.log"
check "the other failed-once test is kept once" test ! -e "$work/broken/flaky-work.failed-2"
check "the summary names the test that failed every time" grep -q "^broken: failed every time: broken$" "$summary"
check "the summary names the test that passed on its rerun" grep -q "^broken: failed first, then passed on their own: flaky$" "$summary"
check "the summary says where the earlier failed runs are" grep -qx "  $work/broken/broken-work.failed-2" "$summary"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed; the runs' output: $work/flaky.out, $work/broken.out"
  exit 1
fi
