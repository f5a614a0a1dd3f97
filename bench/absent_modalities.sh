#!/usr/bin/env bash
# Prediction with absent modalities on the bundled digits example: its cost
# against a complete prediction, the accuracy with each modality absent, and
# the generated modality's mean squared error against predicting the
# training mean.
#
# Usage: bench/absent_modalities.sh [--items N] [--runs R] [--parameters FILE]
#
# It builds the release programs, trains the digits example when
# build/digits-run holds no trained run (bash examples/run_digits.sh), and
# uses its chosen model (best_parameters.csv, or --parameters FILE). Timing:
# N items (default 10000: the digits test set repeated) predicted R times
# (default 3) complete and with each modality absent, one thread, the least
# CPU seconds (user + system) of each and its ratio to the complete case.
# Accuracy: the test set classified by both rules, complete and with each
# modality absent (nothing is chosen on it), and the run's validation samples
# with each modality absent after 1 to 30 cycles at most. Completion: `zornak predict --generate M` on the
# test set, its mean squared error beside that of the training mean of the
# rescaled training values (the rescaling of every row that the model reads).
# The settings of the passes (--cycles, --tolerance) are zornak's defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

items=10000
runs=3
parameters=
while (($#)); do
  case $1 in
    --items) items=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --parameters) parameters=$2; shift 2 ;;
    *) sed -n '/^# Usage:/,/^# The settings/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target zornak_cli master_zornak learning_zornak \
  greedy_layerwise_pretraining >/dev/null
run=build/digits-run
if [[ ! -f $run/output/best_parameters.csv ]]; then bash examples/run_digits.sh >/dev/null; fi
parameters=${parameters:-$run/output/best_parameters.csv}
zornak=build/release/bin/zornak
digits=examples/digits
architecture=$digits/architecture.txt
work=build/absent-modalities
rm -rf "$work"
mkdir -p "$work"

# N items: the test set's rows over and over.
for m in 1 2; do
  awk -v n="$items" 'NR == 1 { split($0, h, " "); print n, h[2], h[3]; next } { row[++k] = $0 }
    END { for (i = 0; i < n; ++i) print row[i % k + 1] }' "$digits/test_modality$m.txt" >"$work/items_modality$m.txt"
done

cpu_seconds() {  # the least CPU seconds (user + system) of R runs of the command
  local best= t
  for ((r = 0; r < runs; ++r)); do
    /usr/bin/time -o "$work/time.txt" -f '%U %S' "$@" >/dev/null 2>&1
    t=$(awk '{ print $1 + $2 }' "$work/time.txt")
    if [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}

echo "## Cost of $items items (one thread, least CPU seconds of $runs runs)"
echo
echo "| prediction | CPU s | against complete |"
echo "|---|---|---|"
items_files=(-i "$work/items_modality1.txt" -i "$work/items_modality2.txt")
complete=$(ZORNAK_THREADS=1 cpu_seconds "$zornak" predict -p "$parameters" -a "$architecture" "${items_files[@]}" -o -)
echo "| complete | $complete | 1.00 |"
for m in 1 2; do
  t=$(ZORNAK_THREADS=1 cpu_seconds "$zornak" predict -p "$parameters" -a "$architecture" "${items_files[@]}" \
    --missing "$m" -o -)
  echo "| modality $m absent | $t | $(awk -v a="$t" -v b="$complete" 'BEGIN { printf "%.2f", a / b }') |"
done

accuracy() {  # "probability energy" accuracies from predict's summary
  awk '/^accuracy by probability/ { p = $4 } /^accuracy by energy/ { e = $4 } END { printf "%s | %s", p, e }'
}

echo
echo "## Accuracy (%) of the digits test set"
echo
echo "| modalities | by probability | by energy |"
echo "|---|---|---|"
echo "| complete | $("$zornak" predict -p "$parameters" -a "$architecture" -r "$run" -o /dev/null 2>&1 | accuracy) |"
for m in 1 2; do
  echo "| modality $m absent | $("$zornak" predict -p "$parameters" -a "$architecture" -r "$run" --missing "$m" \
    -o /dev/null 2>&1 | accuracy) |"
done

# The run's validation samples (rows of the training set, held out of its
# training): where the defaults of the passes were looked at.
for m in 1 2; do
  awk 'NR == FNR { if (FNR > 1) keep[$1] = 1; n = FNR - 1; next }
    FNR == 1 { split($0, h, " "); print n, h[2], h[3]; next } (FNR - 1) in keep' \
    "$run/output/validation_samples.csv" "$digits/train_modality$m.txt" >"$work/validation_modality$m.txt"
done
validation_files=(-i "$work/validation_modality1.txt" -i "$work/validation_modality2.txt")
echo
echo "## Accuracy (%) of the run's validation samples, by the most cycles of the passes"
echo
echo "| modalities | cycles | by probability | by energy |"
echo "|---|---|---|---|"
echo "| complete | | $("$zornak" predict -p "$parameters" -a "$architecture" "${validation_files[@]}" -o /dev/null 2>&1 |
  accuracy) |"
for m in 1 2; do
  for cycles in 1 3 5 10 30; do
    echo "| modality $m absent | $cycles | $("$zornak" predict -p "$parameters" -a "$architecture" \
      "${validation_files[@]}" --missing "$m" --cycles "$cycles" -o /dev/null 2>&1 | accuracy) |"
  done
done

echo
echo "## Completion of the digits test set (values rescaled as the model reads them)"
echo
echo "| modality | mean squared error, generated | of the training mean |"
echo "|---|---|---|"
for m in 1 2; do
  generated=$("$zornak" predict -p "$parameters" -a "$architecture" -r "$run" --generate "$m" \
    -o "$work/generated_modality$m.txt" 2>&1 | awk '/^generated modality/ { print $7 }')
  mean=$(python3 - "$digits/train_modality$m.txt" "$digits/test_modality$m.txt" <<'EOF'
import sys

def rescaled(path):
    # Every row to [0, 1] by its own least and largest value, as the model
    # reads it (an all-zero row stays zero, a row of equal values becomes zero).
    rows = []
    with open(path) as f:
        S, V, _ = (int(x) for x in f.readline().split())
        values = [float(x) for x in f.read().split()]
    width = len(values) // S
    for i in range(S):
        row = values[i * width:i * width + V]
        low, high = min(row), max(row)
        rows.append([0.0 if high == low else (x - low) / (high - low) for x in row])
    return rows

train, test = rescaled(sys.argv[1]), rescaled(sys.argv[2])
V = len(train[0])
mean = [sum(r[v] for r in train) / len(train) for v in range(V)]
error = sum((r[v] - mean[v]) ** 2 for r in test for v in range(V)) / (len(test) * V)
print(f"{error:.6f}")
EOF
)
  echo "| $m | $generated | $mean |"
done
