#!/usr/bin/env bash
# Runs the ```sh blocks of docs/walkthrough.md, in order, in a scratch
# directory with the build's programs on the path. Skipped (status 77) where
# the data set of the walk-through is not installed.
set -euo pipefail
source_dir=$1
bin_dir=$2
data=/usr/lib/python3/dist-packages/sklearn/datasets/data/breast_cancer.csv
if [ ! -f "$data" ]; then
  echo "SKIP: $data is missing (Debian package python3-sklearn)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
awk '/^```sh$/ {inside=1; next} /^```/ {inside=0} inside' "$source_dir/docs/walkthrough.md" > "$scratch/walkthrough.sh"
cd "$scratch"
export PATH="$bin_dir:$PATH"
bash -euo pipefail walkthrough.sh > walkthrough.log 2>&1 || { cat walkthrough.log; echo "FAILED: the walk-through"; exit 1; }
cat walkthrough.log
# What the walk-through promises.
run=run
grep -q '^TrainingTime:' $run/output/accuracy.ods
# keep_epoch_files chosen_and_last: the blocks of the chosen and the last epoch, no checkpoint.
chosen=$(cut -f2 $run/output/best_epoch.txt | head -n 1)
[ -f $run/output/predicted_test_prob_labels_epoch$chosen.txt ]
[ -f $run/output/predicted_test_prob_labels_epoch100.txt ]
[ "$(ls $run/output | grep -c '^predicted_test_prob_labels_epoch')" -le 2 ]
if ls $run/output | grep -q '^parameters_epoch\|^predicted_test_prob_labels.txt$'; then
  echo "FAILED: checkpoints or appended prediction files were kept"
  exit 1
fi
grep -q '<svg' $run/output/report.html
[ "$(wc -l < $run/predictions.csv)" -eq 41 ]
head -n 1 $run/predictions.csv | grep -q '^row,sample,label,predicted,predicted_name,predicted_by_probability,predicted_by_energy,predicted_name_by_probability'
# Joined back: every row of new.csv with the label predicted for it.
[ "$(wc -l < $run/new_predicted.csv)" -eq 40 ]
[ "$(cut -d, -f1-31 $run/new.csv | head -n 1)" = "$(cut -d, -f1-31 $run/new_predicted.csv | head -n 1)" ]
# The conversion's record, and the rows piped through predict: the last five, by class name.
grep -q '^modality	2	11-20$' data/conversion.txt
grep -q '^row,predicted_name$' walkthrough.log
grep -Eq '^5,[01]$' walkthrough.log
grep -q '^predicted: by [a-z]*, as the validation share of best_parameters.csv at the chosen epoch' walkthrough.log
grep -q '^accuracy by probability: ' walkthrough.log
grep -q '^0 error(s)' walkthrough.log
grep -q '^finished: 100 epochs' walkthrough.log
# zornak run: the master's lines in the log, one line per epoch on the terminal.
grep -q '^in epoch 100, batch number 1\.\.\.\.\.$' $run/output/log.txt
# Every line with its validation record and no test figure (the run keeps
# only the newest epoch's training probabilities: a line whose file went
# before it was read shows the training accuracy).
[ "$(grep -Ec '^epoch [0-9]*/100: training (cross-entropy [0-9.]*|accuracy [0-9.]* %); validation cross-entropy [0-9.]*, accuracy ' walkthrough.log)" -ge 101 ]
if grep -q '^epoch [0-9]*/100: .*; test ' walkthrough.log; then
  echo "FAILED: zornak run showed test figures without --show-test"
  exit 1
fi
grep -q '^finished in ' walkthrough.log
# The report headlines the chosen model.
grep -q '^chosen model (epoch [0-9]*, by validation cross-entropy [0-9.]*): test ' walkthrough.log
# A modality missing: the predictions of emptied fields, the completion and the features.
[ "$(wc -l < $run/predictions_without_errors.csv)" -eq 41 ]
if cmp -s $run/predictions.csv $run/predictions_without_errors.csv; then
  echo "FAILED: the predictions without modality 2 are those of complete rows"
  exit 1
fi
head -n 1 $run/generated_modality2.txt | grep -q '^40 10 2$'
[ "$(wc -l < $run/generated_modality2.txt)" -eq 41 ]
grep -q '^generated modality 2: mean squared error [0-9.]* over 40 samples' walkthrough.log
head -n 1 $run/joint1.csv | grep -q '^row,sample,label,joint1_1,'
[ "$(wc -l < $run/joint1.csv)" -eq 41 ]
echo "walk-through passed"
