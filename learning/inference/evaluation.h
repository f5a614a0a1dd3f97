// The evaluation after an epoch: both data sets classified, their prediction
// files appended, and a line of the accuracy report.
#pragma once

#include <iosfwd>
#include <string>

#include "learning/inference/prediction.h"
#include "learning/model/layout.h"
#include "run_files/accuracy_report.h"

namespace zornak {

struct evaluation_settings {
  std::string report_path;  // "<out>/accuracy.ods"
  prediction_paths train_paths;
  prediction_paths test_paths;
  int threads = 1;
  product_kernels products = product_kernels::exact;  // the training rule's
  int train_every = 1;  // -E: the training set is classified at epoch 0, every multiple of it and the last epoch
};

// The settings for the output directory: its report and its eight
// "predicted_{train,test}_{prob,energy}_{values.csv,labels.txt}" files.
[[nodiscard]] evaluation_settings evaluation_in(const std::string& output_path, int threads,
                                                product_kernels products = product_kernels::exact);

// Whether the evaluation of `epoch` classifies the training set.
[[nodiscard]] bool classifies_training(const evaluation_settings& settings, int epoch);

// Classifies the training set (when classifies_training says so) and then the
// test set, appending their prediction files, and appends the accuracy line of
// `epoch` (its training fields "-" when the training set was not classified).
void evaluate_and_report(const evaluation_settings& settings, const architecture& arch, int classes,
                         const sample_set& training, const sample_set& test, const parameter_set& params, int epoch,
                         std::ostream& info);

}  // namespace zornak
