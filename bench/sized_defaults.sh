#!/usr/bin/env bash
# The whole pipeline with `zornak init`'s settings sized by the data against
# its earlier fixed ones (a validation share of 0.1, 50 pretraining epochs, 2
# items of every class per batch, no patience, the training set classified
# every epoch), on small sets: the bundled digits, its first 300 and 600
# training items, and scikit-learn's wine and breast-cancer tables (a fifth of
# every class as the test set). Prints one markdown table: per set, settings
# and seed, the items held out for validation, the epoch the validation
# cross-entropy chose and the last epoch trained, the validation accuracy there
# and the test accuracy (by probability / by energy) at epoch 0 and at the
# chosen epoch, and the pipeline's CPU seconds. The test set chooses nothing.
#   bench/sized_defaults.sh [--seeds N (default 3)] [--table-only] [SET...]
# --table-only prints the table of the runs already made.
# Sets: digits digits-300 digits-600 wine breast_cancer (default: all). Runs
# live under build/sized-defaults/; the table is also written there as
# table.md. Needs the release build and scikit-learn's data files.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
bin=$repo/build/release/bin
root=$repo/build/sized-defaults
sklearn=/usr/lib/python3/dist-packages/sklearn/datasets/data
seeds=3
table_only=0
sets=()
while (($#)); do
  case $1 in
    --seeds) seeds=${2:?}; shift 2 ;;
    --table-only) table_only=1; shift ;;
    *) sets+=("$1"); shift ;;
  esac
done
((${#sets[@]})) || sets=(digits digits-300 digits-600 wine breast_cancer)
mkdir -p "$root/runs"

# The converted data of a set in $root/data/<set>.
make_data() {
  local set=$1 dir=$root/data/$1
  [ -f "$dir/test_labels.txt" ] && return
  rm -rf "$dir"
  mkdir -p "$dir"
  case $set in
    digits) cp "$repo"/examples/digits/{train,test}_{modality1,modality2,labels}.txt "$dir/" ;;
    digits-*)
      local n=${set#digits-}
      cp "$repo"/examples/digits/test_{modality1,modality2,labels}.txt "$dir/"
      for f in train_modality1 train_modality2 train_labels; do
        awk -v n="$n" 'NR == 1 {$1 = n; print; next} NR <= n + 1' "$repo/examples/digits/$f.txt" >"$dir/$f.txt"
      done
      ;;
    wine)
      "$bin/zornak" convert "$sklearn/wine_data.csv" --skip-lines 1 --header no --label last --modality 1-13 \
        --test-fraction 0.2 --seed 7 --scale minmax --out-dir "$dir" >/dev/null
      ;;
    breast_cancer)
      "$bin/zornak" convert "$sklearn/breast_cancer.csv" --skip-lines 1 --header no --label last \
        --modality 1-10,21-30 --modality 11-20 --test-fraction 0.2 --seed 7 --scale minmax --out-dir "$dir" >/dev/null
      ;;
  esac
}

# One run: set, variant (sized | fixed), seed; prints its table row.
run() {
  local set=$1 variant=$2 seed=$3 dir=$root/runs/$1.$2.$3
  local fixed=(--validation-share 0.1 --pretrain-epochs 50 --batchwise-class-sample 2 --patience 0
    --train-evaluation-every 1)
  if ((!table_only)); then
    rm -rf "$dir"
    local options=(--data-dir "$root/data/$set" --run-dir "$dir" --seed "$seed" --link-programs)
    [ "$variant" = fixed ] && options+=("${fixed[@]}")
    "$bin/zornak" init "${options[@]}" >"$dir.init.txt"
    (cd "$dir" && /usr/bin/time -f "%U %S" -o time.txt ./master_zornak run_configuration.txt >output/log.txt 2>&1)
  fi
  python3 - "$dir" "$set" "$variant" "$seed" <<'EOF'
import sys
dir, set_name, variant, seed = sys.argv[1:]
def lines(path):
    return [l.rstrip("\n").split("\t") for l in open(path) if l.startswith("Epoch:")]
accuracy = {int(f[0][6:]): f for f in lines(f"{dir}/output/accuracy.ods")}
validation = {int(f[0][6:]): f for f in lines(f"{dir}/output/validation.ods")}
chosen = int(open(f"{dir}/output/best_epoch.txt").readline().split("\t")[1])
last = max(accuracy)
held = validation[0][3]
def test(e):  # by probability / by energy (the line: training and test by energy, then by probability)
    f = accuracy[e]
    return f"{float(f[10]):.2f} / {float(f[4]):.2f}"
user, system = open(f"{dir}/time.txt").read().split()
print(f"| {set_name} | {variant} | {seed} | {held} | {chosen} / {last} | {float(validation[chosen][1]):.2f} | "
      f"{test(0)} | {test(chosen)} | {float(user) + float(system):.0f} |")
EOF
}

{
  echo "| set | settings | seed | validation items | chosen / last epoch | validation % (probability) | test % epoch 0 | test % chosen | CPU s |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for set in "${sets[@]}"; do
    ((table_only)) || make_data "$set"
    for ((seed = 1; seed <= seeds; ++seed)); do
      for variant in fixed sized; do run "$set" "$variant" "$seed"; done
    done
  done
} | tee "$root/table.md"
