"""The Python module against `zornak predict`: the same numbers to the last
printed digit for both training rules, for the learning program's own files
and for models of data converted from a table and from idx files; and the
errors, with the program's messages.

Run by ctest (python_module) with PYTHONPATH at the build's python folder and
ZORNAK_BIN_DIR at its programs."""

import csv
import io
import os
import random
import shutil
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest

import zornak

BIN = Path(os.environ["ZORNAK_BIN_DIR"])
SOURCE = Path(__file__).resolve().parents[2]
REFERENCE = SOURCE / "tests" / "data" / "reference_runs"
RULES = ["specified", "sampled"]


def tool(*args, cwd):
    """Runs zornak with args in cwd: its standard output (fails on an error)."""
    done = subprocess.run([str(BIN / "zornak"), *map(str, args)], cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def predicted(*args, cwd):
    """The rows of `zornak predict ... -o -` as dictionaries."""
    return list(csv.DictReader(io.StringIO(tool("predict", *args, "-o", "-", cwd=cwd))))


def sample_arrays(paths, widths):
    """The values of sample files (header `S V C`, then V values and a label a row)."""
    arrays = []
    for path, width in zip(paths, widths):
        values = np.loadtxt(path, skiprows=1, ndmin=2)
        arrays.append(np.ascontiguousarray(values[:, :width]))
    return arrays


def assert_same_as_printed(model, arrays, rows):
    """Probabilities, energies and both classes as `zornak predict` printed them."""
    probabilities, energies = model.predict_proba(arrays), model.energies(arrays)
    C = probabilities.shape[1]
    assert probabilities.shape == energies.shape == (len(rows), C)
    for i, row in enumerate(rows):
        assert ["%.6f" % v for v in probabilities[i]] == [row[f"probability_{c}"] for c in range(1, C + 1)], i
        assert ["%.6f" % v for v in energies[i]] == [row[f"energy_{c}"] for c in range(1, C + 1)], i
    preferred = [int(r["predicted"]) - 1 for r in rows]
    by_probability = [int(r["predicted_by_probability"]) - 1 for r in rows]
    by_energy = [int(r["predicted_by_energy"]) - 1 for r in rows]
    assert list(model.predict(arrays)) == list(model.classes_[preferred])
    assert list(model.predict(arrays, by="probability")) == list(model.classes_[by_probability])
    assert list(model.predict(arrays, by="energy")) == list(model.classes_[by_energy])


@pytest.fixture(scope="module")
def reference_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("reference") / "run"
    shutil.copytree(REFERENCE / "blocks-and-threads" / "input", folder)
    return folder


@pytest.fixture
def reference_run(reference_files, monkeypatch):
    """A run of the learning program (several evaluation blocks, one partial),
    the working directory as for `zornak predict`, where the architecture's
    relative paths start."""
    monkeypatch.chdir(reference_files)
    return reference_files


@pytest.mark.parametrize("rule", RULES)
def test_a_parameter_file_predicts_as_zornak_predict(reference_run, rule):
    model = zornak.load(reference_run / "parameters_epoch99.csv", architecture=reference_run / "architecture.txt",
                        rule=rule)
    assert model.rule == rule and list(model.classes_) == [1, 2, 3, 4, 5]
    for files in (["test_modality1.txt", "test_modality2.txt"], ["train_modality1.txt", "train_modality2.txt"]):
        rows = predicted("-p", "parameters_epoch99.csv", "-a", "architecture.txt", "--rule", rule,
                         *[a for f in files for a in ("-i", f)], cwd=reference_run)
        arrays = sample_arrays([reference_run / f for f in files], model.widths)
        assert_same_as_printed(model, arrays, rows)
    # The rule's own products: the other rule's differ in the last bits.
    other = zornak.load(reference_run / "parameters_epoch99.csv", architecture=reference_run / "architecture.txt",
                        rule=RULES[1 - RULES.index(rule)])
    assert not np.array_equal(model.predict_proba(arrays), other.predict_proba(arrays))


def test_predict_follows_the_rule_the_validation_share_prefers(reference_run):
    # A run whose validation share prefers energy at its chosen epoch.
    output = reference_run / "preferring_energy"
    output.mkdir(exist_ok=True)
    shutil.copy(reference_run / "parameters_epoch99.csv", output / "best_parameters.csv")
    (output / "validation.ods").write_text("Epoch:3\t50.000000\t5\t10\t80.000000\t8\t10\t0.900000\t0.800000\n")
    (output / "best_epoch.txt").write_text("best_epoch\t3\ncriterion\tcross_entropy\n")
    files = ["test_modality1.txt", "test_modality2.txt"]
    model = zornak.load(output / "best_parameters.csv", architecture=reference_run / "architecture.txt")
    assert model.preferred_rule_ == "energy", model.preferred_reason_
    assert "at the chosen epoch 3" in model.preferred_reason_
    rows = predicted("-p", output / "best_parameters.csv", "-a", "architecture.txt",
                     *[a for f in files for a in ("-i", f)], cwd=reference_run)
    assert [r["predicted"] for r in rows] == [r["predicted_by_energy"] for r in rows]
    assert any(r["predicted_by_energy"] != r["predicted_by_probability"] for r in rows)
    assert_same_as_printed(model, sample_arrays([reference_run / f for f in files], model.widths), rows)
    # Without validation records: by probability.
    plain = zornak.load(reference_run / "parameters_epoch99.csv", architecture=reference_run / "architecture.txt")
    assert plain.preferred_rule_ == "probability" and "no validation record" in plain.preferred_reason_


@pytest.mark.parametrize("rule", RULES)
def test_an_absent_modality_is_inferred_as_zornak_predict_infers_it(reference_run, rule):
    model = zornak.load(reference_run / "parameters_epoch99.csv", architecture=reference_run / "architecture.txt",
                        rule=rule)
    files = ["test_modality1.txt", "test_modality2.txt"]
    arrays = sample_arrays([reference_run / f for f in files], model.widths)
    for missing in (0, 1, 2):  # 0: none, the layer values as --features gives them too
        absent = ("--missing", missing) if missing else ()
        rows = predicted("-p", "parameters_epoch99.csv", "-a", "architecture.txt", "--rule", rule,
                         *[a for f in files for a in ("-i", f)], *absent, cwd=reference_run)
        given = [None if m + 1 == missing else a for m, a in enumerate(arrays)]
        assert_same_as_printed(model, given, rows)
        features = predicted("-p", "parameters_epoch99.csv", "-a", "architecture.txt", "--rule", rule,
                             *[a for f in files for a in ("-i", f)], *absent, "--features", "joint1",
                             cwd=reference_run)
        joint = model.transform(given, layer="joint1")
        assert [["%.6f" % v for v in row] for row in joint] == [
            [value for key, value in r.items() if key.startswith("joint1")] for r in features]
    # An absent modality's values are never read: none are given.
    with pytest.raises(zornak.Error, match="every modality is absent \\(None\\): give at least one"):
        model.predict_proba([None, None])


def write_run(folder, data_args, convert_args, rule="sampled"):
    """Data converted by `zornak convert`, a run set up by `zornak init` and
    trained for a few epochs: the run directory."""
    tool("convert", *data_args, *convert_args, "--test-fraction", "0.25", "--scale", "minmax", "-o", "data",
         cwd=folder)
    tool("init", "-d", "data", "-r", "run", "--hidden", "6", "--joint", "8", "--layers", "1", "--pretrain-epochs",
         "3", "--rule", rule, "--link-programs", cwd=folder)
    config = folder / "run" / "run_configuration.txt"
    config.write_text(config.read_text().replace("endepoch 100", "endepoch 10"))
    done = subprocess.run(["./master_zornak", "run_configuration.txt"], cwd=folder / "run", capture_output=True)
    assert done.returncode == 0, done.stdout[-2000:]
    return folder / "run"


@pytest.fixture(scope="module")
def table_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("table")
    r = random.Random(3)
    lines = ["id,a,b,kind,c,d"]
    for i in range(80):
        k = i % 3
        lines.append(f"x{i},{r.gauss(k, 1):.4f},{r.gauss(10 * k, 5):.3f},{['cat', 'dog', 'eel'][k]},"
                     f"{r.gauss(-k, 2):.4f},{r.gauss(100 + 30 * k, 20):.2f}")
    (folder / "table.csv").write_text("\n".join(lines) + "\n")
    return write_run(folder, ["table.csv"], ["--label", "kind", "--id", "id", "-m", "a:b", "-m", "c:d"])


@pytest.fixture(scope="module")
def idx_run(tmp_path_factory):
    """4 x 4 images of three classes, gzipped: the upper and the lower half
    of each image are the modalities."""
    import gzip
    folder = tmp_path_factory.mktemp("idx")
    r = random.Random(5)
    labels = [i % 3 for i in range(72)]
    pixels = bytes(min(255, max(0, int(r.gauss(60 + 70 * k * (p // 8) + 20 * (p % 8), 40))))
                   for k in labels for p in range(16))
    with gzip.open(folder / "images-idx3-ubyte.gz", "wb") as f:
        f.write(struct.pack(">IIII", 0x803, len(labels), 4, 4) + pixels)
    with gzip.open(folder / "labels-idx1-ubyte.gz", "wb") as f:
        f.write(struct.pack(">II", 0x801, len(labels)) + bytes(labels))
    return write_run(folder, ["images-idx3-ubyte.gz", "--idx-labels", "labels-idx1-ubyte.gz"],
                     ["-m", "1-8", "-m", "9-16"])


@pytest.mark.parametrize("run_name", ["table_run", "idx_run"])
@pytest.mark.parametrize("rule", RULES)
def test_a_converted_run_predicts_as_zornak_predict(request, run_name, rule):
    run = request.getfixturevalue(run_name)
    model = zornak.load(run, rule=rule)
    # The run's chosen model, its architecture and the conversion's classes.
    assert Path(model.parameters) == run / "output" / "best_parameters.csv"
    assert Path(model.data_dir).resolve() == (run.parent / "data").resolve()
    expected_classes = ["cat", "dog", "eel"] if run_name == "table_run" else [0, 1, 2]
    assert list(model.classes_) == expected_classes
    rows = predicted("-p", "output/best_parameters.csv", "-a", "architecture.txt", "--rule", rule, cwd=run)
    data = run.parent / "data"
    arrays = sample_arrays([data / "test_modality1.txt", data / "test_modality2.txt"], model.widths)
    assert_same_as_printed(model, arrays, rows)
    # One sample alone: as `zornak predict` classifies a set of one.
    one = [a[:1] for a in arrays]
    assert_same_as_printed(model, one, rows[:1])


class StandInFrame:
    """What the module uses of a pandas data frame, where pandas is absent:
    columns by name, each with to_numpy()."""

    __module__ = "pandas.stand_in"

    def __init__(self, path):
        lines = [line.split(",") for line in Path(path).read_text().splitlines()]
        self.columns = lines[0]
        self._values = {name: [row[k] for row in lines[1:]] for k, name in enumerate(self.columns)}

    def __len__(self):
        return len(next(iter(self._values.values())))

    def __getitem__(self, name):
        column = self._values[name]
        return type("Column", (), {"to_numpy": lambda _: np.array(column, dtype=object)})()

    def drop(self, columns):
        frame = StandInFrame.__new__(StandInFrame)
        frame.columns = [c for c in self.columns if c not in columns]
        frame._values = {c: self._values[c] for c in frame.columns}
        return frame


def test_the_run_rule_is_the_default_and_a_data_frame_goes_through_the_conversion(table_run):
    model = zornak.load(table_run)
    assert model.rule == "sampled"
    new = table_run.parent / "new.csv"
    new.write_text("".join((table_run.parent / "table.csv").read_text().splitlines(keepends=True)[:21]))
    rows = predicted("-p", "output/best_parameters.csv", "-a", "architecture.txt", "--data-dir", "../data", "--csv",
                     new, cwd=table_run)
    try:
        import pandas
        frame = pandas.read_csv(new)
    except ImportError:
        frame = StandInFrame(new)
    assert_same_as_printed(model, frame, rows)
    with pytest.raises(zornak.Error, match="the data frame has no column c of modality 2"):
        model.predict(frame.drop(columns=["c"]))


def test_transform_gives_the_layers_of_the_probabilities_pass(reference_run):
    model = zornak.load(reference_run / "parameters_epoch99.csv", architecture=reference_run / "architecture.txt",
                        rule="specified")
    arrays = sample_arrays([reference_run / "test_modality1.txt", reference_run / "test_modality2.txt"],
                           model.widths)
    joint = model.transform(arrays)
    assert joint.shape == (len(arrays[0]), 160) and np.all((joint > 0) & (joint < 1))
    top = model.transform(arrays, layer="top2")
    assert np.allclose(np.linalg.norm(top, axis=1), 1.0)
    # A sample alone gets the bits it gets in a block (the exact products).
    assert np.array_equal(model.transform([a[5:6] for a in arrays], layer="joint1"), joint[5:6])
    # No samples: no rows, of the layer's width.
    assert model.transform([a[:0] for a in arrays], layer="top1").shape == (0, top.shape[1])
    assert model.predict_proba([a[:0] for a in arrays]).shape == (0, 5)
    with pytest.raises(zornak.Error, match=r"layer `joint2`: the layers are joint \(the highest\), joint1..joint1"):
        model.transform(arrays, layer="joint2")


def test_arrays_that_do_not_fit_raise_with_the_message(reference_run):
    model = zornak.load(reference_run / "parameters_epoch99.csv", architecture=reference_run / "architecture.txt")
    arrays = sample_arrays([reference_run / "test_modality1.txt", reference_run / "test_modality2.txt"],
                           model.widths)
    V1, V2 = model.widths
    cases = [
        ([arrays[0], arrays[1][:, :-1]], f"modality 2: {V2 - 1} values per sample, but the architecture has {V2}"),
        ([arrays[0]], "the architecture has 2 modalities, but 1 arrays were given"),
        ([arrays[0], arrays[1][:-1]], f"modality 2: {len(arrays[1]) - 1} samples, but modality 1 has"),
        ([arrays[0][0], arrays[1][0]], "modality 1: an array of 2 dimensions"),
        (arrays[0], "X must be a list of one 2-D array per modality"),
    ]
    nan = arrays[1].copy()
    nan[3, 7] = np.nan
    cases.append(([arrays[0], nan], "modality 2, sample 4, value 8: not a finite number \\(nan\\)"))
    for X, message in cases:
        with pytest.raises(zornak.Error, match=message):
            model.predict_proba(X)
    # Arrays in another order or as lists are converted, not refused.
    expected = model.predict_proba(arrays)
    assert np.array_equal(model.predict_proba([np.asfortranarray(a) for a in arrays]), expected)
    assert np.array_equal(model.predict_proba([a.tolist() for a in arrays]), expected)


def test_load_raises_with_the_message(reference_run, tmp_path):
    with pytest.raises(zornak.Error, match=r"conversion.txt is missing: the data folder is not one that `zornak "
                                           r"convert` wrote"):
        zornak.load(reference_run / "parameters_epoch99.csv", architecture=reference_run / "architecture.txt",
                    data_dir=tmp_path)
    with pytest.raises(zornak.Error, match="a data frame needs the conversion record"):
        model = zornak.load(reference_run / "parameters_epoch99.csv", architecture=reference_run / "architecture.txt")
        model._frame_arrays(None)
    with pytest.raises(zornak.Error, match="a parameter file needs its architecture file"):
        zornak.load(reference_run / "parameters_epoch99.csv")
    with pytest.raises(zornak.Error, match="does not fit the architecture .* with 4 classes"):
        zornak.load(reference_run / "parameters_epoch99.csv", architecture=reference_run / "architecture.txt",
                    classes=4)
    with pytest.raises(zornak.Error, match="is a directory without run_configuration.txt"):
        zornak.load(tmp_path)
    with pytest.raises(zornak.Error, match="training rule `exact`"):
        zornak.load(reference_run / "parameters_epoch99.csv", architecture=reference_run / "architecture.txt",
                    rule="exact")
