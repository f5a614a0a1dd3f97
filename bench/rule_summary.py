#!/usr/bin/env python3
"""The table of bench/rule_table.sh: one row per run, then the reference
classifiers of each set, then every run's accuracy curve.

Usage: rule_summary.py MANIFEST

MANIFEST has tab-separated lines, in the order the table shows them:
  run <set> <rule> <seed> <run directory>
  reference <set> <file of reference_classifiers.py's output>
A run directory holds log.txt (time-stamped by bench/pipeline_runs.sh),
run_time.txt and output/ with accuracy.ods, validation.ods and best_epoch.txt.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accuracy_summary import read_report  # noqa: E402  epoch -> (test energy %, test probability %)

LAST_EPOCH = 100
BATCH_LINE = re.compile(r"^(\d+\.\d+) in epoch (\d+), batch number (\d+)\b")
PRETRAINING_LINE = re.compile(r"^(\d+\.\d+) \./greedy_layerwise_pretraining\.out ")
LEARNING_LINE = re.compile(r"^(\d+\.\d+) \./learning_zornak\.out ")

NOTE = """\
Test accuracy in percent, by maximum probability / by minimum energy. The best validation model is
best_parameters.csv; its test accuracy is the accuracy.ods line of its epoch (best_epoch.txt), which
classified the same parameters; the validation accuracy (by probability) is validation.ods's line of
that epoch. The runs train on the training set less its validation share; the reference classifiers
(scikit-learn, default settings but those named) are fitted on the whole training set and scored on the
same test set, every row rescaled to [0, 1] by its own minimum and maximum as the learning program does.
Training s/epoch: the log's time stamps, from an epoch's first batch line to its last, scaled by
batches / (batches - 1), mean over epochs (a log without batch lines: accuracy.ods's TrainingTime / 100,
evaluation included). Evaluation s/epoch: the rest of the time from an epoch's first batch line to the
next epoch's (checkpoint, classification of every set, report). Run s/epoch: the wall time of the whole
master run (batches, pretraining, training, checkpoints, evaluation) / 100."""


def read_key_values(path):
    values = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 2:
                    values[fields[0]] = fields[1]
    return values


def read_validation(path):
    """epoch -> validation accuracy by probability, in percent."""
    epochs = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.startswith("Epoch:"):
                    fields = line.rstrip("\n").split("\t")
                    epochs[int(fields[0].split(":")[1])] = float(fields[1])
    return epochs


def log_times(path):
    """Seconds of pretraining, and mean seconds per epoch of training and of
    what follows it (checkpoint and evaluation), from the time stamps of the
    log; None where the log does not tell. An epoch's training is timed from
    its first batch line to its last, scaled by batches / (batches - 1) for
    the last batch, which no line closes; what follows it is the rest of the
    time to the next epoch's first batch line."""
    pretraining_start = learning_start = None
    epochs = {}  # epoch -> [first time, last time, batches seen]
    if not os.path.exists(path):
        return None, None, None
    with open(path, errors="replace") as f:
        for line in f:
            match = BATCH_LINE.match(line)
            if match:
                time, epoch, batch = float(match[1]), int(match[2]), int(match[3])
                span = epochs.setdefault(epoch, [time, time, 0])
                span[1], span[2] = time, max(span[2], batch)
            elif (match := PRETRAINING_LINE.match(line)) and pretraining_start is None:
                pretraining_start = float(match[1])
            elif (match := LEARNING_LINE.match(line)) and learning_start is None:
                learning_start = float(match[1])
    pretraining = None
    if pretraining_start is not None and learning_start is not None:
        pretraining = learning_start - pretraining_start
    training, rest = {}, []
    for epoch, (first, last, batches) in epochs.items():
        if batches > 1:
            training[epoch] = (last - first) * batches / (batches - 1)
            if epoch + 1 in epochs:
                rest.append(epochs[epoch + 1][0] - first - training[epoch])
    mean = lambda values: sum(values) / len(values) if values else None  # noqa: E731
    return pretraining, mean(list(training.values())), mean(rest)


def pair(epochs, epoch):
    """'probability / energy' test accuracy of an epoch."""
    if epoch not in epochs:
        return "—"
    energy, probability = epochs[epoch]
    return f"{probability:.2f} / {energy:.2f}"


def seconds(value):
    return "—" if value is None else f"{value:.2f}" if value < 10 else f"{value:.1f}" if value < 100 else f"{value:.0f}"


def run_row(set_name, rule, seed, directory):
    output = os.path.join(directory, "output")
    report = os.path.join(output, "accuracy.ods")
    epochs = read_report(report) if os.path.exists(report) else {}
    run_time = read_key_values(os.path.join(directory, "run_time.txt"))
    status = int(run_time.get("status", "1"))
    check = os.path.join(directory, "check.log")
    if os.path.exists(check) and "is ignored" in open(check).read():
        rule += " (keys ignored: see check.log)"
    head = f"| {set_name} | {rule} | {seed} "
    if not epochs:
        what = f"failed (status {status})" if "status" in run_time else "stopped before epoch 0"
        return head + f"| {what}: see {directory}/log.txt | | | | | | | |"
    validation = read_validation(os.path.join(output, "validation.ods"))
    best = read_key_values(os.path.join(output, "best_epoch.txt")).get("best_epoch")
    if best is not None:
        # best_parameters.csv holds the parameters of that epoch, which the
        # learning program classified for that epoch's line of accuracy.ods:
        # that line is the test accuracy of best_parameters.csv.
        best = int(best)
        shown = f"{validation[best]:.2f}" if best in validation else "?"
        best_cells = f"| {best} (validation {shown}) | {pair(epochs, best)} "
    elif validation:
        best_cells = "| no best_epoch.txt | — "
    else:
        best_cells = "| no validation.ods | — "
    pretraining, training, evaluation = log_times(os.path.join(directory, "log.txt"))
    whole = float(run_time["seconds"]) / LAST_EPOCH if "seconds" in run_time else None
    training_shown = seconds(training)
    if training is None and evaluation is None:
        total = read_key_values(report).get("TrainingTime:")
        if total is not None:  # training and evaluation together
            training_shown = seconds(float(total) / 1000 / LAST_EPOCH) + " (with evaluation)"
    last = pair(epochs, LAST_EPOCH)
    if LAST_EPOCH not in epochs and status == 0 and "status" in run_time:
        last = f"{pair(epochs, max(epochs))} (epoch {max(epochs)}, the last)"
    elif "status" not in run_time:
        last += f" (stopped after epoch {max(epochs)})"
    elif status != 0:
        last += f" (failed, status {status}, after epoch {max(epochs)})"
    return (head + f"| {pair(epochs, 0)} " + best_cells + f"| {last} | {training_shown} | {seconds(evaluation)} | {seconds(whole)} "
            f"| {seconds(pretraining)} |")


def reference_rows(set_name, path):
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return [f"| {set_name} | reference classifiers: none (no Python with scikit-learn, or they failed: see the messages) | | | | | | | | | |"]
    rows = []
    with open(path) as f:
        for line in f:
            name, accuracy, fit = line.rstrip("\n").split("\t")
            rows.append(f"| {set_name} | {name} (fit and score {fit} s) | | | | | {accuracy} | | | | |")
    return rows


def curve(set_name, rule, seed, directory):
    report = os.path.join(directory, "output", "accuracy.ods")
    epochs = read_report(report) if os.path.exists(report) else {}
    points = " ".join(f"{epochs[e][1]:.1f}" if e in epochs else "—" for e in range(0, LAST_EPOCH + 1, 10))
    return f"- {set_name}, {rule}, seed {seed}: {points}"


def run_means(entries):
    """Mean test accuracy by probability over the seeds of every set and rule:
    epoch 0, the validation-chosen epoch and the last epoch run."""
    groups = {}
    for entry in entries:
        if entry[0] != "run":
            continue
        set_name, rule, _, directory = entry[1:]
        output = os.path.join(directory, "output")
        report = os.path.join(output, "accuracy.ods")
        epochs = read_report(report) if os.path.exists(report) else {}
        best = read_key_values(os.path.join(output, "best_epoch.txt")).get("best_epoch")
        if not epochs or best is None or int(best) not in epochs:
            continue
        row = groups.setdefault((set_name, rule), [[], [], [], []])
        row[0].append(epochs[0][1])
        row[1].append(epochs[int(best)][1])
        row[2].append(epochs[max(epochs)][1])
        row[3].append(max(epochs))
    lines = ["| set | rule | runs | epoch 0 | validation-chosen | last | last epoch |", "|---|---|---|---|---|---|---|"]
    for (set_name, rule), (start, chosen, last, ends) in groups.items():
        mean = lambda values: f"{sum(values) / len(values):.2f}"
        lines.append(f"| {set_name} | {rule} | {len(start)} | {mean(start)} | {mean(chosen)} | {mean(last)} "
                     f"| {', '.join(str(e) for e in ends)} |")
    return lines


def main():
    with open(sys.argv[1]) as f:
        entries = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    print("| set | rule | seed | epoch 0 | best validation epoch | best validation model | epoch 100 "
          "| training s/epoch | evaluation s/epoch | run s/epoch | pretraining s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for entry in entries:
        if entry[0] == "run":
            print(run_row(*entry[1:]))
        else:
            for row in reference_rows(*entry[1:]):
                print(row)
    print()
    print("Means over the seeds (test accuracy by probability, %):")
    print()
    for line in run_means(entries):
        print(line)
    print()
    print(NOTE)
    print()
    print("Test accuracy by probability at epochs 0, 10, ..., 100:")
    print()
    for entry in entries:
        if entry[0] == "run":
            print(curve(*entry[1:]))


if __name__ == "__main__":
    main()
