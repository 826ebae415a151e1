#!/usr/bin/env bash
# Sets up the machine and runs every test: the core built normally, with AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrent parts under ThreadSanitizer, and a short run of each
# fuzz target. Every build stops at a compiler warning in the project's own code. Every stage runs;
# the script fails at the end if any stage failed.
#   VELMARA_FUZZ_SECONDS  seconds per fuzz target (default 60; 0 skips the fuzz runs)
#   VELMARA_JOBS          parallel build and test jobs (default: number of cores)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VELMARA_JOBS:-$(nproc)}
fuzz_seconds=${VELMARA_FUZZ_SECONDS:-60}
# Beast/Asio translation units need about 2 GB each to compile: keep parallel compiles within memory.
mem_gb=$(awk '/MemTotal/ {print int($2 / 1048576)}' /proc/meminfo)
build_jobs=$(( mem_gb / 2 < jobs ? (mem_gb / 2 > 0 ? mem_gb / 2 : 1) : jobs ))

bash "$root/scripts/setup.sh"

step() { printf '\n=== %s ===\n' "$*"; }
failed=()
# What the end of the run must show even when a stage's own output has scrolled far away: tests
# that failed (with the end of their output) and tests that passed only when run again.
summary="$root/build/test-summary.txt"
mkdir -p "$root/build"
: >"$summary"
# Runs one stage in a subshell so a failure ends that stage only; the summary names it. The
# subshell must not sit in an `if` condition, where bash would ignore its `set -e`.
stage() {  # name, function
  local name=$1 rc; shift
  step "$name"
  set +e
  ( set -euo pipefail; "$@" )
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    echo "!!! stage failed: $name"
    failed+=("$name")
  fi
}

configure_and_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/$dir" --parallel "$build_jobs"
}

# Runs one build's tests, a failed one up to twice more on its own with the failed run's files
# kept apart: run_ctest <build dir> <timeout>.
# shellcheck source=scripts/ctest-retry.sh
. "$root/scripts/ctest-retry.sh"

normal_build() {
  # Folders of the native tree include one another one way only (loops printed edge by edge).
  python3 "$root/scripts/check-include-loops.py" "$root"
  configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARA_WARNINGS_AS_ERRORS=ON
  run_ctest build/release 600
}

sanitized_build() {
  configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DVELMARA_SANITIZE=address,undefined \
    -DVELMARA_BUILD_BENCH=OFF -DVELMARA_WARNINGS_AS_ERRORS=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build/asan 900
}

thread_sanitized() {
  tsan_targets=(velmara_runtime_tests velmara_audio_tests velmara_media_session_tests velmara_call_tests velmara_sip_net_tests
    velmara_bridge_tests velmara_sip_call_tests velmara_updates_tests velmara_google_auth_tests)
  cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMARA_SANITIZE=thread \
    -DVELMARA_BUILD_BENCH=OFF -DVELMARA_WARNINGS_AS_ERRORS=ON >/dev/null
  available=()
  # Read the target list once: `grep -q` on a live pipe would stop ninja early and, under pipefail,
  # count a found target as missing.
  build_targets=$(ninja -C "$root/build/tsan" -t targets all 2>/dev/null)
  for t in "${tsan_targets[@]}"; do
    if grep -q "/$t:\|^$t:" <<<"$build_targets"; then available+=("$t"); fi
  done
  if [ "${#available[@]}" -gt 0 ]; then
    cmake --build "$root/build/tsan" --parallel "$build_jobs" --target "${available[@]}"
    for t in "${available[@]}"; do
      exe=$(find "$root/build/tsan" -type f -name "$t" -perm -u+x | head -n 1)
      echo "-- $t"
      log="$root/build/tsan/$t.log"
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$exe" --gtest_brief=1 2>&1 | tee "$log"
      if [ "${PIPESTATUS[0]}" -ne 0 ]; then
        { echo "build/tsan: $t failed; the end of its output:"; tail -n 120 "$log"; } >>"$summary"
        exit 1
      fi
    done
  fi
}

front_end() {
  cd "$root/clients/web-app"
  npx --no-install eslint --max-warnings 0 .
  # No import loops, and the development back-end reaches the client only through src/contracts/.
  npm run --silent lint:imports
  npm run --silent typecheck
  npx --no-install vitest run
}

# Debian's chromium against the built front-end and the development back-end (tests/browser/).
browser_tests() {
  bash "$root/clients/web-app/tests/browser/run.sh"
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

fuzz_smoke() {
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMARA_FUZZ=ON -DVELMARA_SANITIZE=address,undefined -DVELMARA_BUILD_BENCH=OFF -DVELMARA_WARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build "$root/build/fuzz" --parallel "$build_jobs" --target fuzzers
  check_fuzz_instrumentation "$root/build/fuzz"
  for fuzzer in $(find "$root/build/fuzz" -type f -name 'fuzz_*' -perm -u+x | sort); do
    name=$(basename "$fuzzer")
    # New inputs go to the first folder; the seeds (real messages, kept in the tree beside each
    # target as fuzz/corpus/<target>) are only read.
    corpus="$root/build/fuzz/corpus/$name"
    seeds=$(find "$root/core" "$root/clients/desktop-app" -type d -path "*/fuzz/corpus/$name" | head -n 1)
    mkdir -p "$corpus"
    echo "-- $name (seeds: ${seeds:-none})"
    log="$root/build/fuzz/$name.log"
    rc=0
    "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$root/build/fuzz/" "$corpus" ${seeds:+"$seeds"} >"$log" 2>&1 || rc=$?
    # The coverage reached: edges (cov) and features (ft) after the seeds and at the end.
    grep -E "INITED|DONE" "$log" || true
    tail -n 3 "$log"
    [ "$rc" -eq 0 ] || { echo "fuzz target $name found a failure"; exit 1; }
  done
}

stage "core: normal build" normal_build
stage "core: AddressSanitizer + UndefinedBehaviorSanitizer" sanitized_build
stage "core: ThreadSanitizer (runtime and concurrent parts)" thread_sanitized
stage "front-end: lint, types, vitest" front_end
stage "front-end: browser tests" browser_tests
if [ "$fuzz_seconds" -gt 0 ]; then
  stage "fuzz smoke runs (${fuzz_seconds} s each)" fuzz_smoke
fi

if [ -s "$summary" ]; then
  step "test summary"
  cat "$summary"
fi
if [ "${#failed[@]}" -gt 0 ]; then
  step "failed stages: ${failed[*]}"
  exit 1
fi
step "all tests passed"
