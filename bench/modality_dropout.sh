#!/usr/bin/env bash
# Training for absent modalities on the bundled digits example: the example's
# settings with `modality_dropout` at a few values, on a few seeds. Each run's
# validation-chosen model (best_parameters.csv) and its last epoch's
# (final_parameters.csv) are classified by probability on the run's
# validation share (rows of the training set held out of training: what a
# choice may look at) and on the test set (reported only), complete and with
# each modality absent. Beside them an RBF SVC (scikit-learn) trained on the
# same training rows with the remaining modality alone, and the completion of
# each modality: the mean squared error of `zornak predict --generate`
# against predicting the training mean and a ridge regression from the other
# modality, on the validation share and the test set.
#
# Usage: bench/modality_dropout.sh [--seeds "1 2 3"] [--shares "0 0.25 0.5"] [--cycles N]
#
# Runs land in build/modality-dropout/seed<S>-p<P>; a run whose
# best_parameters.csv exists is not run again. Prints one markdown table per
# seed and one of the means over the seeds. --cycles sets zornak predict's
# most cycles (default: its own, 5).
set -euo pipefail
cd "$(dirname "$0")/.."

seeds="1 2 3"
shares="0 0.25 0.5"
cycles=
while (($#)); do
  case $1 in
    --seeds) seeds=$2; shift 2 ;;
    --shares) shares=$2; shift 2 ;;
    --cycles) cycles=$2; shift 2 ;;
    *) sed -n '/^# Usage:/,/^# most cycles/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target zornak_cli master_zornak learning_zornak \
  greedy_layerwise_pretraining >/dev/null
root=$PWD
digits=$root/examples/digits
zornak=$root/build/release/bin/zornak
work=$root/build/modality-dropout
mkdir -p "$work"
predict_options=()
if [[ -n $cycles ]]; then predict_options=(--cycles "$cycles"); fi

accuracy() { awk '/^accuracy by probability/ { sub("%", "", $4); print $4 }'; }
generated_error() { awk '/^generated modality/ { print $7 }'; }

results=$work/results.tsv
: >"$results"
for seed in $seeds; do
  for share in $shares; do
    run=$work/seed$seed-p$share
    if [[ ! -f $run/output/best_parameters.csv ]]; then
      rm -rf "$run"
      mkdir -p "$run/output"
      for program in master_zornak learning_zornak.out greedy_layerwise_pretraining.out; do
        ln -s "$root/build/release/bin/$program" "$run/$program"
      done
      # The example's files by their full names, from the run's folder.
      sed "s|\.\./\.\./examples/|$root/examples/|" "$digits/architecture.txt" >"$run/architecture.txt"
      sed -e "s|\.\./\.\./examples/|$root/examples/|; s|^rule_seed .*|rule_seed $seed|" \
        -e "s|^architecture_file .*|architecture_file architecture.txt|" \
        "$digits/run_configuration.txt" >"$run/run_configuration.txt"
      if [[ $share != 0 ]]; then echo "modality_dropout $share" >>"$run/run_configuration.txt"; fi
      (cd "$run" && ./master_zornak run_configuration.txt >output/log.txt)
    fi
    # The validation share's rows of each modality, as a sample file.
    for m in 1 2; do
      awk 'NR == FNR { if (FNR > 1) keep[$1] = 1; n = FNR - 1; next }
        FNR == 1 { split($0, h, " "); print n, h[2], h[3]; next } (FNR - 1) in keep' \
        "$run/output/validation_samples.csv" "$digits/train_modality$m.txt" >"$run/validation_modality$m.txt"
    done
    validation=(-i "$run/validation_modality1.txt" -i "$run/validation_modality2.txt")
    test=(-i "$digits/test_modality1.txt" -i "$digits/test_modality2.txt")
    # The validation-chosen model, and the last epoch's.
    for model in best final; do
      parameters=(-p "$run/output/${model}_parameters.csv" -a "$digits/architecture.txt")
      epoch=$(awk 'NR == 1 { print $2 }' "$run/output/best_epoch.txt")
      if [[ $model == final ]]; then epoch=last; fi
      row=("$seed" "$share" "$model" "$epoch")
      for set in validation test; do
        if [[ $set == validation ]]; then files=("${validation[@]}"); else files=("${test[@]}"); fi
        row+=("$("$zornak" predict "${parameters[@]}" "${files[@]}" -o /dev/null 2>&1 | accuracy)")
        for m in 1 2; do
          row+=("$("$zornak" predict "${parameters[@]}" "${files[@]}" --missing "$m" "${predict_options[@]}" \
            -o /dev/null 2>&1 | accuracy)")
        done
        for m in 1 2; do
          row+=("$("$zornak" predict "${parameters[@]}" "${files[@]}" --generate "$m" "${predict_options[@]}" \
            -o /dev/null 2>&1 | generated_error)")
        done
      done
      (IFS=$'\t'; echo "${row[*]}") >>"$results"
    done
  done
done

# The references (fitted on the training rows outside each seed's validation
# share) and the tables.
/usr/bin/python3 - "$results" "$digits" "$work" <<'EOF'
import sys

import numpy as np
from sklearn.linear_model import Ridge
from sklearn.svm import SVC

results, digits, work = sys.argv[1:4]


def read(path):
    # Every row rescaled to [0, 1] by its own least and largest value, as
    # the model reads it (a constant row becomes 0).
    with open(path) as f:
        count, width, _ = (int(x) for x in f.readline().split())
        table = np.array(f.read().split(), dtype=float).reshape(count, width + 1)
    rows, labels = table[:, :width], table[:, width].astype(int)
    low = rows.min(axis=1, keepdims=True)
    span = rows.max(axis=1, keepdims=True) - low
    return np.divide(rows - low, span, out=np.zeros_like(rows), where=span > 0), labels


train = [read(f"{digits}/train_modality{m}.txt") for m in (1, 2)]
test = [read(f"{digits}/test_modality{m}.txt") for m in (1, 2)]
labels, test_labels = train[0][1], test[0][1]
# Per row: seed, share, model, epoch, then per set (validation, test): the
# accuracy complete, with modality 1 absent, with modality 2 absent, and the
# two generated modalities' mean squared errors.
rows = [line.rstrip("\n").split("\t") for line in open(results) if line.strip()]
references = {}
for seed in sorted({r[0] for r in rows}, key=int):
    share = next(r[1] for r in rows if r[0] == seed)
    with open(f"{work}/seed{seed}-p{share}/output/validation_samples.csv") as f:
        held = np.array([int(x) - 1 for x in f.read().split()[1:]])
    fit = np.setdiff1d(np.arange(len(labels)), held)
    ref = {}
    for absent in (1, 2):
        present = 2 - absent  # 0-based index of the other modality
        svc = SVC(kernel="rbf").fit(train[present][0][fit], labels[fit])
        ref[f"svc {absent}"] = (100 * svc.score(train[present][0][held], labels[held]),
                                100 * svc.score(test[present][0], test_labels))
        target = train[absent - 1][0]
        mean = target[fit].mean(axis=0)
        ridge = Ridge(alpha=1.0).fit(train[present][0][fit], target[fit])
        ref[f"mean {absent}"] = (((target[held] - mean) ** 2).mean(), ((test[absent - 1][0] - mean) ** 2).mean())
        ref[f"ridge {absent}"] = (((ridge.predict(train[present][0][held]) - target[held]) ** 2).mean(),
                                  ((ridge.predict(test[present][0]) - test[absent - 1][0]) ** 2).mean())
    references[seed] = ref


def table(title, entries):
    print(f"## {title}\n")
    print("| modality_dropout | model (epoch) | set | complete | 1 absent | 2 absent | SVC on 2 | SVC on 1 "
          "| MSE 1 generated | mean | ridge | MSE 2 generated | mean | ridge |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for share, model, sets in entries:
        for name, v in sets:
            print(f"| {share} | {model} | {name} | {v[0]:.2f} | {v[1]:.2f} | {v[2]:.2f} | {v[3]:.2f} | {v[4]:.2f} "
                  f"| {v[5]:.4f} | {v[6]:.4f} | {v[7]:.4f} | {v[8]:.4f} | {v[9]:.4f} | {v[10]:.4f} |")
    print()


def values(r, which):
    ref = references[r[0]]
    k = 0 if which == "validation" else 1
    a = [float(x) for x in r[4 + 5 * k:9 + 5 * k]]
    return [a[0], a[1], a[2], ref["svc 1"][k], ref["svc 2"][k], a[3], ref["mean 1"][k], ref["ridge 1"][k],
            a[4], ref["mean 2"][k], ref["ridge 2"][k]]


sets = ("validation", "test")
for seed in sorted(references, key=int):
    table(f"Seed {seed}", [(r[1], f"{r[2]} ({r[3]})", [(w, values(r, w)) for w in sets])
                           for r in rows if r[0] == seed])
means = []
for share in sorted({r[1] for r in rows}, key=float):
    for model in ("best", "final"):
        chosen = [r for r in rows if r[1] == share and r[2] == model]
        epochs = ", ".join(r[3] for r in chosen)
        means.append((share, f"{model} ({epochs})",
                      [(w, list(np.mean([values(r, w) for r in chosen], axis=0))) for w in sets]))
table(f"Mean over seeds {' '.join(sorted(references, key=int))}", means)
EOF
