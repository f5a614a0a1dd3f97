#!/usr/bin/env python3
"""Writes the digits example data set in the sample-file format.

Source: the UCI "Optical Recognition of Handwritten Digits" collection as
shipped in Debian's python3-sklearn package (digits.csv.gz: 1797 images of
8 x 8 pixels with values 0..16, the class 0..9 last on every line).

Two modalities: the upper four pixel rows and the lower four pixel rows of
every image (32 values each). Every fourth image of each class goes to the
test set, the rest to the training set, so both sets hold every class.
Labels are written 1-based (digit + 1).

conversion.txt records the conversion as `zornak convert digits.csv.gz
--header no --label last --modality 1-32 --modality 33-64 --image-shape 8x8`
records it (the split aside): the columns, the two modalities, the classes
and that the 64 features are the pixels of 8 x 8 images, so that the report
draws test items and `zornak predict --data-dir examples/digits --csv`
converts raw rows of digits.csv.gz.

Usage: make_digits_example.py [digits.csv.gz] [output directory]
"""
import gzip
import os
import sys

DEFAULT_SOURCE = "/usr/lib/python3/dist-packages/sklearn/datasets/data/digits.csv.gz"


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_SOURCE
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..", "examples", "digits")
    with gzip.open(source, "rt") as f:
        rows = [[int(float(v)) for v in line.split(",")] for line in f if line.strip()]
    seen = {}
    train, test = [], []
    for row in rows:
        label = row[64]
        seen[label] = seen.get(label, 0) + 1
        (test if seen[label] % 4 == 0 else train).append(row)
    classes = 10
    for name, items in (("train", train), ("test", test)):
        for m, (first, last) in enumerate(((0, 32), (32, 64)), start=1):
            with open(os.path.join(out, f"{name}_modality{m}.txt"), "w") as f:
                f.write(f"{len(items)} 32 {classes}\n")
                for row in items:
                    f.write(" ".join(str(v) for v in row[first:last]) + f" {row[64] + 1}\n")
        with open(os.path.join(out, f"{name}_labels.txt"), "w") as f:
            f.write(f"{len(items)} {classes}\n")
            f.write("\n".join(str(row[64] + 1) for row in items) + "\n")
    record = ["zornak_conversion\t1", "source\tdigits.csv.gz", "format\tcsv", "header\tno", "skip_lines\t0",
              "columns\t65"]
    record += [f"column\t{c}\tcolumn{c}" for c in range(1, 66)]
    record += ["label\t65", "id\tnone", "modality\t1\t1-32", "modality\t2\t33-64", "image\t8\t8", "scaling\tnone"]
    record += [f"class\t{c + 1}\t{c}" for c in range(classes)]
    with open(os.path.join(out, "conversion.txt"), "w") as f:
        f.write("\n".join(record) + "\n")
    print(f"{len(train)} training and {len(test)} test samples written to {out}")


if __name__ == "__main__":
    main()
