#!/usr/bin/env python3
"""bench/rule_summary.py on small run folders made here: the accuracies it
takes from accuracy.ods, validation.ods and best_epoch.txt, the times it takes
from the time-stamped log, a failed run and the reference rows."""
import os
import subprocess
import sys
import tempfile
import unittest

SUMMARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "rule_summary.py")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def report_line(epoch, energy_test, probability_test, training=True):
    # Training by energy, test by energy, training by probability, test by probability;
    # "-" for the training fields of an epoch that did not classify the training set (-E).
    by_energy, by_probability = ("90.000000\t90\t100", "91.000000\t91\t100") if training else ("-\t-\t-",) * 2
    return (f"Epoch:{epoch}\t{by_energy}\t{energy_test:.6f}\t{round(energy_test / 2)}\t50\t"
            f"{by_probability}\t{probability_test:.6f}\t{round(probability_test / 2)}\t50\n")


def cells(row):
    return [cell.strip() for cell in row.strip().strip("|").split("|")]


class RuleSummary(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.root = self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def finished_run(self, name, best=None, last_epoch=100, train_every=1):
        run = os.path.join(self.root, name)
        # Epoch e: test accuracy 50 + e / 2 by probability, 40 + e / 4 by energy.
        write(os.path.join(run, "output", "accuracy.ods"),
              "".join(report_line(e, 40 + e / 4, 50 + e / 2, e % train_every == 0 or e == 100)
                      for e in range(last_epoch + 1)) +
              "\nTrainingTime:\t123400\n")
        if best is not None:
            write(os.path.join(run, "output", "validation.ods"),
                  "".join(f"Epoch:{e}\t{60 + e % 7:.6f}\t{60 + e % 7}\t100\t55.000000\t55\t100\n" for e in range(101)))
            write(os.path.join(run, "output", "best_epoch.txt"), f"best_epoch\t{best}\n")
        # Pretraining from 100 to 130 s; epochs of 4 batches, one second apart,
        # and 5 s of evaluation before the next epoch.
        log = ["100.000 ./greedy_layerwise_pretraining.out -k 5\n", "130.000 ./learning_zornak.out -k 5\n"]
        start = 131.0
        for epoch in range(1, 4):
            log += [f"{start + b:.3f} in epoch {epoch}, batch number {b + 1}.....\n" for b in range(4)]
            start += 9
        write(os.path.join(run, "log.txt"), "".join(log))
        write(os.path.join(run, "run_time.txt"), "seconds 500.000\nstatus 0\n")
        return run

    def summarize(self, entries):
        manifest = os.path.join(self.root, "manifest.tsv")
        write(manifest, "".join("\t".join(entry) + "\n" for entry in entries))
        output = subprocess.run([sys.executable, SUMMARY, manifest], check=True, capture_output=True, text=True).stdout
        table = output.split("\n\n")[0]  # the runs' table; the means over the seeds follow it
        return [line for line in table.splitlines() if line.startswith("| ")][1:], output

    def test_best_validation_epoch_and_times(self):
        run = self.finished_run("with-validation", best=37)
        rows, output = self.summarize([("run", "digits", "sampled", "2", run)])
        row = cells(rows[0])
        self.assertEqual(row[:4], ["digits", "sampled", "2", "50.00 / 40.00"])
        self.assertEqual(row[4], "37 (validation 62.00)")  # 60 + 37 % 7
        self.assertEqual(row[5], "68.50 / 49.25")  # the test accuracy of epoch 37
        self.assertEqual(row[6], "100.00 / 65.00")
        # Training: 3 s from the first to the last batch line, times 4 / 3;
        # then 9 - 4 s to the next epoch; the whole run 500 s / 100 epochs.
        self.assertEqual(row[7:], ["4.00", "5.00", "5.00", "30.0"])
        self.assertIn("- digits, sampled, seed 2: 50.0 55.0 60.0 65.0 70.0 75.0 80.0 85.0 90.0 95.0 100.0", output)
        # The means over the seeds: epoch 0, the validation-chosen epoch and the last.
        self.assertIn("| digits | sampled | 1 | 50.00 | 68.50 | 100.00 | 100 |", output)

    def test_run_without_validation_failed_run_and_references(self):
        plain = self.finished_run("plain")
        failed = os.path.join(self.root, "failed")
        write(os.path.join(failed, "run_time.txt"), "seconds 3.000\nstatus 1\n")
        write(os.path.join(failed, "check.log"), "run_configuration.txt:23:1: warning: text after `pretrain_epoch` is ignored\n")
        reference = os.path.join(self.root, "reference.tsv")
        write(reference, "logistic regression\t84.10\t12.5\nRBF SVM\t85.00\t40.0\n")
        rows, _ = self.summarize([("run", "fashion", "specified", "1", plain),
                                  ("run", "fashion", "sampled", "1", failed),
                                  ("reference", "fashion", reference),
                                  ("reference", "digits", os.path.join(self.root, "missing.tsv"))])
        self.assertEqual(len({len(cells(row)) for row in rows}), 1)  # every row has every column
        self.assertEqual(cells(rows[0])[4:6], ["no validation.ods", "—"])
        self.assertEqual(cells(rows[1])[1], "sampled (keys ignored: see check.log)")
        self.assertTrue(cells(rows[1])[3].startswith("failed (status 1)"))
        self.assertEqual(cells(rows[2])[1:7], ["logistic regression (fit and score 12.5 s)", "", "", "", "", "84.10"])
        self.assertEqual(cells(rows[3])[6], "85.00")
        self.assertIn("none", cells(rows[4])[1])

    def test_epochs_without_the_training_set_are_read_as_the_others(self):
        # With -E 7 the training fields of most lines are "-": the table reads the test fields only.
        run = self.finished_run("every-seventh", best=37, train_every=7)
        rows, output = self.summarize([("run", "digits", "sampled", "2", run)])
        row = cells(rows[0])
        self.assertEqual(row[3:7], ["50.00 / 40.00", "37 (validation 62.00)", "68.50 / 49.25", "100.00 / 65.00"])
        self.assertIn("- digits, sampled, seed 2: 50.0 55.0 60.0 65.0 70.0 75.0 80.0 85.0 90.0 95.0 100.0", output)
        # The means over the seeds: epoch 0, the validation-chosen epoch and the last.
        self.assertIn("| digits | sampled | 1 | 50.00 | 68.50 | 100.00 | 100 |", output)

    def test_run_that_ends_early_with_a_log_of_no_batch_lines(self):
        run = self.finished_run("early", last_epoch=57)
        write(os.path.join(run, "log.txt"), "100.000 ./learning_zornak.out -k 5\n")
        rows, _ = self.summarize([("run", "digits", "sampled", "1", run)])
        row = cells(rows[0])
        self.assertEqual(row[6], "78.50 / 54.25 (epoch 57, the last)")
        self.assertEqual(row[7:9], ["1.23 (with evaluation)", "—"])  # 123.4 s / 100 epochs


if __name__ == "__main__":
    unittest.main()
