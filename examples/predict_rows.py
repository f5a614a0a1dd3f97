#!/usr/bin/env python3
"""Predicting rows that another program holds, through `zornak predict`.

A trained model is used from Python with the standard library alone: the rows
go to `zornak predict --csv -` as CSV on standard input, in the columns of the
data the model was trained on (the label column may be left out), and the
predictions come back as CSV on standard output (`-o -`). zornak converts the
rows exactly as `zornak convert` converted the training data, by the record
it wrote beside its files (DATA_DIR/conversion.txt): the same columns,
modalities, scaling and class names.

    python3 predict_rows.py --parameters run/output/best_parameters.csv \\
        --architecture run/architecture.txt --data-dir data --rows new.csv

Here the rows come from a CSV file (--rows, with a header when the training
data had one), read into a list of dictionaries keyed by the recorded column
names, as another program would hold them; `predict` takes any such list. A row
without a modality's columns (or with all of them empty) is predicted with that
modality absent: the model infers it. zornak must be on the PATH (or give
--zornak).
"""

import argparse
import csv
import io
import subprocess
import sys


def recorded_columns(data_dir):
    """The input columns of the conversion, in order (their names, or column1,
    column2, ... for data without a header), the label column (None without
    one) and whether the data had a header, as DATA_DIR/conversion.txt
    records them."""
    names, label, header = [], None, True
    with open(f"{data_dir}/conversion.txt", newline="") as record:
        for line in record:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "column":
                names.append(fields[2])
            elif fields[0] == "label" and fields[1] != "none":
                label = names[int(fields[1]) - 1]
            elif fields[0] == "header":
                header = fields[1] == "yes"
    return names, label, header


def predict(rows, parameters, architecture, data_dir, zornak="zornak"):
    """Classifies rows (dictionaries keyed by the columns of the training
    data; the label column may be missing, and so may all the columns of a
    modality, which is then absent from the row) and returns one dictionary per row:
    the id (or row number), the class predicted (`predicted`: by the rule the
    run's validation share prefers for the parameter file), the classes by
    probability and by energy, with their names, and the probabilities and
    energies of every class."""
    names, label, header = recorded_columns(data_dir)
    columns = [n for n in names if n != label or all(label in row for row in rows)]
    table = io.StringIO()
    writer = csv.writer(table, lineterminator="\n")
    if header:  # the rows of data converted without a header have none either
        writer.writerow(columns)
    for row in rows:
        # A column the row lacks goes as an empty field: a modality whose
        # fields are all empty is absent from the row.
        writer.writerow([row.get(c, "") for c in columns])
    done = subprocess.run(
        [zornak, "predict", "--parameters", parameters, "--architecture", architecture,
         "--data-dir", data_dir, "--csv", "-", "-o", "-"],
        input=table.getvalue(), capture_output=True, text=True)
    if done.returncode != 0:
        # zornak names the row and the column it could not convert.
        raise RuntimeError(done.stderr.strip().splitlines()[-1])
    return list(csv.DictReader(io.StringIO(done.stdout)))


def main():
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("--parameters", required=True, help="best_parameters.csv or final_parameters.csv")
    arguments.add_argument("--architecture", required=True, help="the run's architecture file")
    arguments.add_argument("--data-dir", required=True, help="the folder zornak convert wrote")
    arguments.add_argument("--rows", required=True, help="a CSV file of rows with a header")
    arguments.add_argument("--zornak", default="zornak", help="the zornak program")
    options = arguments.parse_args()
    names, label, header = recorded_columns(options.data_dir)
    with open(options.rows, newline="") as source:
        if header:
            rows = list(csv.DictReader(source))
        else:
            # Rows without a header: the recorded columns in order, the label column maybe left out.
            rows = []
            for fields in csv.reader(source):
                keys = names if len(fields) == len(names) else [n for n in names if n != label]
                rows.append(dict(zip(keys, fields)))
    try:
        predictions = predict(rows, options.parameters, options.architecture, options.data_dir, options.zornak)
    except RuntimeError as error:
        sys.exit(f"predict_rows: {error}")
    origin = next(iter(predictions[0])) if predictions else "row"
    for p in predictions:
        # Without class names (a conversion of numeric labels names them too).
        predicted = p.get("predicted_name", p["predicted"])
        by_probability = p.get("predicted_name_by_probability", p["predicted_by_probability"])
        by_energy = p.get("predicted_name_by_energy", p["predicted_by_energy"])
        probability = p["probability_" + p["predicted_by_probability"]]
        print(f"{origin} {p[origin]}: {predicted} ({by_probability} by probability ({probability}), "
              f"{by_energy} by energy)")


if __name__ == "__main__":
    main()
