#!/usr/bin/env bash
# Sets up the machine and runs every test: the core built normally, with AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrent parts under ThreadSanitizer, and a short run of each
# fuzz target. Every build stops at a compiler warning in the project's own code. Every stage runs;
# the script fails at the end if any stage failed. The front-end's stages run beside the native
# builds on four cores or more; the summary gives every stage's time and each CTest run's slowest
# tests.
#   VELMARA_FUZZ_SECONDS  seconds for all fuzz runs together (default 240; 0 skips them): the
#                         targets run side by side, one per job, each for its share
#   VELMARA_JOBS          parallel build and test jobs (default: number of cores)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VELMARA_JOBS:-$(nproc)}
fuzz_seconds=${VELMARA_FUZZ_SECONDS:-240}
# Beast/Asio translation units need about 2 GB each to compile: keep parallel compiles within memory.
mem_gb=$(awk '/MemTotal/ {print int($2 / 1048576)}' /proc/meminfo)
build_jobs=$(( mem_gb / 2 < jobs ? (mem_gb / 2 > 0 ? mem_gb / 2 : 1) : jobs ))
run_started=$(date +%s)

bash "$root/scripts/setup.sh"

step() { printf '\n=== %s ===\n' "$*"; }
# What the end of the run must show even when a stage's own output has scrolled far away: tests
# that failed (with the end of their output) and tests that passed only when run again.
summary="$root/build/test-summary.txt"
mkdir -p "$root/build"
: >"$summary"
# Each stage's and part's time and outcome (name, seconds, outcome; a part's name is indented),
# and the stages that failed: files, so that stages run in the background count too.
timings="$root/build/stage-times.txt"
failed_stages="$root/build/stages-failed.txt"
: >"$timings"
: >"$failed_stages"
minutes() { printf '%d min %02d s' $(( $1 / 60 )) $(( $1 % 60 )); }
# Runs one stage in a subshell so a failure ends that stage only; the summary names it and gives
# its time. The subshell must not sit in an `if` condition or before `||`, where bash would ignore
# its `set -e`.
stage() {  # name, function
  local name=$1 rc start; shift
  step "$name"
  start=$(date +%s)
  stage_parts=$(mktemp)
  set +e
  ( set -euo pipefail; "$@" )
  rc=$?
  set -e
  local took=$(( $(date +%s) - start ))
  { printf '%s\t%d\t%s\n' "$name" "$took" "$([ "$rc" -eq 0 ] && echo passed || echo FAILED)"; cat "$stage_parts"; } >>"$timings"
  rm -f "$stage_parts"
  echo "--- $name: $(minutes "$took")"
  if [ "$rc" -ne 0 ]; then
    echo "!!! stage failed: $name"
    echo "$name" >>"$failed_stages"
  fi
}
# One part of a stage (its build, its tests), timed on its own line under the stage.
part() {  # name, command...
  local name=$1 rc start; shift
  start=$(date +%s)
  set +e
  ( set -euo pipefail; "$@" )
  rc=$?
  set -e
  printf '  %s\t%d\t%s\n' "$name" $(( $(date +%s) - start )) "$([ "$rc" -eq 0 ] && echo passed || echo FAILED)" >>"$stage_parts"
  return "$rc"
}

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
}
build() {  # dir, targets (none: all)...
  local dir=$1; shift
  cmake --build "$root/$dir" --parallel "$build_jobs" ${1:+--target "$@"}
}

# Runs one build's tests, a failed one up to twice more on its own with the failed run's files
# kept apart: run_ctest <build dir> <timeout>.
# shellcheck source=scripts/ctest-retry.sh
. "$root/scripts/ctest-retry.sh"

# The limit given to run_ctest applies to the tests without one of their own: each unit test has
# a minute (two under the sanitizers), the end-to-end tests their own limits (CMakeLists.txt).
normal_build() {
  # Folders of the native tree include one another one way only (loops printed edge by edge).
  python3 "$root/scripts/check-include-loops.py" "$root"
  configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARA_WARNINGS_AS_ERRORS=ON
  part build build build/release
  part tests run_ctest build/release 600
}

# Only what its tests run (velmara_tested): the sanitized tree runs no test of the desktop program.
sanitized_build() {
  configure build/asan -DCMAKE_BUILD_TYPE=Debug -DVELMARA_SANITIZE=address,undefined \
    -DVELMARA_BUILD_BENCH=OFF -DVELMARA_WARNINGS_AS_ERRORS=ON
  part build build build/asan velmara_tested
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    part tests run_ctest build/asan 900
}

thread_sanitized() {
  tsan_targets=(velmara_runtime_tests velmara_audio_tests velmara_media_session_tests velmara_call_tests velmara_sip_net_tests
    velmara_bridge_tests velmara_sip_call_tests velmara_updates_tests velmara_google_auth_tests)
  configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DVELMARA_SANITIZE=thread -DVELMARA_BUILD_BENCH=OFF \
    -DVELMARA_WARNINGS_AS_ERRORS=ON
  available=()
  # Read the target list once: `grep -q` on a live pipe would stop ninja early and, under pipefail,
  # count a found target as missing.
  build_targets=$(ninja -C "$root/build/tsan" -t targets all 2>/dev/null)
  for t in "${tsan_targets[@]}"; do
    if grep -q "/$t:\|^$t:" <<<"$build_targets"; then available+=("$t"); fi
  done
  [ "${#available[@]}" -gt 0 ] || return 0
  part build build build/tsan "${available[@]}"
  part tests tsan_tests "${available[@]}"
}

# Each program whole, within a limit far above its time, so a deadlock ends the stage.
tsan_tests() {  # targets...
  local t exe log rc start
  for t in "$@"; do
    exe=$(find "$root/build/tsan" -type f -name "$t" -perm -u+x | head -n 1)
    echo "-- $t"
    log="$root/build/tsan/$t.log"
    start=$(date +%s)
    rc=0
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 timeout -k 10 900 "$exe" --gtest_brief=1 >"$log" 2>&1 || rc=$?
    cat "$log"
    echo "$t: $(( $(date +%s) - start )) s" >>"$root/build/tsan/times.txt"
    if [ "$rc" -ne 0 ]; then
      { echo "build/tsan: $t failed$([ "$rc" -eq 124 ] && echo ", still running after 900 s"); the end of its output:"
        tail -n 120 "$log"; } >>"$summary"
      return 1
    fi
  done
}

# Runs Vitest with a JSON report beside its own output; when tests fail, the summary names them
# with the first lines of each failure, since the run's output is long and scrolls far away.
vitest_named() {  # summary heading, command...
  local heading=$1 report rc=0; shift
  report=$(mktemp --suffix=.json)
  "$@" --reporter=default --reporter=json --outputFile.json="$report" || rc=$?
  if [ "$rc" -ne 0 ]; then
    {
      echo "$heading: failed tests:"
      node -e '
        const report = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
        for (const file of report.testResults ?? []) {
          const failed = (file.assertionResults ?? []).filter((t) => t.status === "failed");
          if (failed.length === 0 && file.status === "failed") console.log(`  ${file.name}: ${(file.message ?? "").split("\n")[0]}`);
          for (const t of failed) {
            console.log(`  ${file.name.split("/").pop()} > ${t.fullName}`);
            for (const line of (t.failureMessages ?? []).join("\n").split("\n").slice(0, 3)) console.log(`      ${line}`);
          }
        }' "$report" 2>&1 || echo "  (no report: the run ended before Vitest wrote one)"
    } >>"$summary"
  fi
  rm -f "$report"
  return "$rc"
}

front_end() {
  cd "$root/clients/web-app"
  npx --no-install eslint --max-warnings 0 .
  # No import loops, and the development back-end reaches the client only through src/contracts/.
  npm run --silent lint:imports
  npm run --silent typecheck
  vitest_named "front-end: vitest" npx --no-install vitest run
}

# Debian's chromium against the built front-end and the development back-end (tests/browser/).
browser_tests() {
  vitest_named "front-end: browser tests" bash "$root/clients/web-app/tests/browser/run.sh"
}

# Every object of every library a fuzz target links must carry libFuzzer's coverage counters
# (-fsanitize=fuzzer-no-link); an uninstrumented library leaves the fuzzer blind inside it.
check_fuzz_instrumentation() {  # build dir
  local dir=$1 target libs missing=0
  for target in $(find "$dir" -type f -name 'fuzz_*' -perm -u+x | sort); do
    # The static libraries on the target's link line.
    libs=$(ninja -C "$dir" -t commands "${target#"$dir"/}" | tail -n 1 | tr ' ' '\n' | grep '\.a$' | sort -u)
    [ -n "$libs" ] || { echo "no libraries found on the link line of $target"; missing=1; }
    for lib in $libs; do
      readelf -S --wide "$dir/$lib" | awk -v target="$(basename "$target")" -v lib="$lib" '
        function done_member() { if (member != "" && !counters) { print target ": " lib ": " member " has no coverage counters"; bad = 1 } }
        /^File: / { done_member(); member = $2; counters = 0 }
        /__sancov_cntrs/ { counters = 1 }
        END { done_member(); exit bad }' || missing=1
    done
  done
  return "$missing"
}

# One fuzz target for its share of the time; its output in build/fuzz/<target>.log, its exit
# status beside it.
fuzz_one() {  # fuzzer, seconds
  local fuzzer=$1 seconds=$2 name corpus seeds log rc=0
  name=$(basename "$fuzzer")
  # New inputs go to the first folder; the seeds (real messages, kept in the tree beside each
  # target as fuzz/corpus/<target>) are only read.
  corpus="$root/build/fuzz/corpus/$name"
  seeds=$(find "$root/core" "$root/clients/desktop-app" -type d -path "*/fuzz/corpus/$name" | head -n 1)
  mkdir -p "$corpus"
  log="$root/build/fuzz/$name.log"
  echo "-- $name (seeds: ${seeds:-none})" >"$log"
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=0 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$root/build/fuzz/$name-" "$corpus" ${seeds:+"$seeds"} >>"$log" 2>&1 || rc=$?
  echo "$rc" >"$log.rc"
}

fuzz_smoke() {
  CC=clang CXX=clang++ configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMARA_FUZZ=ON -DVELMARA_SANITIZE=address,undefined -DVELMARA_BUILD_BENCH=OFF -DVELMARA_WARNINGS_AS_ERRORS=ON
  part build build build/fuzz fuzzers
  check_fuzz_instrumentation "$root/build/fuzz"
  part runs fuzz_runs
}

# The targets side by side, one per job, on a fixed budget: each gets budget / rounds seconds.
fuzz_runs() {
  local fuzzers fuzzer name log rounds seconds bad=0
  mapfile -t fuzzers < <(find "$root/build/fuzz" -type f -name 'fuzz_*' -perm -u+x | sort)
  [ "${#fuzzers[@]}" -gt 0 ] || { echo "no fuzz targets were built"; return 1; }
  rounds=$(( (${#fuzzers[@]} + build_jobs - 1) / build_jobs ))
  seconds=$(( fuzz_seconds / rounds > 10 ? fuzz_seconds / rounds : 10 ))
  echo "${#fuzzers[@]} targets, $build_jobs at a time, $seconds s each"
  export root
  export -f fuzz_one
  # shellcheck disable=SC2016 # the arguments expand in the inner bash
  printf '%s\n' "${fuzzers[@]}" | xargs -P "$build_jobs" -I{} bash -c 'fuzz_one "$1" "$2"' _ {} "$seconds"
  for fuzzer in "${fuzzers[@]}"; do
    name=$(basename "$fuzzer")
    log="$root/build/fuzz/$name.log"
    head -n 1 "$log"
    # The coverage reached: edges (cov) and features (ft) after the seeds and at the end.
    grep -E "INITED|DONE" "$log" || true
    tail -n 3 "$log"
    if [ "$(cat "$log.rc" 2>/dev/null || echo missing)" != 0 ]; then
      echo "fuzz target $name found a failure"
      { echo "build/fuzz: $name found a failure; the end of its output:"; tail -n 60 "$log"; } >>"$summary"
      bad=1
    elif ! grep -q "INITED" "$log" || ! grep -q "DONE" "$log"; then
      echo "fuzz target $name printed no coverage at its start and end within its $seconds s"
      bad=1
    fi
  done
  return "$bad"
}

# The front-end's stages beside the native ones where there are cores to spare: lint, types and
# Vitest use a core for a few minutes, and the browser tests' chromium and back-end use about two
# while they run. On fewer than four cores they would starve the compiler (a 2-core run measured
# the release build at a third of its pace beside them) and slow the browser tests past their
# limits, so there they run after the native stages. Their output is shown when they end.
front_end_stages() {
  stage "front-end: lint, types, vitest" front_end
  stage "front-end: browser tests" browser_tests
}
front_end_log="$root/build/front-end-stages.log"
front_end_pid=
if [ "$jobs" -ge 4 ]; then
  front_end_stages >"$front_end_log" 2>&1 &
  front_end_pid=$!
  echo "the front-end stages run beside the native builds; their output follows them (and is in $front_end_log)"
fi

stage "core: normal build" normal_build
stage "core: AddressSanitizer + UndefinedBehaviorSanitizer" sanitized_build
stage "core: ThreadSanitizer (runtime and concurrent parts)" thread_sanitized
if [ "$fuzz_seconds" -gt 0 ]; then
  stage "fuzz smoke runs (${fuzz_seconds} s in all)" fuzz_smoke
fi

if [ -n "$front_end_pid" ]; then
  wait "$front_end_pid" || true
  step "front-end stages (run beside the native builds)"
  cat "$front_end_log"
else
  front_end_stages
fi

step "stage times"
while IFS=$'\t' read -r name seconds outcome; do
  printf '%-62s %14s  %s\n' "$name" "$(minutes "$seconds")" "$outcome"
done <"$timings"
printf '%-62s %14s\n' "whole run" "$(minutes $(( $(date +%s) - run_started )))"
if [ -s "$summary" ]; then
  step "test summary"
  cat "$summary"
fi
if [ -s "$failed_stages" ]; then
  step "failed stages: $(paste -sd ';' "$failed_stages")"
  exit 1
fi
step "all tests passed"
