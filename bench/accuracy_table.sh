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
repo=$(pwd)
python=${PYTHON:-python3}  # a Python 3 that has scikit-learn
runs=${1:-2}
shift || true
sets=("${@:-digits fashion}")
read -r -a sets <<<"${sets[*]}"

cmake --preset release >/dev/null
cmake --build --preset release -j2 >/dev/null
root=$repo/build/accuracy-table
mkdir -p "$root"
config=$repo/examples/digits/run_configuration.txt
digits_architecture=$repo/examples/digits/architecture.txt

# Writes the architecture of a set into $1: the digits example's hidden layers,
# the set's visible sizes and files.
write_architecture() {
  local out=$1 data=$2 visible=$3
  sed -e "s#^\(visible_nodes_in_modality_[0-9]*\) .*#\1 $visible#" \
    -e "s#^\(t[a-z]*_file_modality_\)\([0-9]*\) .*/\([a-z]*_modality[0-9]*.txt\)#\1\2 $data/\3#" \
    "$digits_architecture" >"$out"
}

echo "| set | run | epoch 0 (energy / probability) | best | epoch 100 |"
echo "|---|---|---|---|---|"
for set in "${sets[@]}"; do
  case $set in
    digits)
      data=$repo/examples/digits
      visible=32
      ;;
    fashion)
      data=$root/fashion-data
      [[ -f $data/train_labels.txt ]] || "$python" bench/make_fashion_subset.py "$data" >/dev/null
      visible=98
      ;;
    *)
      echo "unknown set $set" >&2
      exit 1
      ;;
  esac
  train_count=$(head -n1 "$data/train_labels.txt" | cut -d' ' -f1)
  test_count=$(head -n1 "$data/test_labels.txt" | cut -d' ' -f1)
  directories=()
  for ((r = 1; r <= runs; ++r)); do
    dir=$root/$set/run$r
    rm -rf "$dir"
    mkdir -p "$dir/output"
    for program in master_zornak learning_zornak.out greedy_layerwise_pretraining.out; do
      ln -s "$repo/build/release/bin/$program" "$dir/$program"
    done
    write_architecture "$dir/architecture.txt" "$data" "$visible"
    sed -e "s#^architecture_file .*#architecture_file architecture.txt#" \
      -e "s#^train_label_file .*#train_label_file $data/train_labels.txt#" \
      -e "s#^test_label_file .*#test_label_file $data/test_labels.txt#" \
      -e "s#^number_of_training_samples .*#number_of_training_samples $train_count#" \
      -e "s#^number_of_test_samples .*#number_of_test_samples $test_count#" \
      -e "s#^output_path .*#output_path output#" "$config" >"$dir/run_configuration.txt"
    (cd "$dir" && ./master_zornak run_configuration.txt >log.txt 2>&1) || true
    directories+=("$dir")
  done
  "$python" bench/accuracy_summary.py "$set" "${directories[0]}/architecture.txt" "${directories[@]}"
done
