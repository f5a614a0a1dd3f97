#!/usr/bin/env bash
# Times a resumed run of learning_zornak on the deterministic workload
# (default: medium): one epoch (resumed at 99) beside no epoch (resumed at
# 100: loading, the final files and nothing else), and, side by side, what
# starting the real R for every batch would add ("R CMD BATCH qrdecomp.R" on
# the same 256 x 256 matrix).
#
#   bench/run_epoch_benchmark.sh [medium|tiny]
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-medium}
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" >/dev/null
bin=$PWD/build/bench/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A facts
while read -r key value; do facts[$key]=$value; done < <("$bin/make_workload" "$size" "$work/one" 99)
"$bin/make_workload" "$size" "$work/none" 100 >/dev/null

seconds() {  # directory -> wall seconds of the resumed run
  local dir=$1 start end
  start=$(date +%s.%N)
  (cd "$dir" && "$bin/learning_zornak.out" $(cat arguments.txt) > out/log.txt)
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
none=$(seconds "$work/none")
one=$(seconds "$work/one")
per_epoch=$(echo "$one - $none" | bc -l)
rate=$(echo "${facts[weights]} * ${facts[sweeps_per_epoch]} / $per_epoch / 1000000000" | bc -l)
printf 'workload %s: %d weights, %d batches per epoch, %d threads for evaluation\n' "$size" "${facts[weights]}" \
  "${facts[batches]}" "$(nproc)"
printf 'resumed at epoch 99 (one epoch): %.2f s; resumed at 100 (no epoch): %.2f s\n' "$one" "$none"
printf 'seconds per epoch: %.2f; useful multiply-adds per second: %.2f G\n' "$per_epoch" "$rate"

if command -v R >/dev/null; then
  cd "$work/one"
  start=$(date +%s.%N)
  for i in 1 2 3; do R CMD BATCH qrdecomp.R; done
  end=$(date +%s.%N)
  r_run=$(echo "($end - $start) / 3" | bc -l)
  printf 'one "R CMD BATCH qrdecomp.R": %.3f s; starting R per qualifying modality and batch would add %.1f s per epoch\n' \
    "$r_run" "$(echo "$r_run * ${facts[batches]} * ${facts[qr_modalities]}" | bc -l)"
fi
