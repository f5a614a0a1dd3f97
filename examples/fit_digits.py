"""Fits the classifier on the bundled digits from Python, predicts the test
set and prints its confusion matrix; with --grid, also chooses between two
hidden sizes by cross-validation.

    PYTHONPATH=build/release/python python3 examples/fit_digits.py [--grid]

(after the README's build; scikit-learn from python3-sklearn). The two
halves of each 8 x 8 image (32 values each) are the two modalities, as in
examples/digits; the features are scaled to their range among the training
rows, and the run lives in a temporary folder."""

import sys
from pathlib import Path

import numpy as np
from sklearn.metrics import confusion_matrix
from sklearn.model_selection import GridSearchCV

import zornak

digits = Path(__file__).resolve().parent / "digits"


def read(name):
    """The features of both modalities side by side, and the labels (0..9)."""
    halves = [np.loadtxt(digits / f"{name}_modality{m}.txt", skiprows=1) for m in (1, 2)]
    return np.hstack([h[:, :-1] for h in halves]), halves[0][:, -1].astype(int) - 1


X_train, y_train = read("train")
X_test, y_test = read("test")
classifier = zornak.MultimodalDBMClassifier(modalities=[range(32), range(32, 64)], epochs=30, verbose=True)
classifier.fit(X_train, y_train)
predicted = classifier.predict(X_test)
print(f"chosen epoch {classifier.best_epoch_}; test accuracy {np.mean(predicted == y_test) * 100:.2f} %")
print("confusion matrix (rows: true digit, columns: predicted digit)")
print("     " + "".join(f"{c:5d}" for c in classifier.classes_))
for c, row in zip(classifier.classes_, confusion_matrix(y_test, predicted, labels=classifier.classes_)):
    print(f"{c:5d}" + "".join(f"{n:5d}" for n in row))

if "--grid" in sys.argv:
    search = GridSearchCV(zornak.MultimodalDBMClassifier(modalities=[range(32), range(32, 64)], epochs=10),
                          {"hidden": [16, 32]}, cv=3)
    search.fit(X_train, y_train)
    for hidden, score in zip(search.cv_results_["param_hidden"], search.cv_results_["mean_test_score"]):
        print(f"hidden {hidden}: cross-validated accuracy {score * 100:.2f} %")
    print(f"chosen: hidden {search.best_params_['hidden']}")
