"""zornak.MultimodalDBMClassifier: the model as a scikit-learn estimator.

fit runs the programs' own pipeline in a run directory: `zornak convert`
(the rows as a table, the features scaled to the training rows' range),
`zornak init` (the architecture and run configuration of the settings), and
the master (batches, pretraining, learning); the chosen model is then loaded
once. Needs scikit-learn (Debian: python3-sklearn).
"""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from . import Error, load


def _programs():
    """The folder of the programs: ZORNAK_BIN_DIR, else the build's bin beside python/."""
    folder = Path(os.environ.get("ZORNAK_BIN_DIR") or Path(__file__).resolve().parents[2] / "bin")
    if not (folder / "zornak").exists():
        raise Error(f"the programs are not in {folder}: set ZORNAK_BIN_DIR to the build's bin folder")
    return folder


def _run(command, cwd, verbose=False):
    """Runs a program; its last lines of output in the error when it fails."""
    if verbose:
        done = subprocess.run(command, cwd=cwd, stderr=subprocess.STDOUT, stdout=None, text=True)
        output = ""
    else:
        done = subprocess.run(command, cwd=cwd, stderr=subprocess.STDOUT, stdout=subprocess.PIPE, text=True)
        output = done.stdout
    if done.returncode != 0:
        tail = "\n".join(output.strip().splitlines()[-5:])
        raise Error(f"{Path(command[0]).name} {command[1] if len(command) > 1 else ''} failed "
                    f"(status {done.returncode}): {tail}")
    return output


# The optional keys of the run configuration that are settings of the
# estimator under their own names; training_rule, validation_share and
# discriminative_weight go through `zornak init` (rule, validation_share,
# discriminative_weight).
TABLE_SETTINGS = ("rule_seed", "gibbs_sweeps", "train_evaluation_every", "validation_criterion", "patience",
                  "input_dropout", "hidden_dropout", "class_warmup", "class_weight_decay", "modality_dropout",
                  "energy_weight",
                  "average_epochs", "keep_epoch_files", "pretrain_batch")
THROUGH_INIT = {"training_rule": "rule", "validation_share": "validation_share",
                "discriminative_weight": "discriminative_weight"}


def configured(text, settings):
    """The run configuration's text with each key of settings set to its
    value: its line replaced where the key has one, else added at the end."""
    lines, given = [], dict(settings)
    for line in text.splitlines():
        key = line.split(" ", 1)[0]
        lines.append(f"{key} {_value_text(given.pop(key))}" if key in given else line)
    lines += [f"{key} {_value_text(value)}" for key, value in given.items()]
    return "\n".join(lines) + "\n"


def _value_text(value):
    return repr(float(value)) if isinstance(value, float) else str(value)


class MultimodalDBMClassifier(ClassifierMixin, BaseEstimator):
    """A multimodal discriminative deep Boltzmann machine trained by the programs.

    X is a 2-D array of features; `modalities` lists the 0-based feature
    columns of each modality (default: every feature, one modality). The other
    settings are those of `zornak init` and the run configuration:
    hidden/joint/layers (0: sized from the data), batchwise_class_sample,
    fantasy_particles (0: the batch size), steps, learning_rate, momentum,
    weight_decay, pretrain_epochs, epochs (the last epoch, at least 10),
    rule ("sampled" or "specified"), validation_share (None: as `zornak init`
    sizes it, 0.1 with the sampled rule or up to 0.4 on a small set, 0 with
    the specified one), discriminative_weight, and every
    other optional key of the run configuration (rule_seed, gibbs_sweeps,
    input_dropout, patience, ...: docs/configuration.md), None for the value
    `zornak init` writes or the programs' default. run_dir keeps the run there (None: a temporary folder, removed after
    fitting); verbose prints the run's line per epoch.
    """

    def __init__(self, modalities=None, hidden=0, joint=0, layers=2, batchwise_class_sample=2,
                 fantasy_particles=0, steps=5, learning_rate=0.002, momentum=0.5, weight_decay=0.0002,
                 pretrain_epochs=50, epochs=100, rule="sampled", validation_share=None,
                 discriminative_weight=100.0, rule_seed=None, gibbs_sweeps=None, train_evaluation_every=None,
                 validation_criterion=None, patience=None, input_dropout=None, hidden_dropout=None,
                 class_warmup=None, class_weight_decay=None, modality_dropout=None, energy_weight=None,
                 average_epochs=None, keep_epoch_files=None, pretrain_batch=None, run_dir=None, verbose=False):
        self.modalities = modalities
        self.hidden = hidden
        self.joint = joint
        self.layers = layers
        self.batchwise_class_sample = batchwise_class_sample
        self.fantasy_particles = fantasy_particles
        self.steps = steps
        self.learning_rate = learning_rate
        self.momentum = momentum
        self.weight_decay = weight_decay
        self.pretrain_epochs = pretrain_epochs
        self.epochs = epochs
        self.rule = rule
        self.validation_share = validation_share
        self.discriminative_weight = discriminative_weight
        self.rule_seed = rule_seed
        self.gibbs_sweeps = gibbs_sweeps
        self.train_evaluation_every = train_evaluation_every
        self.validation_criterion = validation_criterion
        self.patience = patience
        self.input_dropout = input_dropout
        self.hidden_dropout = hidden_dropout
        self.class_warmup = class_warmup
        self.class_weight_decay = class_weight_decay
        self.modality_dropout = modality_dropout
        self.energy_weight = energy_weight
        self.average_epochs = average_epochs
        self.keep_epoch_files = keep_epoch_files
        self.pretrain_batch = pretrain_batch
        self.run_dir = run_dir
        self.verbose = verbose

    def _columns(self, features):
        if self.modalities is None:
            return [list(range(features))]
        columns = [[int(c) for c in m] for m in self.modalities]
        for m, cs in enumerate(columns):
            if not cs or min(cs) < 0 or max(cs) >= features:
                raise ValueError(f"modality {m + 1}: columns {cs} are not among the {features} features")
        return columns

    def _split(self, X):
        return [np.ascontiguousarray(X[:, cs]) for cs in self._columns(X.shape[1])]

    def fit(self, X, y):
        X, y = self._validate_data(X, y, dtype=np.float64, ensure_min_samples=2)
        check_classification_targets(y)
        self.classes_, indices = np.unique(y, return_inverse=True)
        if len(self.classes_) < 2:
            raise ValueError(f"the classifier needs samples of at least 2 classes; the data have 1 class")
        columns = self._columns(X.shape[1])
        programs = _programs()
        if self.run_dir is None:
            folder = Path(tempfile.mkdtemp(prefix="zornak-fit-"))
        else:
            folder = Path(self.run_dir).resolve()
            if folder.exists():
                shutil.rmtree(folder)
            folder.mkdir(parents=True)
        try:
            self._fit_in(folder, programs, X, indices, columns)
        finally:
            if self.run_dir is None:
                shutil.rmtree(folder, ignore_errors=True)
        return self

    def _fit_in(self, folder, programs, X, indices, columns):
        # The rows as a table: features in the shortest text that reads back
        # the same, then the class's index.
        names = [f"x{k + 1}" for k in range(X.shape[1])]
        with open(folder / "table.csv", "w") as table:
            table.write(",".join(names + ["class"]) + "\n")
            for row, c in zip(X, indices):
                table.write(",".join(map(repr, row.tolist())) + f",{c}\n")
        zornak = str(programs / "zornak")
        convert = [zornak, "convert", "table.csv", "--label", "class", "--scale", "minmax", "--name", "train",
                   "-o", "data"]
        for cs in columns:
            convert += ["-m", ",".join(str(c + 1) for c in cs)]
        _run(convert, folder)
        files = [f"data/train_modality{m + 1}.txt" for m in range(len(columns))]
        init = [zornak, "init", "--train", *files, "--test", *files, "--train-labels", "data/train_labels.txt",
                "--test-labels", "data/train_labels.txt", "-r", "run", "--visible-type", "scaled",
                "--hidden", str(self.hidden), "--joint", str(self.joint), "--layers", str(self.layers),
                "--batchwise-class-sample", str(self.batchwise_class_sample),
                "--fantasy-particles", str(self.fantasy_particles), "--steps", str(self.steps),
                "--learning-rate", repr(float(self.learning_rate)), "--momentum", repr(float(self.momentum)),
                "--weight-decay", repr(float(self.weight_decay)), "--pretrain-epochs", str(self.pretrain_epochs),
                "--rule", self.rule, "--discriminative-weight", repr(float(self.discriminative_weight)),
                "--link-programs"]
        if self.validation_share is not None:
            init += ["--validation-share", repr(float(self.validation_share))]
        _run(init, folder)
        run = folder / "run"
        config = run / "run_configuration.txt"
        settings = {"endepoch": int(self.epochs)}
        settings.update({key: getattr(self, key) for key in TABLE_SETTINGS if getattr(self, key) is not None})
        config.write_text(configured(config.read_text(), settings))
        if self.verbose:
            _run([zornak, "run", "run_configuration.txt"], run, verbose=True)
        else:
            _run(["./master_zornak", "run_configuration.txt"], run)
        self.model_ = load(run)
        # What a pickle carries instead of the native model.
        self._model_files = {"parameters.csv": Path(self.model_.parameters).read_text(),
                             "architecture.txt": Path(self.model_.architecture).read_text(),
                             "conversion.txt": (Path(self.model_.data_dir) / "conversion.txt").read_text()}
        self.n_modalities_ = len(columns)
        output = run / "output"
        self.history_ = _history(output)
        best = output / "best_epoch.txt"
        self.best_epoch_ = (int(best.read_text().split()[1]) if best.exists()
                            else int(self.history_["epoch"][-1]))

    def _arrays(self, X):
        check_is_fitted(self, "model_")
        X = self._validate_data(X, dtype=np.float64, reset=False)
        # Every feature scaled to its range among the training rows, as the
        # conversion scaled them.
        arrays, feature = self._split(X), 0
        for block in arrays:
            for k in range(block.shape[1]):
                column = np.ascontiguousarray(block[:, k])
                self.model_._native.scale_feature(feature, column)
                block[:, k] = column
                feature += 1
        return arrays

    def predict_proba(self, X):
        """The class probabilities, in the order of classes_."""
        arrays = self._arrays(X)
        return self.model_.predict_proba(arrays)

    def predict(self, X):
        probabilities = self.predict_proba(X)
        return self.classes_[np.argmax(probabilities, axis=1)]

    def layer_values(self, X, layer="joint"):
        """The mean-field values of a layer (Model.transform; not named
        transform, which would make the classifier a transformer to
        scikit-learn)."""
        arrays = self._arrays(X)
        return self.model_.transform(arrays, layer=layer)

    def __getstate__(self):
        # The loaded model is native: a pickle carries the files it was read from.
        state = self.__dict__.copy()
        state.pop("model_", None)
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        if "_model_files" in state:
            with tempfile.TemporaryDirectory() as folder:
                folder = Path(folder)
                for name, text in self._model_files.items():
                    (folder / name).write_text(text)
                self.model_ = load(folder / "parameters.csv", architecture=folder / "architecture.txt",
                                   rule=self.rule, classes=len(self.classes_), data_dir=folder)

    def _more_tags(self):
        return {"binary_only": False, "requires_y": True}


def _history(output):
    """Per epoch: the accuracies of accuracy.ods (the training rows) and, with
    a validation share, the validation accuracies and cross-entropies."""
    history = {"epoch": [], "accuracy_by_probability": [], "accuracy_by_energy": []}
    for line in (output / "accuracy.ods").read_text().splitlines():
        if line.startswith("Epoch:"):
            fields = line.split("\t")
            if fields[7] == "-":
                continue
            history["epoch"].append(int(fields[0][6:]))
            history["accuracy_by_energy"].append(float(fields[1]))
            history["accuracy_by_probability"].append(float(fields[7]))
    validation = output / "validation.ods"
    if validation.exists():
        rows = [line.split("\t") for line in validation.read_text().splitlines() if line.startswith("Epoch:")]
        history["validation_epoch"] = [int(r[0][6:]) for r in rows]
        history["validation_accuracy_by_probability"] = [float(r[1]) for r in rows]
        history["validation_cross_entropy"] = [float(r[7]) for r in rows if len(r) > 7]
    return history
