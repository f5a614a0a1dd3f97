#!/usr/bin/env python3
"""Reference classifiers on the sample files of a run: logistic regression, a
multilayer perceptron and an RBF support vector machine (scikit-learn).

Usage: reference_classifiers.py ARCHITECTURE_FILE [BASE_DIRECTORY]

The sample files are the ones the architecture names (relative paths start at
BASE_DIRECTORY, default the architecture's folder). Every row of every sample
file is rescaled to [0, 1] by its own minimum and maximum, as the learning
program rescales it (a constant row becomes 0), and the modalities are put side
by side. Each classifier is fitted on the whole training set and scored on the
test set. Prints one tab-separated line per classifier: its name, the test
accuracy in percent and the seconds of fitting and scoring.
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accuracy_summary import architecture_files  # noqa: E402


def read_samples(path):
    """The rescaled rows and the 1-based labels of a sample file."""
    with open(path) as f:
        header = f.readline().split()
        values = np.fromstring(f.read(), dtype=np.float64, sep=" ")
    count, width = int(header[0]), int(header[1])
    table = values.reshape(count, width + 1)
    rows, labels = table[:, :width], table[:, width].astype(int)
    low = rows.min(axis=1, keepdims=True)
    span = rows.max(axis=1, keepdims=True) - low
    scaled = np.divide(rows - low, span, out=np.zeros_like(rows), where=span > 0)
    return scaled, labels


def side_by_side(paths, base):
    parts = [read_samples(os.path.normpath(os.path.join(base, path))) for path in paths]
    return np.hstack([rows for rows, _ in parts]), parts[0][1]


def classifiers():
    from sklearn.linear_model import LogisticRegression
    from sklearn.neural_network import MLPClassifier
    from sklearn.svm import SVC

    return [
        ("logistic regression", LogisticRegression(max_iter=5000)),
        ("MLP (200 hidden, early stopping)",
         MLPClassifier(hidden_layer_sizes=(200,), early_stopping=True, max_iter=500, random_state=1)),
        ("RBF SVM", SVC(kernel="rbf")),
    ]


def main():
    architecture = sys.argv[1]
    base = sys.argv[2] if len(sys.argv) > 2 else os.path.dirname(architecture)
    train_files, test_files = architecture_files(architecture)
    x_train, y_train = side_by_side(train_files, base)
    x_test, y_test = side_by_side(test_files, base)
    for name, model in classifiers():
        start = time.time()
        accuracy = 100.0 * model.fit(x_train, y_train).score(x_test, y_test)
        print(f"{name}\t{accuracy:.2f}\t{time.time() - start:.1f}", flush=True)


if __name__ == "__main__":
    main()
