#!/usr/bin/env bash
# The folders of the libraries and programs are layers: a file includes only
# from its own folder and from the layers below it. The programs share one
# layer and include none of each other; the Python module sits on the
# companion program's library; tests, fuzz targets and benchmarks sit above
# everything. Fails, naming each include that goes up or sideways.
set -euo pipefail
cd "$(dirname "$0")/.."

# Lowest first; folders on one line share a layer.
layers='core
formats
runs
model
inference
training
learning master pretraining
zornak
python
tests fuzz bench'

git ls-files '*.cc' '*.h' | xargs grep -n '^#include "' /dev/null | awk -v layers="$layers" '
  BEGIN {
    n = split(layers, rows, "\n")
    for (i = 1; i <= n; i++) { m = split(rows[i], names, " "); for (j = 1; j <= m; j++) level[names[j]] = i }
  }
  {
    split($0, parts, ":"); file = parts[1]; line = parts[2]
    from = file; sub(/\/.*/, "", from)
    if (file !~ /\//) from = "."
    header = $0; sub(/^[^"]*"/, "", header); sub(/".*/, "", header)
    to = header; sub(/\/.*/, "", to)
    if (!(from in level)) { print file ": folder " from " is in no layer of tools/check_layers.sh"; bad = 1; next }
    if (to == from) next
    if (!(to in level)) { print file ":" line ": includes " header ", from folder " to ", which is in no layer"; bad = 1; next }
    if (level[to] >= level[from]) {
      print file ":" line ": includes " header ": " to " is not below " from; bad = 1
    }
  }
  END { exit bad }
' || { echo "check_layers: an include goes up or sideways (see above); move the code to the layer it belongs to" >&2; exit 1; }
