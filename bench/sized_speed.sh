#!/usr/bin/env bash
# CPU seconds per pretraining epoch and per learning epoch on a synthetic set
# of full Fashion-MNIST's shape (60000 training and 10000 test items of 784
# values in two halves of 392, 10 classes), as `zornak init` sizes it and
# with batches of 2 per class, and the whole pipeline projected from them.
#   bench/sized_speed.sh [TRAINING_ITEMS (default 60000)]
# Each program runs alone (pretraining 2 epochs, learning 3 epochs) while a
# poll of /proc reads its CPU time whenever it prints or appends a line: an
# epoch's CPU is the difference between two lines. Needs the release build
# (zornak, master_zornak, learning_zornak, greedy_layerwise_pretraining) and
# a Python 3 with numpy (PYTHON, default /usr/bin/python3).
set -euo pipefail
cd "$(dirname "$0")/.."
items=${1:-60000}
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

# "lines cpu_seconds" whenever file $2 of process $1 gains a line, until it ends.
poll() {
  local pid=$1 file=$2 last=-1 lines ticks
  local hz
  hz=$(getconf CLK_TCK)
  while kill -0 "$pid" 2>/dev/null; do
    lines=$(cat "$file" 2>/dev/null | wc -l)
    if [ "$lines" != "$last" ]; then
      ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
      echo "$lines $(awk -v t="$ticks" -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}')"
      last=$lines
    fi
    sleep 0.2
  done
}

# The stage commands the master builds, with the given changes: one run
# directory, the stage programs replaced by recorders while the master runs.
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

measure() {
  local label=$1
  shift
  local dir=$root/run.$items.$label
  rm -rf "$dir"
  "$bin/zornak" init --data-dir "$root/data.$items" --run-dir "$dir" "$@" | tee "$root/init.$items.$label.txt" >&2
  stage_commands "$dir"
  local out
  out=$(awk '/^output_path/ {print $2}' "$dir/run_configuration.txt")
  mapfile -t pretraining < <(with_option "$dir/greedy_layerwise_pretraining.out.args" -p 2)
  (cd "$dir" && "$bin/greedy_layerwise_pretraining.out" "${pretraining[@]}" >pretraining.log 2>&1) &
  poll $! "$dir/pretraining.log" >"$dir/pretraining.cpu"
  wait
  mapfile -t learning < <(with_option "$dir/learning_zornak.out.args" -e 3)
  (cd "$dir" && "$bin/learning_zornak.out" "${learning[@]}" >learning.log 2>&1) &
  poll $! "$dir/$out/accuracy.ods" >"$dir/learning.cpu"
  wait
  # Pretraining: the CPU between each machine's epoch 1 and epoch 2 lines,
  # summed; the class fit after the last machine's line.
  "$python" - "$dir" "$label" <<'EOF'
import sys
dir, label = sys.argv[1], sys.argv[2]
log = open(f"{dir}/pretraining.log").read().splitlines()
cpu = {}
for line in open(f"{dir}/pretraining.cpu"):
    n, c = line.split()
    cpu[int(n)] = float(c)
def at(n):  # the CPU when the log first held n lines
    return min((c for k, c in cpu.items() if k >= n), default=max(cpu.values()))
epoch1 = [i + 1 for i, l in enumerate(log) if ": epoch 1 of 2" in l]
epoch2 = [i + 1 for i, l in enumerate(log) if ": epoch 2 of 2" in l]
machines = sum(at(b) - at(a) for a, b in zip(epoch1, epoch2))
fit_line = next(i + 1 for i, l in enumerate(log) if l.startswith("Class layer fitted"))
fit = at(fit_line) - at(epoch2[-1])
acc = {}
for line in open(f"{dir}/learning.cpu"):
    n, c = line.split()
    acc.setdefault(int(n), float(c))
lines = sorted(acc)
start = acc[lines[0]] if lines else 0
epoch = acc.get(3, 0) - acc.get(2, 0)  # lines 1, 2, 3: epochs 0, 1, 2; epoch 2 trains and classifies the test set and the share
first = acc.get(1, 0)                   # reading and epoch 0's evaluation of every set
print(f"{label}: pretraining epoch {machines:.1f} s CPU, class fit {fit:.1f} s, "
      f"learning epoch {epoch:.1f} s, reading and epoch 0 {first:.1f} s "
      f"(pretraining reading {at(epoch1[0]) - 0:.1f} s before its first epoch)")
print(f"{label}: projected, 50 pretraining epochs {50 * machines / 60:.1f} min CPU; "
      f"pretraining (50 epochs and the fit) / 100 learning epochs = {(50 * machines + fit) / (100 * epoch + first):.3f}; "
      f"pipeline at 100 epochs {(at(epoch1[0]) + 50 * machines + fit + first + 100 * epoch) / 60:.1f} min CPU")
EOF
}

measure sized
measure per-class-2 --batchwise-class-sample 2
