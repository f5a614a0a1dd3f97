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
};

// The settings for the output directory: its report and its eight
// "predicted_{train,test}_{prob,energy}_{values.csv,labels.txt}" files.
[[nodiscard]] evaluation_settings evaluation_in(const std::string& output_path, int threads,
                                                product_kernels products = product_kernels::exact);

// Classifies the training set and then the test set (appending their
// prediction files) and appends the accuracy line of `epoch`.
void evaluate_and_report(const evaluation_settings& settings, const architecture& arch, int classes,
                         const sample_set& training, const sample_set& test, const parameter_set& params, int epoch,
                         std::ostream& info);

}  // namespace zornak
