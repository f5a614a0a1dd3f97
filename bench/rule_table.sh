#!/usr/bin/env bash
# Runs the whole pipeline (batches, pretraining, 100 epochs of learning) for
# every set, training rule and seed, each in its own run directory under
# build/rule-table/, and prints one markdown table of test accuracies (epoch 0,
# the best validation epoch, epoch 100; by probability and by energy), the
# seconds per epoch, reference classifiers per set and every run's accuracy
# curve. The table is also written to build/rule-table/table.md.
#
# Usage: bench/rule_table.sh [--seeds N] [--rules "specified sampled"]
#                            [--train-limit N] [--test-limit N]
#                            [--set KEY=VALUE]... [--init OPTION]... [--label NAME] [SET...]
#
# Sets (default: digits digits-1layer fashion):
#   digits         the bundled example (examples/digits: its configuration and architecture)
#   digits-1layer  the same with one modality-specific layer of 48 nodes per modality (the top layer)
#   fashion        Fashion-MNIST (Debian package dataset-fashion-mnist): the first 6000 training and
#                  1000 test images in file order, 28 x 28, modality 1 rows 0-13, modality 2 rows 14-27;
#                  architecture and settings as `zornak init` writes them
#   fashion-full   the same with all 60000 training and 10000 test images
#   digits-noisy   the digits example with a quarter of every sample's values (not its label, the
#                  last field of its line) replaced by a uniform draw from 0 to 16 (seeded, the same
#                  files every time): a harder set of the same shape
#   wine           scikit-learn's wine table (178 rows, 13 features, 3 classes): modality 1 features
#                  1-7, modality 2 features 8-13, a fifth of every class the test set (seed 7), rescaled
#                  to [0, 1] on the training rows; architecture and settings as `zornak init` writes them
#   breast-cancer  scikit-learn's breast cancer table (569 rows, 30 features, 2 classes) likewise: the
#                  means and worst values modality 1, the standard errors modality 2
# Every run gets `training_rule <rule>`, `rule_seed <seed>` (seeds 1..N; the
# specified rule's fantasy particles are clock-seeded, so there its seeds are
# repeats) and `validation_share 0.1`. --train-limit and --test-limit keep
# only the first N samples of every set (quick checks of the mechanics; every
# run still trains to epoch 100). --set gives every run's configuration one
# more key (repeatable: the regularisation of a variant, say), --init passes
# one more option to `zornak init` for the fashion sets (repeatable, e.g.
# --init --hidden=256 --init --joint=512 for a wider model), and --label
# keeps a variant's runs and table apart, under build/rule-table/NAME/.
# ZORNAK_THREADS is passed on to the runs;
# PYTHON names a Python 3 with scikit-learn for the reference classifiers.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/pipeline_runs.sh

seeds=3
rules=(specified sampled)
train_limit=0
test_limit=0
sets=()
extra_keys=()
extra_init=()
label=
# The usage text above.
usage_text() { sed -n '/^# Usage:/,/^#                  means and worst values/p' bench/rule_table.sh | sed 's/^# \{0,1\}//'; }
usage() {
  usage_text >&2
  exit 2
}
while (($#)); do
  case $1 in
    --seeds) seeds=${2:?}; shift 2 ;;
    --rules) read -r -a rules <<<"${2:?}"; shift 2 ;;
    --train-limit) train_limit=${2:?}; shift 2 ;;
    --test-limit) test_limit=${2:?}; shift 2 ;;
    --set) [[ ${2:?} == ?*=?* ]] || usage; extra_keys+=("$2"); shift 2 ;;
    --init) extra_init+=("${2:?}"); shift 2 ;;
    --label) label=${2:?}; [[ $label =~ ^[A-Za-z0-9._-]+$ ]] || usage; shift 2 ;;
    -h | --help) usage_text; exit 0 ;;
    -*) echo "unknown option $1" >&2; usage ;;
    *) sets+=("$1"); shift ;;
  esac
done
((${#sets[@]})) || sets=(digits digits-1layer fashion)
for set in "${sets[@]}"; do
  case $set in
    digits | digits-1layer | digits-noisy | fashion | fashion-full | wine | breast-cancer) ;;
    *) echo "unknown set $set" >&2; usage ;;
  esac
done
[[ $seeds =~ ^[1-9][0-9]*$ && $train_limit =~ ^[0-9]+$ && $test_limit =~ ^[0-9]+$ ]] || usage

fashion_source=/usr/share/datasets/fashion-mnist
sklearn_data=/usr/lib/python3/dist-packages/sklearn/datasets/data
if [[ " ${sets[*]} " == *" fashion"* && ! -f $fashion_source/t10k-labels-idx1-ubyte.gz ]]; then
  echo "the fashion sets need the Debian package dataset-fashion-mnist ($fashion_source)" >&2
  exit 1
fi
validation_share=0.1
root=$repo/build/rule-table
runs=$root${label:+/$label}
mkdir -p "$root/data" "$runs"
build_programs
python=$(reference_python) || python=
[[ -n $python ]] || echo "no Python with scikit-learn (set PYTHON): the table has no reference classifiers" >&2
init_options=$("$bin/zornak" init --help)

# The smaller of a set's own count $1 (0: all) and the limit $2 (0: none).
capped() {
  if (($2 > 0 && ($1 == 0 || $2 < $1))); then echo "$2"; else echo "$1"; fi
}

# Copies sample or label file $1 to $2 with only its first $3 samples (0: all):
# the header's count is changed, one sample per line is kept.
copy_samples() {
  awk -v limit="$3" 'NR == 1 { if (limit > 0 && limit < $1) $1 = limit; count = $1; print; next }
                     NR - 1 <= count { print }' "$1" >"$2"
}

# Prints the data folder of a set, writing it first where needed. (Run in a
# command substitution, where a failing command does not end the script: every
# step that can fail says so.)
prepare_data() {
  local set=$1 data name part train test
  case $set in
    digits | digits-1layer)
      train=$(capped 0 "$train_limit")
      test=$(capped 0 "$test_limit")
      name=digits
      ((train == 0 && test == 0)) || name=digits-$train-$test
      data=$root/data/$name
      if [[ ! -f $data/complete ]]; then
        rm -rf "$data"
        mkdir -p "$data"
        for part in modality1 modality2 labels; do
          copy_samples "examples/digits/train_$part.txt" "$data/train_$part.txt" "$train" || return 1
          copy_samples "examples/digits/test_$part.txt" "$data/test_$part.txt" "$test" || return 1
        done
        touch "$data/complete"
      fi
      ;;
    digits-noisy)
      train=$(capped 0 "$train_limit")
      test=$(capped 0 "$test_limit")
      data=$root/data/digits-noisy-$train-$test
      if [[ ! -f $data/complete ]]; then
        rm -rf "$data"
        mkdir -p "$data"
        for part in modality1 modality2 labels; do
          copy_samples "examples/digits/train_$part.txt" "$data/train_$part.txt" "$train" || return 1
          copy_samples "examples/digits/test_$part.txt" "$data/test_$part.txt" "$test" || return 1
        done
        for part in train_modality1 train_modality2 test_modality1 test_modality2; do
          awk -v seed="$(cksum <<<"$part" | cut -d' ' -f1)" 'BEGIN { srand(seed) }
            NR == 1 { print; next }
            { for (i = 1; i < NF; ++i) if (rand() < 0.25) $i = int(rand() * 17); print }' \
            "$data/$part.txt" >"$data/$part.noisy" && mv "$data/$part.noisy" "$data/$part.txt" || return 1
        done
        touch "$data/complete"
      fi
      ;;
    wine | breast-cancer)
      data=$root/data/$set
      if [[ ! -f $data/complete ]]; then
        rm -rf "$data"
        mkdir -p "$data"
        local table=$sklearn_data/wine_data.csv modalities=(--modality 1-7 --modality 8-13)
        if [[ $set == breast-cancer ]]; then
          table=$sklearn_data/breast_cancer.csv modalities=(--modality 1-10,21-30 --modality 11-20)
        fi
        "$bin/zornak" convert "$table" --skip-lines 1 --header no --label last "${modalities[@]}" \
          --test-fraction 0.2 --seed 7 --scale minmax --out-dir "$data" >"$data/convert.log" 2>&1 || return 1
        touch "$data/complete"
      fi
      ;;
    fashion | fashion-full)
      if [[ $set == fashion ]]; then train=6000 test=1000; else train=0 test=0; fi
      train=$(capped "$train" "$train_limit")
      test=$(capped "$test" "$test_limit")
      data=$root/data/fashion-$train-$test
      if [[ ! -f $data/complete ]]; then
        rm -rf "$data"
        mkdir -p "$data"
        # Row r of an image is columns 28r+1..28r+28 (1-based): rows 0-13 are
        # columns 1-392, rows 14-27 columns 393-784.
        "$bin/zornak" convert "$fashion_source/train-images-idx3-ubyte.gz" \
          --idx-labels "$fashion_source/train-labels-idx1-ubyte.gz" --limit "$train" \
          --modality 1-392 --modality 393-784 --name train --out-dir "$data" >"$data/convert.log" 2>&1 || return 1
        "$bin/zornak" convert "$fashion_source/t10k-images-idx3-ubyte.gz" \
          --idx-labels "$fashion_source/t10k-labels-idx1-ubyte.gz" --limit "$test" \
          --modality 1-392 --modality 393-784 --label-map "$data/label_map.csv" --name test \
          --out-dir "$data" >>"$data/convert.log" 2>&1 || return 1
        touch "$data/complete"
      fi
      ;;
  esac
  echo "$data"
}

# Sets up run directory $1 of set $2 with rule $3 and seed $4 on the data in
# $5. (Run as a condition, where a failing command does not end the script:
# every step that can fail says so.)
prepare_run() {
  local dir=$1 set=$2 rule=$3 seed=$4 data=$5 m joint options=()
  rm -rf "$dir"
  mkdir -p "$dir/output"
  case $set in
    digits | digits-1layer | digits-noisy)
      write_architecture "$dir/architecture.txt" examples/digits/architecture.txt "$data" || return 1
      write_run_configuration "$dir/run_configuration.txt" examples/digits/run_configuration.txt "$data" || return 1
      if [[ $set == digits-1layer ]]; then
        # One layer per modality: the first layer is the top layer.
        for ((m = 1; m <= $(get_key "$dir/architecture.txt" number_of_modalities); ++m)); do
          set_key "$dir/architecture.txt" "hidden_layers_in_modality_$m" 1
        done
        sed -i '/^hidden_nodes_in_modality_[0-9]*_layer_\([2-9]\|[1-9][0-9]\)[[:space:]]/d' "$dir/architecture.txt"
        joint=$(get_key "$dir/architecture.txt" number_of_joint_hidden_layers)
        set_key "$dir/run_configuration.txt" number_of_max_modspec_hidden_layers 1
        set_key "$dir/run_configuration.txt" number_of_hidden_layers $((1 + joint))
      fi
      # Each rule with its defaults, as zornak init writes them.
      if [[ $rule == sampled ]]; then
        set_key "$dir/run_configuration.txt" discriminative_weight 100
        set_key "$dir/run_configuration.txt" gibbs_sweeps 1
      else
        # The keys of the sampled rule alone (the master refuses them with the specified rule).
        sed -i '/^\(discriminative_weight\|gibbs_sweeps\|train_evaluation_every\|input_dropout\|hidden_dropout\|class_warmup\|class_weight_decay\|modality_dropout\|energy_weight\|average_epochs\|keep_epoch_files\)[[:space:]]/d' \
          "$dir/run_configuration.txt"
      fi
      ;;
    fashion | fashion-full | wine | breast-cancer)
      # zornak init's architecture and settings; the rule's keys from init
      # where it knows them.
      grep -q -- '--rule' <<<"$init_options" && options+=(--rule "$rule")
      grep -q -- '--validation-share' <<<"$init_options" && options+=(--validation-share "$validation_share")
      options+=("${extra_init[@]}")
      "$bin/zornak" init --data-dir "$data" --run-dir "$dir" "${options[@]}" >"$dir/init.log" 2>&1 || {
        head -n 3 "$dir/init.log" | sed 's/^/    /' >&2
        return 1
      }
      ;;
  esac
  set_key "$dir/run_configuration.txt" training_rule "$rule"
  set_key "$dir/run_configuration.txt" rule_seed "$seed"
  set_key "$dir/run_configuration.txt" validation_share "$validation_share"
  local key
  for key in "${extra_keys[@]}"; do
    set_key "$dir/run_configuration.txt" "${key%%=*}" "${key#*=}"
  done
  link_programs "$dir"
}

# The reference classifiers of the data in $1, once per data folder and
# version of reference_classifiers.py; $2 is a run directory of it.
reference() {
  local data=$1 dir=$2 key
  [[ -n $python && -f $dir/architecture.txt ]] || return 0
  key=$(md5sum <bench/reference_classifiers.py)
  if [[ ! -f $data/reference.tsv || $(cat "$data/reference.key" 2>/dev/null) != "$key" ]]; then
    echo "reference classifiers on $data ..." >&2
    if "$python" bench/reference_classifiers.py "$dir/architecture.txt" "$dir" >"$data/reference.partial"; then
      mv "$data/reference.partial" "$data/reference.tsv"
      echo "$key" >"$data/reference.key"
    else
      echo "the reference classifiers failed on $data" >&2
      rm -f "$data/reference.partial"
    fi
  fi
}

manifest=$runs/manifest.tsv
: >"$manifest"
for set in "${sets[@]}"; do
  if ! data=$(prepare_data "$set"); then
    echo "the data of $set could not be written (see build/rule-table/data/); the set is left out" >&2
    continue
  fi
  dir=
  for rule in "${rules[@]}"; do
    for ((seed = 1; seed <= seeds; ++seed)); do
      dir=$runs/$set/$rule-seed$seed
      echo "$(date -u +%H:%M:%S) $set, $rule, seed $seed: $dir" >&2
      printf 'run\t%s\t%s\t%s\t%s\n' "$set" "$rule" "$seed" "$dir" >>"$manifest"
      if ! prepare_run "$dir" "$set" "$rule" "$seed" "$data"; then
        echo "the run directory $dir could not be set up; the run is left out" >&2
        printf 'seconds 0\nstatus 1\n' >"$dir/run_time.txt" 2>/dev/null || true
        echo "the run directory could not be set up: see init.log" >"$dir/log.txt" 2>/dev/null || true
        continue
      fi
      (cd "$dir" && ./zornak check run_configuration.txt >check.log 2>&1) || {
        echo "zornak check finds errors in $dir/run_configuration.txt (the run goes ahead):" >&2
        grep -i error "$dir/check.log" | sed 's/^/    /' >&2
      }
      run_pipeline "$dir" || true
    done
  done
  if [[ -n $dir ]]; then
    reference "$data" "$dir"
    printf 'reference\t%s\t%s\n' "$set" "$data/reference.tsv" >>"$manifest"
  fi
done
python3 bench/rule_summary.py "$manifest" | tee "$runs/table.md"
