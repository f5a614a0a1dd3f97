#!/usr/bin/env python3
"""Summarizes pipeline runs: one table row per run from its accuracy report,
and a reference row of logistic regression on the same split.

Usage: accuracy_summary.py SET_NAME ARCHITECTURE_FILE RUN_DIRECTORY...

Each run directory holds output/accuracy.ods. Test accuracies are printed as
energy / probability (minimum energy, maximum probability), in percent. The
reference is scikit-learn's LogisticRegression on the modalities side by side,
every row min-max rescaled by itself as the learning program rescales it.
"""
import os
import sys


def read_report(path):
    """epoch -> (test energy %, test probability %). The test fields are 4 and
    10 of every line; the training fields, "-" at the epochs that did not
    classify the training set (-E), are not read."""
    epochs = {}
    with open(path) as f:
        for line in f:
            if not line.startswith("Epoch:"):
                continue
            fields = line.rstrip("\n").split("\t")
            epochs[int(fields[0].split(":")[1])] = (float(fields[4]), float(fields[10]))
    return epochs


def read_samples(path):
    with open(path) as f:
        tokens = f.read().split()
    count, width = int(tokens[0]), int(tokens[1])
    rows, labels = [], []
    position = 3
    for _ in range(count):
        row = [float(v) for v in tokens[position:position + width]]
        low, high = min(row), max(row)
        rows.append([(v - low) / (high - low) if high > low else 0.0 for v in row])
        labels.append(int(tokens[position + width]))
        position += width + 1
    return rows, labels


def architecture_files(path):
    keys = {}
    with open(path) as f:
        tokens = f.read().split()
    for key, value in zip(tokens[::2], tokens[1::2]):
        keys[key] = value
    m = 1
    train, test = [], []
    while f"train_file_modality_{m}" in keys:
        train.append(keys[f"train_file_modality_{m}"])
        test.append(keys[f"test_file_modality_{m}"])
        m += 1
    return train, test


def side_by_side(paths, base):
    rows, labels = None, None
    for path in paths:
        part, part_labels = read_samples(os.path.normpath(os.path.join(base, path)))
        rows = part if rows is None else [a + b for a, b in zip(rows, part)]
        labels = labels or part_labels
    return rows, labels


def logistic_reference(architecture, base):
    try:
        from sklearn.linear_model import LogisticRegression
    except ImportError:
        return None
    train_files, test_files = architecture_files(architecture)
    x_train, y_train = side_by_side(train_files, base)
    x_test, y_test = side_by_side(test_files, base)
    model = LogisticRegression(max_iter=5000).fit(x_train, y_train)
    return 100.0 * model.score(x_test, y_test)


def main():
    name, architecture, runs = sys.argv[1], sys.argv[2], sys.argv[3:]
    for i, run in enumerate(runs, start=1):
        epochs = read_report(os.path.join(run, "output", "accuracy.ods"))
        if not epochs:
            print(f"| {name} | {i} | failed: see {run}/log.txt | | |")
            continue
        first = epochs.get(0, (float("nan"),) * 2)
        last = epochs.get(max(epochs), (float("nan"),) * 2)
        best_e = max(epochs, key=lambda e: (epochs[e][0], -e))
        best_p = max(epochs, key=lambda e: (epochs[e][1], -e))
        print(f"| {name} | {i} | {first[0]:.2f} / {first[1]:.2f} | {epochs[best_e][0]:.2f} (ep {best_e}) / "
              f"{epochs[best_p][1]:.2f} (ep {best_p}) | {last[0]:.2f} / {last[1]:.2f} |")
    base = runs[0] if runs else "."
    reference = logistic_reference(architecture, base)
    shown = f"{reference:.2f}" if reference is not None else "n/a (no scikit-learn in this Python; set PYTHON)"
    print(f"| {name} | logistic regression | | | {shown} |")


if __name__ == "__main__":
    main()
