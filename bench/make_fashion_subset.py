#!/usr/bin/env python3
"""Writes a Fashion-MNIST subset in the sample-file format, for measurements.

Source: Debian's dataset-fashion-mnist package (IDX files, 28 x 28 images,
ten classes). Each image is averaged over 2 x 2 blocks to 14 x 14; the two
modalities are its upper seven rows and its lower seven rows (98 values
each). The first TRAIN_PER_CLASS images of every class of the training file
make the training set, the first TEST_PER_CLASS of every class of the test
file the test set, in file order. Labels are written 1-based.

Usage: make_fashion_subset.py OUTPUT_DIRECTORY [TRAIN_PER_CLASS [TEST_PER_CLASS]]
"""
import gzip
import os
import struct
import sys

SOURCE = "/usr/share/datasets/fashion-mnist"


def read_idx(name):
    with gzip.open(os.path.join(SOURCE, name), "rb") as f:
        data = f.read()
    dims = data[3]
    shape = struct.unpack(">" + "I" * dims, data[4:4 + 4 * dims])
    return shape, data[4 + 4 * dims:]


def pick(prefix, per_class):
    (count, rows, cols), pixels = read_idx(prefix + "-images-idx3-ubyte.gz")
    _, labels = read_idx(prefix + "-labels-idx1-ubyte.gz")
    taken = {}
    items = []
    for i in range(count):
        label = labels[i]
        if taken.get(label, 0) >= per_class:
            continue
        taken[label] = taken.get(label, 0) + 1
        image = pixels[i * rows * cols:(i + 1) * rows * cols]
        small = [(image[(2 * r) * cols + 2 * c] + image[(2 * r) * cols + 2 * c + 1] +
                  image[(2 * r + 1) * cols + 2 * c] + image[(2 * r + 1) * cols + 2 * c + 1]) // 4
                 for r in range(rows // 2) for c in range(cols // 2)]
        items.append((small, label))
        if len(items) == 10 * per_class:
            break
    return items


def main():
    out = sys.argv[1]
    train_per_class = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    test_per_class = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    os.makedirs(out, exist_ok=True)
    for name, items in (("train", pick("train", train_per_class)), ("test", pick("t10k", test_per_class))):
        for m, (first, last) in enumerate(((0, 98), (98, 196)), start=1):
            with open(os.path.join(out, f"{name}_modality{m}.txt"), "w") as f:
                f.write(f"{len(items)} 98 10\n")
                for values, label in items:
                    f.write(" ".join(str(v) for v in values[first:last]) + f" {label + 1}\n")
        with open(os.path.join(out, f"{name}_labels.txt"), "w") as f:
            f.write(f"{len(items)} 10\n")
            f.write("\n".join(str(label + 1) for _, label in items) + "\n")
    print(f"Fashion-MNIST subset written to {out}")


if __name__ == "__main__":
    main()
