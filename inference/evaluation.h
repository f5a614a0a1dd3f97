// The evaluation after an epoch: both data sets classified, their prediction
// files appended, and a line of the accuracy report.
#pragma once

#include <iosfwd>
#include <string>

#include "core/layout.h"
#include "formats/accuracy_report.h"
#include "formats/parameter_file.h"
#include "inference/prediction.h"

namespace zornak {

// What the log last said about a failed classification of the test set by
// each rule: a warning comes when one begins or changes, a line when it ends.
struct classification_watch {
  std::string by_probability, by_energy;  // the trouble's kind and class; empty: none
};

struct evaluation_settings {
  std::string report_path;  // "<out>/accuracy.ods"
  prediction_paths train_paths;
  prediction_paths test_paths;
  int threads = 1;
  product_kernels products = product_kernels::exact;  // the training rule's
  int train_every = 1;        // -E: the training set is classified at epoch 0, every multiple of it and the last epoch
  int last_epoch = MAXEPOCH;  // the run's end epoch
  classification_watch* watch = nullptr;  // when set: a failed classification of the test set is logged
  // When set (keep_epoch_files chosen_and_last): every evaluation's blocks go
  // to files of their own in this directory, "predicted_..._epoch<e>", instead
  // of the appended files.
  std::string epoch_files_directory = {};
};

// The settings for the output directory: its report and its eight
// "predicted_{train,test}_{prob,energy}_{values.csv,labels.txt}" files.
[[nodiscard]] evaluation_settings evaluation_in(const std::string& output_path, int threads,
                                                product_kernels products = product_kernels::exact);

// Whether the evaluation of `epoch` classifies the training set.
[[nodiscard]] bool classifies_training(const evaluation_settings& settings, int epoch);

// With per-epoch prediction files: removes those of every epoch but `epoch`
// (the last evaluated) and `chosen` (the best validation epoch; -1: none).
void keep_chosen_and_last_predictions(const evaluation_settings& settings, int chosen, int epoch);

// Classifies the training set (when classifies_training says so) and then the
// test set, appending their prediction files, and appends the accuracy line of
// `epoch` (its training fields "-" when the training set was not classified).
// With a watch, a classification of the test set that puts (nearly) every
// sample in one class or is right no more often than always answering its
// largest class gets a warning on info where that begins or changes.
void evaluate_and_report(const evaluation_settings& settings, const architecture& arch, int classes,
                         const sample_set& training, const sample_set& test, const parameter_set& params, int epoch,
                         std::ostream& info);

}  // namespace zornak
