"""zornak.MultimodalDBMClassifier: fit runs the pipeline a user runs by hand,
to the byte; the scikit-learn contract (clone, get_params, pickling and
the estimator checks that apply)."""

import os
import pickle
import subprocess
from pathlib import Path

import numpy as np
import pytest

import zornak

sklearn = pytest.importorskip("sklearn")
from sklearn.base import clone  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

BIN = Path(os.environ["ZORNAK_BIN_DIR"])
SMALL = dict(hidden=8, joint=8, layers=1, pretrain_epochs=3, epochs=10)


def digits(count=240):
    X, y = load_digits(return_X_y=True)
    return X[:count], y[:count]


def test_fit_gives_the_bytes_of_the_run_made_by_hand(tmp_path):
    X, y = digits()
    estimator = zornak.MultimodalDBMClassifier(modalities=[range(32), range(32, 64)], run_dir=tmp_path / "fit",
                                               **SMALL)
    assert estimator.fit(X, y) is estimator

    # The same run by hand: the table, convert, init, the master.
    hand = tmp_path / "hand"
    hand.mkdir()
    with open(hand / "table.csv", "w") as table:
        table.write(",".join([f"x{k}" for k in range(1, 65)] + ["class"]) + "\n")
        for row, label in zip(X, y):
            table.write(",".join(repr(float(v)) for v in row) + f",{label}\n")
    zornak_program = str(BIN / "zornak")
    for command in (
        [zornak_program, "convert", "table.csv", "--label", "class", "--scale", "minmax", "--name", "train", "-o",
         "data", "-m", "1-32", "-m", "33-64"],
        [zornak_program, "init", "--train", "data/train_modality1.txt", "data/train_modality2.txt", "--test",
         "data/train_modality1.txt", "data/train_modality2.txt", "--train-labels", "data/train_labels.txt",
         "--test-labels", "data/train_labels.txt", "-r", "run", "--visible-type", "scaled", "--hidden", "8",
         "--joint", "8", "--layers", "1", "--pretrain-epochs", "3", "--link-programs"],
    ):
        subprocess.run(command, cwd=hand, check=True, capture_output=True)
    config = hand / "run" / "run_configuration.txt"
    config.write_text(config.read_text().replace("endepoch 100", "endepoch 10"))
    subprocess.run(["./master_zornak", "run_configuration.txt"], cwd=hand / "run", check=True, capture_output=True)

    fitted, by_hand = tmp_path / "fit" / "run" / "output", hand / "run" / "output"
    for name in ("best_parameters.csv", "final_parameters.csv", "validation.ods", "best_epoch.txt"):
        assert (fitted / name).read_bytes() == (by_hand / name).read_bytes(), name
    model = zornak.load(hand / "run")
    assert model.parameters.endswith("best_parameters.csv")
    # The estimator's rows scaled as the conversion scaled them: the run's own
    # numbers for its training rows.
    rows = [np.loadtxt(hand / "data" / f"train_modality{m}.txt", skiprows=1)[:, :32] for m in (1, 2)]
    assert np.allclose(estimator.predict_proba(X), model.predict_proba(rows), rtol=0, atol=5e-7)
    assert list(estimator.classes_) == list(range(10))
    assert estimator.best_epoch_ == int((by_hand / "best_epoch.txt").read_text().split()[1])
    assert estimator.history_["epoch"] == list(range(11))
    assert len(estimator.history_["validation_cross_entropy"]) == 11


def test_every_optional_setting_of_the_table_is_a_parameter():
    from zornak import _native
    from zornak.estimator import THROUGH_INIT, configured
    parameters = zornak.MultimodalDBMClassifier().get_params()
    for key, _type, _rule in _native.settings():
        assert THROUGH_INIT.get(key, key) in parameters, key
    # Given settings replace their key's line or come after the others.
    text = "steps 5\nendepoch 100\ngibbs_sweeps 1\n"
    assert configured(text, {"endepoch": 20, "gibbs_sweeps": 3, "input_dropout": 0.1, "patience": 4}) == (
        "steps 5\nendepoch 20\ngibbs_sweeps 3\ninput_dropout 0.1\npatience 4\n")


def test_clone_get_params_and_pickle_round_trip(tmp_path):
    estimator = zornak.MultimodalDBMClassifier(modalities=[[0, 1], [2, 3]], rule="specified", verbose=False,
                                               **SMALL)
    copy = clone(estimator)
    assert copy.get_params() == estimator.get_params() and copy is not estimator
    copy.set_params(hidden=12, learning_rate=0.01)
    assert copy.get_params()["hidden"] == 12 and estimator.get_params()["hidden"] == 8
    X, y = digits(120)
    fitted = clone(estimator.set_params(modalities=None, rule="sampled")).fit(X, y)
    again = pickle.loads(pickle.dumps(fitted))
    assert np.array_equal(again.predict_proba(X), fitted.predict_proba(X))
    assert np.array_equal(again.layer_values(X), fitted.layer_values(X))


# The checks that apply. check_classifier_data_not_an_array skips itself
# without pandas.
@parametrize_with_checks([zornak.MultimodalDBMClassifier(**SMALL)])
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)
