#!/usr/bin/env bash
# The bundled digits example's whole pipeline (batches, pretraining, 100
# epochs of learning with evaluation) with this tree's programs and with those
# of an earlier commit, side by side in one run: CPU seconds (user + system)
# and wall seconds of each, and their ratios.
#   bench/pipeline_speed.sh BASELINE_COMMIT [RUNS (default 1)]
# The baseline is built in build/pipeline-baseline (a detached worktree of the
# commit, removed afterwards); runs alternate between the two trees.
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:?usage: bench/pipeline_speed.sh BASELINE_COMMIT [RUNS]}
runs=${2:-1}
root=$(pwd)

cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" >/dev/null
tree=$root/build/pipeline-baseline
git worktree remove --force "$tree" 2>/dev/null || rm -rf "$tree"
git worktree add --detach "$tree" "$base" >/dev/null
trap 'git worktree remove --force "$tree"' EXIT
(cd "$tree" && cmake --preset release -DZORNAK_ENABLE_TESTING=OFF >/dev/null &&
  cmake --build --preset release -j"$(nproc)" >/dev/null)

# One pipeline with the programs of bin $2 into run directory $1 (two levels
# below the root, where the example's relative paths lead); prints "cpu wall".
pipeline() {
  local dir=$1 bin=$2
  rm -rf "$dir"
  mkdir -p "$dir/output"
  for program in master_zornak learning_zornak.out greedy_layerwise_pretraining.out; do
    ln -s "$bin/$program" "$dir/$program"
  done
  (cd "$dir" && /usr/bin/time -f "%U %S %e" -o time.txt ./master_zornak "$root/examples/digits/run_configuration.txt" \
    >output/log.txt)
  awk '{printf "%.1f %.1f\n", $1 + $2, $3}' "$dir/time.txt"
}

printf "%-10s %10s %10s %10s %10s\n" run "cpu base" "cpu this" "wall base" "wall this"
for ((r = 1; r <= runs; ++r)); do
  read -r base_cpu base_wall < <(pipeline "$root/build/speed-base" "$tree/build/release/bin")
  read -r this_cpu this_wall < <(pipeline "$root/build/speed-this" "$root/build/release/bin")
  printf "%-10s %10s %10s %10s %10s   cpu ratio %.2f, wall ratio %.2f\n" "$r" "$base_cpu" "$this_cpu" \
    "$base_wall" "$this_wall" "$(echo "$base_cpu / $this_cpu" | bc -l)" "$(echo "$base_wall / $this_wall" | bc -l)"
done
for side in base this; do
  echo "$side: $(grep -E '^Epoch:(0|100)\b' "$root/build/speed-$side/output/accuracy.ods" | tr '\n' ' ')"
done
