#!/usr/bin/env bash
# CPU seconds per pretraining epoch and per learning epoch on a synthetic set
# of full Fashion-MNIST's shape (60000 training and 10000 test items of 784
# values in two halves of 392, 10 classes), as `zornak init` sizes it and
# with batches of 2 per class, and the whole pipeline projected from them.
#   bench/sized_speed.sh [TRAINING_ITEMS (default 60000)] [sized] [per-class-2] [pretraining]
# (default: the first two; `pretraining`: init's sizing, the pretraining
# alone). PRETRAIN_BATCH=N adds `pretrain_batch N` to every run's
# configuration (the master then passes -B N to the pretraining). Each program runs alone (pretraining 2 epochs, learning 3
# epochs) while a poll of /proc reads its CPU time whenever a line is added to
# its log (pretraining.log) or report (accuracy.ods): an epoch's CPU is the
# difference between two lines. Needs the release build
# (zornak, master_zornak, learning_zornak, greedy_layerwise_pretraining) and
# a Python 3 with numpy (PYTHON, default /usr/bin/python3).
set -euo pipefail
cd "$(dirname "$0")/.."
items=${1:-60000}
shift || true
variants=("$@")
((${#variants[@]})) || variants=(sized per-class-2)
bin=$(pwd)/build/release/bin
root=$(pwd)/build/sized-speed
python=${PYTHON:-/usr/bin/python3}
mkdir -p "$root"

# Items of ten classes, each a prototype in [0, 1] plus noise, three decimals.
if [ ! -f "$root/data.$items/test_labels.txt" ]; then
  rm -rf "$root/data.$items"
  mkdir -p "$root/data.$items"
  "$python" - "$root/data.$items" "$items" <<'EOF'
import sys
import numpy as np
out, items = sys.argv[1], int(sys.argv[2])
r = np.random.default_rng(1)
prototypes = r.random((10, 784))
for name, n in (("train", items), ("test", 10000)):
    labels = np.arange(n) % 10
    x = np.clip(prototypes[labels] + r.normal(0, 0.3, (n, 784)), 0, 1)
    for m, part in enumerate((x[:, :392], x[:, 392:]), 1):
        with open(f"{out}/{name}_modality{m}.txt", "w") as f:
            f.write(f"{n} 392 10\n")
            for row, label in zip(part, labels):
                f.write(" ".join(f"{v:.3f}" for v in row) + f" {label + 1}\n")
    with open(f"{out}/{name}_labels.txt", "w") as f:
        f.write(f"{n} 10\n" + "".join(f"{label + 1}\n" for label in labels))
EOF
fi

# "lines cpu_seconds" whenever file $2 of process $1 gains a line, until it
# ends or (with $3) holds $3 lines, when it is stopped.
poll() {
  local pid=$1 file=$2 stop=${3:-0} last=-1 lines ticks hz
  hz=$(getconf CLK_TCK)
  while kill -0 "$pid" 2>/dev/null; do
    lines=$( (cat "$file" 2>/dev/null || true) | wc -l)
    if [ "$lines" != "$last" ]; then
      ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) || break
      echo "$lines $(awk -v t="$ticks" -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}')"
      last=$lines
      if ((stop > 0 && lines >= stop)); then kill "$pid"; fi
    fi
    sleep 0.2
  done
}

# The stage commands the master builds: the stage programs replaced by
# recorders while the master runs in the run directory $1.
stage_commands() {
  local dir=$1
  for program in greedy_layerwise_pretraining.out learning_zornak.out; do
    printf '#!/bin/sh\nprintf "%%s\\n" "$@" > %s.args\n' "$program" >"$dir/$program"
    chmod +x "$dir/$program"
  done
  ln -sf "$bin/master_zornak" "$dir/master_zornak"
  (cd "$dir" && ./master_zornak run_configuration.txt >/dev/null 2>&1 || true)
  rm "$dir/greedy_layerwise_pretraining.out" "$dir/learning_zornak.out"
}

# Arguments of a recorded command with option $2 set to $3.
with_option() {
  awk -v option="$2" -v value="$3" 'previous == option {print value; previous = ""; next} {print; previous = $0}' "$1"
}

# Pretraining, 2 epochs, in run directory $1 (its output directory "output").
measure_pretraining() {
  local dir=$1
  mapfile -t pretraining < <(with_option "$dir/greedy_layerwise_pretraining.out.args" -p 2)
  (cd "$dir" && exec "$bin/greedy_layerwise_pretraining.out" "${pretraining[@]}" >pretraining.out 2>&1) &
  poll $! "$dir/output/pretraining.log" >"$dir/pretraining.cpu"
  wait
  "$python" - "$dir" <<'EOF'
import sys
dir = sys.argv[1]
log = [l.split(" ", 1)[1] for l in open(f"{dir}/output/pretraining.log").read().splitlines()]
cpu = {}
for line in open(f"{dir}/pretraining.cpu"):
    n, c = line.split()
    cpu.setdefault(int(n), float(c))
def at(n):  # the CPU when the log first held n lines
    return min((c for k, c in cpu.items() if k >= n), default=max(cpu.values()))
epoch1 = [i + 1 for i, l in enumerate(log) if ": epoch 1 of 2" in l]
epoch2 = [i + 1 for i, l in enumerate(log) if ": epoch 2 of 2" in l]
machines = sum(at(b) - at(a) for a, b in zip(epoch1, epoch2))
fit_line = next(i + 1 for i, l in enumerate(log) if l.startswith("Class layer fitted"))
print(f"pretraining: {at(epoch1[0] - 1):.1f} s CPU before the first epoch's line, an epoch of every machine "
      f"{machines:.1f} s, the class fit {at(fit_line) - at(epoch2[-1]):.1f} s ({log[fit_line - 1]}); "
      f"50 epochs {50 * machines / 60:.1f} min CPU")
EOF
}

# Learning, epochs 0 to 3 (stopped then), in run directory $1.
measure_learning() {
  local dir=$1 label=$2
  mapfile -t learning < <(with_option "$dir/learning_zornak.out.args" -e 10)
  (cd "$dir" && exec "$bin/learning_zornak.out" "${learning[@]}" >learning.out 2>&1) &
  poll $! "$dir/output/accuracy.ods" 4 >"$dir/learning.cpu"
  wait || true
  "$python" - "$dir" "$label" <<'EOF'
import sys
dir, label = sys.argv[1:]
acc = {}
for line in open(f"{dir}/learning.cpu"):
    n, c = line.split()
    acc.setdefault(int(n), float(c))
# Lines 1 to 4: epochs 0 to 3. Epochs 1 to 3 train and classify the test set
# and the share; epoch 0 holds the reading and the classification of every set.
epochs = [acc[k + 1] - acc[k] for k in (1, 2, 3) if k in acc and k + 1 in acc]
print(f"{label}: reading and epoch 0 {acc[1]:.1f} s CPU; epochs 1 to 3 " + ", ".join(f"{e:.1f}" for e in epochs) +
      f" s CPU, mean {sum(epochs) / len(epochs):.1f} s")
EOF
}

# Pretraining is measured in the first variant's run (its mini-batches do not
# depend on the learning program's batch size); the others start from its
# initial parameters.
first=
for variant in "${variants[@]}"; do
  dir=$root/run.$items.$variant
  rm -rf "$dir"
  case $variant in
    sized) options=() ;;
    per-class-2) options=(--batchwise-class-sample 2) ;;
    pretraining) options=() ;;
    *) echo "unknown variant $variant" >&2; exit 2 ;;
  esac
  "$bin/zornak" init --data-dir "$root/data.$items" --run-dir "$dir" "${options[@]}" >"$root/init.$items.$variant.txt"
  grep '^  sized for\|batches of' "$root/init.$items.$variant.txt"
  if [ -n "${PRETRAIN_BATCH:-}" ]; then
    sed -i '/^pretrain_batch /d' "$dir/run_configuration.txt"
    echo "pretrain_batch $PRETRAIN_BATCH" >>"$dir/run_configuration.txt"
  fi
  stage_commands "$dir"
  if [ -z "$first" ]; then
    measure_pretraining "$dir"
    first=$dir
  else
    cp "$first/output/initial_parameters.csv" "$dir/output/"
  fi
  if [ "$variant" != pretraining ]; then measure_learning "$dir" "$variant"; fi
done
