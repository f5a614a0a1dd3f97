#!/usr/bin/env bash
# The report page renders in headless Chromium and is not blank: a report of
# a small run is drawn into a screenshot, whose pixels must show the charts.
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
  printf 'Epoch:%d\t%d.000000\t%d\t4\t50.000000\t2\t4\n' "$e" $((25 * (e % 5))) $((e % 5)) >> out/validation.ods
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
"$browser" --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --hide-scrollbars \
  --user-data-dir="$scratch/profile" --window-size=900,1400 --screenshot="$scratch/page.png" \
  "file://$scratch/out/report.html" > browser.log 2>&1 || { cat browser.log; echo "FAILED: chromium"; exit 1; }
python3 - "$scratch/page.png" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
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
colours, dark, coloured = set(), 0, 0
for line in rows:
    for i in range(0, stride, channels):
        r, g, b = line[i], line[i + 1], line[i + 2]
        colours.add((r, g, b))
        dark += r + g + b < 200
        coloured += max(r, g, b) - min(r, g, b) > 80
print(f"{width}x{height}: {len(colours)} colours, {dark} dark pixels, {coloured} coloured pixels")
assert dark > 2000, "the page has hardly any text or axes"
assert coloured > 500, "the page shows no chart lines"
PY
echo "report renders"
