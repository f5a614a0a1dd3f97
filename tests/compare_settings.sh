#!/usr/bin/env bash
# The same resumed run (the "small" deterministic workload, whose layers are
# large enough to be shared among threads) on one thread and on two, and with
# the baseline instruction set and the best one, must write byte-identical
# files. The sampled rule (with a fixed seed) promises the same bytes for any
# thread count on one instruction set: its products fuse multiply-adds where
# the set has them, so it is compared on one thread and two at the best
# level and at the baseline.
#   tests/compare_settings.sh BUILD_DIR
set -euo pipefail
bin=$(cd "$1" && pwd)/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/make_workload" small "$work/template" 97 >/dev/null
rule=()  # options of the learning program added to the workload's own
run() {  # name, then environment settings
  local name=$1
  shift
  cp -r "$work/template" "$work/$name"
  (cd "$work/$name" && env "$@" "$bin/learning_zornak.out" $(cat arguments.txt) "${rule[@]}" > out/log.txt)
  sed -i '/^TrainingTime:/d' "$work/$name/out/accuracy.ods"
  rm "$work/$name/out/log.txt"
}
run one_thread ZORNAK_THREADS=1
run two_threads ZORNAK_THREADS=2
run baseline ZORNAK_SIMD=baseline
run best
rule=(-R sampled -S 3)
run sampled_one_thread ZORNAK_THREADS=1
run sampled_two_threads ZORNAK_THREADS=2
run sampled_baseline_one_thread ZORNAK_SIMD=baseline ZORNAK_THREADS=1
run sampled_baseline_two_threads ZORNAK_SIMD=baseline ZORNAK_THREADS=2
status=0
for pair in "one_thread two_threads" "baseline best" "sampled_one_thread sampled_two_threads" \
  "sampled_baseline_one_thread sampled_baseline_two_threads"; do
  set -- $pair
  if diff -r "$work/$1/out" "$work/$2/out" >/dev/null; then
    echo "identical output files: $1 and $2 ($(ls "$work/$1/out" | wc -l) files)"
  else
    diff -r "$work/$1/out" "$work/$2/out" | head -5
    echo "output files differ: $1 and $2"
    status=1
  fi
done
exit $status
