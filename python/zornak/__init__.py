"""A trained zornak model as a Python object.

    import zornak
    model = zornak.load("run")                 # a run directory: its best_parameters.csv
    model.predict_proba([X1, X2])              # one 2-D array per modality
    model.predict(frame)                       # or a data frame with the converted columns

The numbers are those of the learning program and of `zornak predict` for the
same parameters and samples. docs/python.md describes the module.
"""

import numpy as np

from . import _native
from ._native import Error

__all__ = ["Error", "Model", "load", "MultimodalDBMClassifier"]


def __getattr__(name):
    # The estimator imports scikit-learn: only when it is asked for.
    if name == "MultimodalDBMClassifier":
        from .estimator import MultimodalDBMClassifier
        return MultimodalDBMClassifier
    raise AttributeError(f"module 'zornak' has no attribute {name!r}")


def _is_frame(X):
    return type(X).__module__.split(".")[0] == "pandas" and hasattr(X, "columns")


class Model:
    """A model loaded once by `load`: architecture, parameters, training rule
    and, where the data were converted by `zornak convert`, its record."""

    def __init__(self, native):
        self._native = native
        names = native.class_names
        if names and all(_is_integer(n) for n in names):
            self.classes_ = np.array([int(n) for n in names], dtype=np.int64)
        elif names:
            self.classes_ = np.array(names, dtype=object)
        else:
            self.classes_ = np.arange(1, native.classes + 1, dtype=np.int64)
        # The rule the run's validation share prefers for this parameter file, and why.
        self.preferred_rule_, self.preferred_reason_ = native.preferred_rule

    # What was loaded.
    modalities = property(lambda self: self._native.modalities, doc="the number of modalities")
    widths = property(lambda self: list(self._native.widths), doc="the visible values of each modality")
    rule = property(lambda self: self._native.rule, doc="the training rule whose products classify")
    parameters = property(lambda self: self._native.parameters, doc="the parameter file read")
    architecture = property(lambda self: self._native.architecture, doc="the architecture file read")
    data_dir = property(lambda self: self._native.data_dir, doc="the folder of the conversion record, or ''")

    def __repr__(self):
        return (f"zornak.Model({self.parameters!r}, rule={self.rule!r}, modalities={self.modalities}, "
                f"classes={len(self.classes_)})")

    def _arrays(self, X):
        """One array per modality: X itself, or a data frame's converted columns."""
        if _is_frame(X):
            return self._frame_arrays(X)
        if isinstance(X, np.ndarray) or not isinstance(X, (list, tuple)):
            raise Error("X must be a list of one 2-D array per modality (or a data frame with the converted "
                        f"columns), not {type(X).__name__}")
        return list(X)

    def _frame_arrays(self, frame):
        columns = self._native.feature_columns
        if not columns:
            raise Error("a data frame needs the conversion record of the data (conversion.txt of "
                        "`zornak convert`): load the model with data_dir=...")
        arrays, feature = [], 0
        for m, names in enumerate(columns):
            missing = [n for n in names if n not in frame.columns]
            if missing:
                raise Error(f"the data frame has no column {missing[0]} of modality {m + 1} (the modality's "
                            f"columns are {', '.join(names)})")
            block = np.empty((len(frame), len(names)), dtype=np.float64)
            for k, name in enumerate(names):
                try:
                    column = np.array(frame[name].to_numpy(), dtype=np.float64)
                except (TypeError, ValueError):
                    raise Error(f"column {name}: not numbers") from None
                bad = np.flatnonzero(~np.isfinite(column))
                if bad.size:
                    raise Error(f"row {bad[0] + 1}, column {name}: not a finite number ({column[bad[0]]})")
                self._native.scale_feature(feature, column)
                block[:, k] = column
                feature += 1
            arrays.append(block)
        return arrays

    def _classify(self, X):
        return self._native.classify(self._arrays(X))

    def predict_proba(self, X):
        """The class probabilities of every sample (rows), in the order of classes_."""
        return self._classify(X)[0]

    def energies(self, X):
        """The energy of every sample clamped to each class (rows of C values)."""
        return self._classify(X)[1]

    def predict(self, X, by=None):
        """The class of every sample, as a value of classes_: by the rule the
        run's validation share prefers for the parameter file (preferred_rule_,
        why in preferred_reason_; by probability without validation records),
        as `zornak predict`'s predicted column; by="probability" for the
        largest probability, by="energy" for the smallest energy."""
        probabilities, energies = self._classify(X)
        by = by or self.preferred_rule_
        if by == "probability":
            return self.classes_[np.argmax(probabilities, axis=1)]
        if by == "energy":
            return self.classes_[np.argmin(energies, axis=1)]
        raise Error(f"by={by!r}: classes are chosen by probability or by energy")

    def transform(self, X, layer="joint"):
        """The mean-field values of a layer in the pass that gives the
        probabilities: "joint" (the highest joint layer), "joint1".., "top1"..
        (the top layer of modality m), or "modality<m>_layer<l>"."""
        return self._native.transform(self._arrays(X), layer)


def _is_integer(text):
    try:
        int(text)
        return True
    except ValueError:
        return False


def load(source, config=None, parameters=None, architecture=None, rule=None, classes=None, data_dir=None):
    """Loads a trained model once.

    source: a run directory (where run_configuration.txt is), whose
    best_parameters.csv (else final_parameters.csv) is read with the run's
    architecture, class count and training rule; or a parameter file, with
    architecture= its architecture file (and rule= the run's training rule,
    sampled by default as for `zornak predict`).
    config: with a run directory, its run configuration when that is not the
    directory's run_configuration.txt (the digits example's run).
    parameters: with a run directory, another file of its output path (a
    checkpoint, final_parameters.csv).
    data_dir: the folder `zornak convert` wrote, for data frames and class
    names; by default the folder of the architecture's first training file
    when it holds conversion.txt.
    """
    native = _native.load(str(source), config=str(config or ""), parameters=str(parameters or ""), architecture=str(architecture or ""),
                          rule=rule or "", classes=int(classes or 0), data_dir=str(data_dir or ""))
    return Model(native)
