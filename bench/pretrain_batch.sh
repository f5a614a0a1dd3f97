#!/usr/bin/env bash
# The pretrained model (epoch 0) at several pretraining mini-batch sizes: for
# each size the master runs the pretraining with `pretrain_batch N` and the
# learning program up to epoch 10, and the script prints the CPU seconds of the
# pretraining, the last reconstruction error of every machine and epoch 0's
# validation line (accuracy by probability and by energy, cross-entropies).
#   bench/pretrain_batch.sh NAME CONFIGURATION [SIZES...]   (default 10 20 50 100)
# CONFIGURATION is a run configuration of the sampled rule with a validation
# share whose paths are relative to build/pretrain-batch.NAME.N (as the
# example's are: examples/digits/run_configuration.txt). Needs the release
# build (master_zornak, learning_zornak, greedy_layerwise_pretraining).
set -euo pipefail
cd "$(dirname "$0")/.."
name=$1
configuration=$(realpath "$2")
shift 2
sizes=("$@")
((${#sizes[@]})) || sizes=(10 20 50 100)
bin=$(pwd)/build/release/bin
for size in "${sizes[@]}"; do
  run=build/pretrain-batch.$name.$size
  rm -rf "$run"
  mkdir -p "$run/output"
  for program in master_zornak learning_zornak.out; do
    ln -s "$bin/$program" "$run/$program"
  done
  # The pretraining, timed (user and system CPU seconds) as the master runs it.
  printf '#!/usr/bin/env bash\nTIMEFORMAT="%%U %%S"\n{ time "%s" "$@" 2>&3; } 3>&2 2>pretraining.time\n' \
    "$bin/greedy_layerwise_pretraining.out" >"$run/greedy_layerwise_pretraining.out"
  chmod +x "$run/greedy_layerwise_pretraining.out"
  sed -e 's/^endepoch .*/endepoch 10/' -e 's/^output_path .*/output_path output/' -e '/^pretrain_batch /d' \
    "$configuration" >"$run/run_configuration.txt"
  echo "pretrain_batch $size" >>"$run/run_configuration.txt"
  (cd "$run" && ./master_zornak run_configuration.txt >output/log.txt 2>&1) || true
  errors=$(grep -o 'Pretraining [^:]*: epoch [0-9]* of [0-9]*, reconstruction error [0-9.]*' "$run/output/pretraining.log" |
    awk '{split($0, a, ": "); n = a[1]; sub(/^Pretraining /, "", n); if (!(n in last)) names[++count] = n; last[n] = $NF}
      END {for (i = 1; i <= count; ++i) printf "%s %s; ", names[i], last[names[i]]}')
  echo "pretrain_batch $size: pretraining CPU $(awk '{printf "%.1f", $1 + $2}' "$run/pretraining.time") s; last errors: $errors"
  echo "  epoch 0 validation: $(grep '^Epoch:0\b' "$run/output/validation.ods" | tr '\t' ' ')"
  echo "  epoch 0 test:       $(grep '^Epoch:0\b' "$run/output/accuracy.ods" | tr '\t' ' ')"
done
