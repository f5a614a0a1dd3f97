#!/usr/bin/env bash
# Builds the four programs (not the tests) and runs the whole pipeline on the digits example:
# class-balanced batches, pretraining, and 100 epochs of learning.
# Results land in build/digits-run/output (accuracy.ods, prediction files,
# final parameters and fantasy particles) and a report page with charts.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target programs
run=build/digits-run
rm -rf "$run"
mkdir -p "$run/output"
for program in master_zornak learning_zornak.out greedy_layerwise_pretraining.out zornak; do
  ln -s "../release/bin/$program" "$run/$program"
done
cd "$run"
./master_zornak ../../examples/digits/run_configuration.txt > output/log.txt
grep -E '^Epoch:(0|1|10|50|100)\b|TrainingTime' output/accuracy.ods
./zornak report output --config ../../examples/digits/run_configuration.txt >/dev/null
echo "Full log: $run/output/log.txt; accuracy report: $run/output/accuracy.ods"
echo "Report with charts: $run/output/report.html (open it in a browser)"
