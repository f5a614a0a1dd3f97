#!/usr/bin/env bash
# The same resumed run (the tiny deterministic workload, epochs 98 to 100)
# with the programs of two builds must write byte-identical files.
#   tests/compare_builds.sh BUILD_DIR_A BUILD_DIR_B
set -euo pipefail
a=$(cd "$1" && pwd)/bin
b=$(cd "$2" && pwd)/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$a/make_workload" tiny "$work/a" 97 >/dev/null
cp -r "$work/a" "$work/b"
for side in a b; do
  bin=$a; [ "$side" = b ] && bin=$b
  (cd "$work/$side" && "$bin/learning_zornak.out" $(cat arguments.txt) > out/log.txt)
  sed -i '/^TrainingTime:/d' "$work/$side/out/accuracy.ods"
  rm "$work/$side/out/log.txt"
done
if diff -r "$work/a/out" "$work/b/out" >/dev/null; then
  echo "identical output files from $1 and $2 ($(ls "$work/a/out" | wc -l) files)"
else
  diff -r "$work/a/out" "$work/b/out" | head -20
  echo "output files differ between $1 and $2"
  exit 1
fi
