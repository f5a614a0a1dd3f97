#!/usr/bin/env python3
"""Ranks variants of bench/rule_table.sh (its runs under --label NAME) set by
set by the validation share's cross-entropy: the test set is only reported.

Usage: rank_variants.py NAME=MANIFEST...

Each MANIFEST is a manifest.tsv that bench/rule_table.sh wrote (its runs of
one variant); NAME is how the table calls the variant. Per set, one row per
variant, the lowest mean validation cross-entropy first: the mean over its
runs of the cross-entropy by probability at the chosen epoch (best_epoch.txt;
validation.ods's value as printed), the same by energy, and the test accuracy
(%) by probability and by energy at epoch 0, the chosen epoch and the last
epoch run; then how many runs keep the energy rule at or above its epoch 0,
at the chosen and at the last epoch.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accuracy_summary import read_report  # noqa: E402  epoch -> (test energy %, test probability %)


def read_validation(path):
    """epoch -> (cross-entropy by probability, cross-entropy by energy)."""
    epochs = {}
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if line.startswith("Epoch:") and len(fields) >= 9:
                epochs[int(fields[0].split(":")[1])] = (float(fields[7]), float(fields[8]))
    return epochs


def best_epoch(path):
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2 and fields[0] == "best_epoch":
                return int(fields[1])
    return None


def run_figures(directory):
    """The figures of one finished run, or None."""
    output = os.path.join(directory, "output")
    try:
        report = read_report(os.path.join(output, "accuracy.ods"))
        validation = read_validation(os.path.join(output, "validation.ods"))
        chosen = best_epoch(os.path.join(output, "best_epoch.txt"))
    except OSError:
        return None
    if chosen is None or chosen not in report or chosen not in validation or 0 not in report:
        return None
    last = max(report)
    energy = lambda epoch: report[epoch][0]
    probability = lambda epoch: report[epoch][1]
    return {
        "ce_probability": validation[chosen][0],
        "ce_energy": validation[chosen][1],
        "probability": (probability(0), probability(chosen), probability(last)),
        "energy": (energy(0), energy(chosen), energy(last)),
        "chosen": chosen,
        "holds": (energy(chosen) >= energy(0), energy(last) >= energy(0)),
    }


def main():
    variants = []
    for argument in sys.argv[1:]:
        name, _, manifest = argument.partition("=")
        if not manifest:
            sys.exit(__doc__)
        variants.append((name, manifest))
    if not variants:
        sys.exit(__doc__)
    sets = {}  # set -> variant -> [figures of each run]
    for name, manifest in variants:
        with open(manifest) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if fields[0] != "run":
                    continue
                figures = run_figures(fields[4])
                if figures is not None:
                    sets.setdefault(fields[1], {}).setdefault(name, []).append(figures)
    mean = lambda values: sum(values) / len(values)
    for set_name, by_variant in sets.items():
        print(f"{set_name}:")
        print()
        print("| variant | runs | validation cross-entropy, probability / energy | chosen epochs "
              "| test by probability: epoch 0 / chosen / last | by energy: epoch 0 / chosen / last "
              "| energy at or above epoch 0: chosen, last |")
        print("|---|---|---|---|---|---|---|")
        ranked = sorted(by_variant.items(), key=lambda item: mean([r["ce_probability"] for r in item[1]]))
        for name, runs in ranked:
            triple = lambda key: " / ".join(f"{mean([r[key][k] for r in runs]):.2f}" for k in range(3))
            held = [sum(r["holds"][k] for r in runs) for k in range(2)]
            print(f"| {name} | {len(runs)} | {mean([r['ce_probability'] for r in runs]):.4f} / "
                  f"{mean([r['ce_energy'] for r in runs]):.4f} | {', '.join(str(r['chosen']) for r in runs)} "
                  f"| {triple('probability')} | {triple('energy')} | {held[0]} of {len(runs)}, {held[1]} of {len(runs)} |")
        print()


if __name__ == "__main__":
    main()
