# shellcheck shell=bash
# Shell functions shared by the accuracy scripts (accuracy_table.sh,
# rule_table.sh): building the programs, setting up a run directory from a set
# of sample files, and running the whole pipeline with a time-stamped log.
# Source it from the repository root after `set -euo pipefail`; it sets
# `repo` (the repository root) and `bin` (the release programs).

repo=$(pwd)
bin=$repo/build/release/bin

build_programs() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target master_zornak learning_zornak greedy_layerwise_pretraining zornak_cli \
    >/dev/null
}

# A Python 3 that has scikit-learn: $PYTHON if set, else python3 on the path,
# else the system's (Debian's python3-sklearn is installed for it). Prints
# nothing and fails when there is none.
reference_python() {
  local candidate
  for candidate in ${PYTHON:-} python3 /usr/bin/python3; do
    if "$candidate" -c 'import numpy, sklearn' >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# Links the three programs (and zornak) into run directory $1.
link_programs() {
  local program
  for program in master_zornak learning_zornak.out greedy_layerwise_pretraining.out zornak; do
    ln -sfn "$bin/$program" "$1/$program"
  done
}

# Sets `KEY VALUE` in the key-value file $1 (a run configuration or an
# architecture file, one pair per line): the line of KEY is replaced, or the
# pair is appended when the file has no such key.
set_key() {
  local file=$1 key=$2 value=$3
  if grep -q "^${key}[[:space:]]" "$file"; then
    sed -i "s#^${key}[[:space:]].*#$key $value#" "$file"
  else
    [[ -z $(tail -c1 "$file") ]] || echo >>"$file"
    echo "$key $value" >>"$file"
  fi
}

# The value of KEY in key-value file $1.
get_key() {
  awk -v key="$2" '$1 == key { print $2; exit }' "$1"
}

# Writes architecture $1 from architecture $2 for the data in folder $3: every
# sample file is that folder's file of the same name, the visible sizes are
# read from the sample files' headers; the hidden layers stay as they are.
write_architecture() {
  local out=$1 source=$2 data=$3 key file m
  cp "$source" "$out"
  awk '$1 ~ /^t(rain|est)_file_modality_[0-9]+$/ { print $1 }' "$source" | while read -r key; do
    file=$(basename "$(get_key "$source" "$key")")
    set_key "$out" "$key" "$data/$file"
    if [[ $key == train_file_modality_* ]]; then
      m=${key#train_file_modality_}
      set_key "$out" "visible_nodes_in_modality_$m" "$(head -n1 "$data/$file" | awk '{ print $2 }')"
    fi
  done
}

# Writes run configuration $1 from configuration $2 for the data in folder $3
# (train_labels.txt, test_labels.txt and the sample files the architecture
# names), the architecture file architecture.txt and the output folder output,
# both in the run directory.
write_run_configuration() {
  local out=$1 source=$2 data=$3
  cp "$source" "$out"
  set_key "$out" architecture_file architecture.txt
  set_key "$out" train_label_file "$data/train_labels.txt"
  set_key "$out" test_label_file "$data/test_labels.txt"
  set_key "$out" number_of_training_samples "$(head -n1 "$data/train_labels.txt" | awk '{ print $1 }')"
  set_key "$out" number_of_test_samples "$(head -n1 "$data/test_labels.txt" | awk '{ print $1 }')"
  set_key "$out" output_path output
}

# Prefixes every line of standard input with the time it arrived (seconds
# since 1970, three decimals).
stamp_lines() {
  python3 -u -c '
import sys, time
for line in sys.stdin:
    sys.stdout.write("%.3f %s" % (time.time(), line))
    sys.stdout.flush()
'
}

# Runs the master with run_configuration.txt in run directory $1. Its output,
# line-buffered and time-stamped, goes to $1/log.txt; $1/run_time.txt holds the
# wall seconds of the whole run and the master's status. A failed run prints
# the tail of its log on standard error; the status is the master's.
run_pipeline() {
  local dir=$1 start end status=0
  start=$(date +%s.%N)
  (cd "$dir" && stdbuf -oL -eL ./master_zornak run_configuration.txt 2>&1 | stamp_lines >log.txt) || status=$?
  end=$(date +%s.%N)
  awk -v start="$start" -v end="$end" -v status="$status" \
    'BEGIN { printf "seconds %.3f\nstatus %d\n", end - start, status }' >"$dir/run_time.txt"
  if ((status != 0)); then
    {
      echo "run $dir failed (status $status); the end of its log:"
      tail -n 15 "$dir/log.txt" | sed 's/^/    /'
    } >&2
  fi
  return "$status"
}
