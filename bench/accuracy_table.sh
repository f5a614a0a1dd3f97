#!/usr/bin/env bash
# Runs the whole pipeline (batches, pretraining, 100 epochs of learning) on the
# digits example and on a Fashion-MNIST subset, several times each, and prints
# a table of test accuracies: epoch 0, the best epoch and epoch 100, each by
# minimum energy / maximum probability, and logistic regression on the same
# split for reference.
#
# Usage: bench/accuracy_table.sh [RUNS [SET...]]   (default: 2 runs, digits fashion)
#
# Both sets use the digits example's run configuration and architecture; the
# Fashion-MNIST subset (1000 training and 500 test images, two modalities of
# 98 values, see make_fashion_subset.py) needs the Debian packages
# dataset-fashion-mnist and, for the reference, python3-sklearn. A run takes a
# few minutes; runs of one set differ only by the learning program's
# clock-seeded fantasy particles (pretraining is fixed-seed).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/pipeline_runs.sh
python=$(reference_python) || python=python3  # for the logistic regression reference
runs=${1:-2}
shift || true
sets=("${@:-digits fashion}")
read -r -a sets <<<"${sets[*]}"

build_programs
root=$repo/build/accuracy-table
mkdir -p "$root"

echo "| set | run | epoch 0 (energy / probability) | best | epoch 100 |"
echo "|---|---|---|---|---|"
for set in "${sets[@]}"; do
  case $set in
    digits)
      data=$repo/examples/digits
      ;;
    fashion)
      data=$root/fashion-data
      [[ -f $data/train_labels.txt ]] || "$python" bench/make_fashion_subset.py "$data" >/dev/null
      ;;
    *)
      echo "unknown set $set" >&2
      exit 1
      ;;
  esac
  directories=()
  for ((r = 1; r <= runs; ++r)); do
    dir=$root/$set/run$r
    rm -rf "$dir"
    mkdir -p "$dir/output"
    link_programs "$dir"
    write_architecture "$dir/architecture.txt" examples/digits/architecture.txt "$data"
    write_run_configuration "$dir/run_configuration.txt" examples/digits/run_configuration.txt "$data"
    run_pipeline "$dir" || true
    directories+=("$dir")
  done
  "$python" bench/accuracy_summary.py "$set" "${directories[0]}/architecture.txt" "${directories[@]}"
done
