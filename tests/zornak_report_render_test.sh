#!/usr/bin/env bash
# The report page renders in headless Chromium and is not blank: a report of
# a small run is drawn into a screenshot, whose pixels must show the charts;
# the chosen epoch's marker lies over the curves, and a real run of a tiny
# model whose conversion records images shows its pictures of test items.
# Skipped (status 77) where Chromium or python3 is absent.
set -euo pipefail
bin_dir=$1
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "SKIP: no chromium (Debian package chromium)"
  exit 77
fi
if ! command -v python3 >/dev/null; then
  echo "SKIP: no python3 to read the screenshot"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir out
for e in 0 1 2 3 4 5 6 7 8 9 10; do
  printf 'Epoch:%d\t%d.000000\t5\t10\t%d.000000\t3\t5\t%d.000000\t6\t10\t%d.000000\t4\t5\n' \
    "$e" $((40 + 4 * e)) $((30 + 5 * e)) $((50 + 3 * e)) $((45 + 4 * e)) >> out/accuracy.ods
done
printf '\nTrainingTime:\t1234\n' >> out/accuracy.ods
printf '1.000000\t\n\n0\n-1.0\t-2.0\t-2.5\t-3.5\t-3.9\t-4.2\t-4.4\t-4.5\t-4.6\t-4.6\t\n' > out/final_parameters.csv
printf '1\t2\t2\t1\t2\t\n' > out/predicted_test_prob_labels.txt
printf '1\t2\t1\t1\t2\t\n' > out/predicted_test_energy_labels.txt
# One line per evaluation, epochs 0 to 10; at epoch 6, the chosen one, the
# classification by energy puts every sample in class 2.
: > out/predicted_test_prob_labels.txt
: > out/predicted_test_energy_labels.txt
for e in 0 1 2 3 4 5 6 7 8 9 10; do
  printf '1\t2\t2\t1\t2\t\n' >> out/predicted_test_prob_labels.txt
  if [ "$e" -eq 6 ]; then
    printf '2\t2\t2\t2\t2\t\n'
  else
    printf '1\t2\t1\t1\t2\t\n'
  fi >> out/predicted_test_energy_labels.txt
  printf 'Epoch:%d\t%d.000000\t%d\t4\t50.000000\t2\t4\t0.%d00000000\t0.950000000\n' "$e" $((25 * (e % 5))) $((e % 5)) \
    $((9 - e % 5)) >> out/validation.ods
done
printf 'best_epoch\t4\n' > out/best_epoch.txt
printf '5 2\n1\n2\n2\n1\n1\n' > test_labels.txt
for e in 1 2 3 4 5; do
  printf '%d Pretraining modality 1, layer 1: epoch %d of 5, reconstruction error 0.%d00000\n' $((100 + e)) "$e" $((9 - e))
done >> out/pretraining.log
printf '110 Class layer fitted in 12 steps: cross-entropy 0.400000, training accuracy 90.000000\n' >> out/pretraining.log
printf 'class,label\n1,benign\n2,malignant\n' > label_map.csv
printf 'number_of_modalities 1\nvisible_nodes_in_modality_1 3\nvisible_type_modality_1 real\n' > arch.txt
printf 'Model_type discriminative\nmethod MF_PMC\nnumber_of_training_samples 10\nnumber_of_test_samples 5\n%s\n' \
  'number_of_classes 2 number_of_generated_samples 0 number_of_fantasy_particles 4 steps 2' > config.txt
printf '%s\n' 'number_of_modalities 1' 'number_of_hidden_layers 2' 'number_of_max_modspec_hidden_layers 1' \
  'batchwise_class_sample 2' 'endepoch 100' 'learning_rate 0.002' 'momentum 0.5' 'weight_decay 0.0002' \
  'architecture_file arch.txt' 'train_label_file test_labels.txt' 'test_label_file test_labels.txt' \
  'output_path out' 'starting_epoch 0' 'pretrain_epoch 2' >> config.txt
"$bin_dir/zornak" report out --config config.txt > summary.txt
cat summary.txt
# The chosen model first, with its test accuracy, the tie of the validation
# share and a classification that puts every sample in one class.
head -n 1 summary.txt | grep -qx 'chosen model (epoch 4, by validation accuracy): test 61.000000 % by probability, 50.000000 % by energy'
grep -q '^  note: a tie: 2 epochs (4, 9) share that validation result and the first was chosen' summary.txt
sed -i 's/^best_epoch\t4$/best_epoch\t6/' out/best_epoch.txt
"$bin_dir/zornak" report out --config config.txt > summary.txt
grep -q '^warning: the chosen model.s classification of the test set by energy puts 5 of 5 samples in class 2 and is right for 2' summary.txt
grep -q 'chosen model, epoch 6' out/report.html
grep -q 'highest test accuracy, epoch 10 (hindsight)' out/report.html
grep -q 'Confusion matrices of the test set, chosen model, epoch 6' out/report.html
# The story of the run: its settings and architecture, class names from the
# label map beside the labels, recall beside the confusion matrices.
grep -q '^learning_rate 0.002$' out/report.html
grep -q '^visible_type_modality_1 real$' out/report.html
grep -q '<th>2 (malignant)</th>' out/report.html
grep -q '% of 5</td></tr>' out/report.html
grep -q 'epoch 0 (pretrained), test' out/report.html
grep -q 'Pretraining: reconstruction error per epoch' out/report.html
grep -q 'The class layer was fitted in 12 steps' out/report.html
grep -q 'Validation cross-entropy per epoch' out/report.html
# At epoch 6 the validation share is right for 1 of 4 by probability and 2 of
# 4 by energy: the rule to use is by energy.
grep -q '^  rule to use: by energy (zornak predict.s predicted column follows it' summary.txt
cat > png.py <<'PY'
import struct, zlib
def read(path):
    """The pixels of a PNG screenshot: (width, height, rows of (r, g, b))."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, chunks, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        pos += 12 + length
    width, height, depth, colour = header[:4]
    assert depth == 8 and colour in (2, 6), f"unexpected PNG layout {header}"
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous, k = [], bytearray(stride), 0
    for _ in range(height):
        kind = raw[k]; line = bytearray(raw[k + 1:k + 1 + stride]); k += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1: line[i] = (line[i] + left) & 255
            elif kind == 2: line[i] = (line[i] + up) & 255
            elif kind == 3: line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(line); previous = line
    pixels = [[tuple(line[i:i + 3]) for i in range(0, stride, channels)] for line in rows]
    return width, height, pixels
PY
shot() {  # shot PAGE PNG WIDTH HEIGHT
  "$browser" --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --hide-scrollbars \
    --user-data-dir="$scratch/profile" --window-size="$3,$4" --screenshot="$2" \
    "file://$1" > browser.log 2>&1 || { cat browser.log; echo "FAILED: chromium"; exit 1; }
}
shot "$scratch/out/report.html" "$scratch/page.png" 900 1400
python3 - "$scratch/page.png" <<'PY'
import sys
sys.path.insert(0, ".")
import png
width, height, pixels = png.read(sys.argv[1])
colours, dark, coloured = set(), 0, 0
for line in pixels:
    for r, g, b in line:
        colours.add((r, g, b))
        dark += r + g + b < 200
        coloured += max(r, g, b) - min(r, g, b) > 80
print(f"{width}x{height}: {len(colours)} colours, {dark} dark pixels, {coloured} coloured pixels")
assert dark > 2000, "the page has hardly any text or axes"
assert coloured > 500, "the page shows no chart lines"
PY
# The accuracy chart on its own at its own size: the pixel at the centre of
# the chosen epoch's marker, which lies on the test curve, has the marker's
# colour, not the curve's.
python3 - out/report.html > chart.html <<'PY'
import re, sys
page = open(sys.argv[1]).read()
svg = page[page.index("<svg"):page.index("</svg>") + 6]
width, height = re.search(r'viewBox="0 0 ([0-9.]+) ([0-9.]+)"', svg).groups()
print(f'<!DOCTYPE html><html><body style="margin:0"><div style="width:{width}px">{svg}</div></body></html>')
PY
marker=$(python3 -c '
import re, sys
svg = open("chart.html").read()
marker = re.search(r"<g class=\"marker\">.*?<circle cx=\"([0-9.]+)\" cy=\"([0-9.]+)\"", svg).groups()
size = re.search(r"viewBox=\"0 0 ([0-9.]+) ([0-9.]+)\"", svg).groups()
print(" ".join(str(round(float(v))) for v in marker + size))')
read -r mx my cw ch <<< "$marker"
shot "$scratch/chart.html" "$scratch/chart.png" "$cw" "$ch"
python3 - "$scratch/chart.png" "$mx" "$my" <<'PY'
import sys
sys.path.insert(0, ".")
import png
width, height, pixels = png.read(sys.argv[1])
x, y = int(sys.argv[2]), int(sys.argv[3])
r, g, b = pixels[y][x]
print(f"marker centre ({x}, {y}): {(r, g, b)}")
assert r > 180 and g < 60 and 80 < b < 170, "the chosen epoch's marker is hidden under a curve"
PY

# A real run of a tiny model: 2 x 3 pixel items, the upper row one modality,
# the lower the other; the conversion beside the labels records the images.
mkdir real real/out
cd real
for program in master_zornak learning_zornak.out greedy_layerwise_pretraining.out; do
  ln -s "$bin_dir/$program" "$program"
done
for set in train test; do
  if [ $set = train ]; then count=24; else count=6; fi
  for m in 1 2; do
    echo "$count 3 3" > ${set}_m$m.txt
    for i in $(seq 0 $((count - 1))); do
      label=$((i % 3 + 1))
      line=""
      for v in 0 1 2; do
        if [ $v -eq $((label - 1)) ]; then value=$((12 + (i * 7 + m) % 5)); else value=$(((i * 5 + v * 3 + m) % 4)); fi
        line="$line$value "
      done
      echo "$line$label" >> ${set}_m$m.txt
    done
  done
  echo "$count 3" > ${set}_labels.txt
  for i in $(seq 0 $((count - 1))); do echo $((i % 3 + 1)) >> ${set}_labels.txt; done
done
printf '%s\n' 'number_of_modalities 2' 'visible_nodes_in_modality_1 3' 'visible_type_modality_1 real' \
  'train_file_modality_1 train_m1.txt' 'test_file_modality_1 test_m1.txt' 'hidden_layers_in_modality_1 1' \
  'hidden_nodes_in_modality_1_layer_1 4' 'visible_nodes_in_modality_2 3' 'visible_type_modality_2 real' \
  'train_file_modality_2 train_m2.txt' 'test_file_modality_2 test_m2.txt' 'hidden_layers_in_modality_2 1' \
  'hidden_nodes_in_modality_2_layer_1 4' 'number_of_joint_hidden_layers 1' 'number_of_joint_hidden_nodes_layer_1 5' \
  > arch.txt
printf '%s\n' 'Model_type discriminative' 'method MF_PMC' 'number_of_training_samples 24' 'number_of_test_samples 6' \
  'number_of_classes 3' 'number_of_generated_samples 0' 'number_of_fantasy_particles 6' 'steps 2' \
  'number_of_modalities 2' 'number_of_hidden_layers 2' 'number_of_max_modspec_hidden_layers 1' \
  'batchwise_class_sample 2' 'endepoch 10' 'learning_rate 0.05' 'momentum 0.5' 'weight_decay 0.0002' \
  'architecture_file arch.txt' 'train_label_file train_labels.txt' 'test_label_file test_labels.txt' \
  'output_path out' 'starting_epoch 0' 'pretrain_epoch 2' 'validation_share 0.25' > config.txt
{
  printf 'zornak_conversion\t1\nsource\titems.csv\nformat\tcsv\nheader\tno\nskip_lines\t0\ncolumns\t7\n'
  for c in 1 2 3 4 5 6 7; do printf 'column\t%d\tcolumn%d\n' $c $c; done
  printf 'label\t7\nid\tnone\nmodality\t1\t1-3\nmodality\t2\t4-6\nimage\t2\t3\nscaling\tnone\n'
  printf 'class\t1\tleft\nclass\t2\tmiddle\nclass\t3\tright\n'
} > conversion.txt
./master_zornak config.txt > log.txt 2>&1 || { tail log.txt; echo "FAILED: the tiny run"; exit 1; }
"$bin_dir/zornak" report out --config config.txt > summary.txt
grep -q '<h3>Modality 1 absent</h3>' out/report.html
shot "$scratch/real/out/report.html" "$scratch/real.png" 900 1400
cd "$scratch"
python3 - "$scratch/real.png" <<'PY'
import sys
sys.path.insert(0, ".")
import png
width, height, pixels = png.read(sys.argv[1])
pale = sum(abs(r - 246) + abs(g - 231) + abs(b - 180) < 12 for line in pixels for r, g, b in line)
print(f"page: {pale} pixels of absent bands")
assert pale > 2000, "the page shows no pictures of test items"
PY
# The pictures alone: the absent band in blue, the given ones in grey.
python3 - real/out/report.html > strip.html <<'PY'
import re, sys
page = open(sys.argv[1]).read()
strips = re.findall(r'<div class="strip">.*?</div>', page, re.S)
assert len(strips) == 2, f"{len(strips)} strips"
print('<!DOCTYPE html><html><body style="margin:0">' + "".join(strips) + "</body></html>")
PY
shot "$scratch/strip.html" "$scratch/strip.png" 900 900
python3 - "$scratch/strip.png" <<'PY'
import sys
sys.path.insert(0, ".")
import png
width, height, pixels = png.read(sys.argv[1])
inferred = grey = 0
for line in pixels:
    for r, g, b in line:
        inferred += b - r > 40 and b - g > 20
        grey += max(r, g, b) - min(r, g, b) < 8 and r < 200
print(f"pictures: {inferred} pixels of inferred bands, {grey} of given ones")
assert inferred > 500, "the pictures show no inferred band"
assert grey > 2000, "the pictures show no given band"
PY
echo "report renders"
