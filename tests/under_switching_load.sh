#!/usr/bin/env bash
# Runs the tests that kill, signal, stop or time a child process several
# times while the machine's speed changes under them: a CPU hog that keeps
# every core busy is switched on and off at random moments (0.2 to 2 s each)
# for the whole time. Such a test must pass however fast or loaded the
# machine is, and whenever the load changes.
#
#   bash tests/under_switching_load.sh [REPEATS] [BUILD_DIR...]
#
# REPEATS (default 3) is how often each build runs the tests; the builds
# default to build/release and build/asan-ubsan (configured and built with
# their presets). Prints the passed and failed runs of each build and ends
# with status 1 when any failed. The environment reaches the tests as it is:
# ZORNAK_KILL_TRIALS sets the random kills of a run (the sanitizer build
# takes 5 unless it is set).
set -euo pipefail
cd "$(dirname "$0")/.."

repeats=${1:-3}
[ $# -gt 0 ] && shift
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build/release build/asan-ubsan)
# The suites whose tests start the programs and kill, signal, stop or wait
# for them: interrupted and resumed runs, validation, the sampled rule's
# resumes, the kept epoch files, the master and its stages, sweeps.
suites='^(Interruption|PretrainingInterruption|Validation|SampledRun|KeptEpochFiles|Pipeline|StageCommands|ZornakSweepRun|ZornakRun|ZornakStatus)\.'

# The hog: busy loops on every core while it is on, none while it is off.
# It is switched by starting and ending the loops, never by stopping them:
# a stopped process in this script's process group would bring the kernel's
# hangup signal to the whole group, tests included, should it be orphaned.
switcher=
stop_hog() {
  if [ -n "$switcher" ]; then
    kill "$switcher" 2>/dev/null || true
    wait "$switcher" 2>/dev/null || true
  fi
  switcher=
}
trap stop_hog EXIT

start_hog() {
  (
    loops=()
    end_loops() {
      for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
      for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
      loops=()
    }
    trap 'end_loops; exit 0' TERM
    while :; do
      for _ in $(seq "$(nproc)"); do
        (while :; do :; done) &
        loops+=($!)
      done
      tenths=$((RANDOM % 19 + 2))
      sleep "$((tenths / 10)).$((tenths % 10))" &
      wait $! || true
      end_loops
      tenths=$((RANDOM % 19 + 2))
      sleep "$((tenths / 10)).$((tenths % 10))" &
      wait $! || true
    done
  ) &
  switcher=$!
}

status=0
summary=()
for build in "${builds[@]}"; do
  [ -d "$build" ] || { echo "no build in $build: configure and build it with its preset first" >&2; exit 2; }
  trials=${ZORNAK_KILL_TRIALS:-}
  if [ -z "$trials" ]; then
    case "$build" in *asan*) trials=5 ;; *) trials=20 ;; esac
  fi
  passed=0
  failed=0
  tests=0
  start_hog
  for run in $(seq "$repeats"); do
    log=$(mktemp)
    if ZORNAK_KILL_TRIALS=$trials ctest --test-dir "$build" -R "$suites" -j"$(nproc)" --output-on-failure >"$log" 2>&1; then
      :
    else
      status=1
    fi
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" || true)
    count=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    if [ -z "$line" ]; then
      echo "$build, run $run: ctest ended without its summary" >&2
      tail -40 "$log" >&2
      status=1
      count=0
      bad=1
    fi
    tests=$count
    passed=$((passed + count - bad))
    failed=$((failed + bad))
    echo "$build, run $run of $repeats: $line"
    if [ "$bad" -ne 0 ]; then
      # What failed, with the lines the test printed about it.
      grep -E -B2 -A14 '(: Failure$|\*\*\*(Failed|Timeout|Exception))' "$log" | head -150
      sed -n '/The following tests FAILED/,$p' "$log"
    fi
    rm -f "$log"
  done
  stop_hog
  summary+=("$build: $repeats runs of $tests tests under the switching load: $passed passed, $failed failed")
done
printf '%s\n' "${summary[@]}"
exit $status
