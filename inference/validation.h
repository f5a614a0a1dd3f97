// Validation: training samples held out of the batches, classified after
// every evaluation, with a report of their own ("validation.ods") and the
// parameters of the best epoch kept as "best_parameters.csv" (the parameter
// file of that epoch) with "best_epoch.txt" naming the epoch and the
// criterion that chose it. The best epoch has the lowest cross-entropy of the
// classification by probability, or (chosen with -C accuracy) the highest
// accuracy by probability; ties keep the earlier epoch.
#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout.h"
#include "formats/validation_report.h"
#include "model/library_products.h"

namespace zornak {

// The held-out samples, where their files go and the best epoch so far.
struct validation_set {
  // Copies the samples with these 0-based indices (and their labels) out of
  // the training set.
  validation_set(const std::string& output_path, int threads, const architecture& arch, const sample_set& training,
                 std::span<const int> indices);

  std::string report_path;           // "<out>/validation.ods"
  std::string best_parameters_path;  // "<out>/best_parameters.csv"
  std::string best_epoch_path;       // "<out>/best_epoch.txt"
  int threads = 1;
  product_kernels products = product_kernels::exact;  // the training rule's
  validation_criterion criterion = validation_criterion::cross_entropy;
  sample_set samples;
  int best_epoch = -1;                    // -1: no epoch validated yet
  std::optional<validation_record> best;  // the record of best_epoch
};

// Sets the best epoch from the records of the report.
void recover_best_epoch(validation_set& validation);

// Classifies the samples with params, appends the line of `epoch` to the
// report (message 57 on failure) and, when the epoch is better than every
// earlier one, keeps the parameters as the best (write_best_files with the
// parameter file of `epoch`).
void validate_and_keep_best(validation_set& validation, const architecture& arch, int classes,
                            const parameter_set& params, std::span<const double> epoch_mean_energy, int epoch,
                            std::ostream& info);

// Whether training stops early after `epoch`: `patience` validated epochs
// after the best one have not improved on it. A patience of 0 never stops.
[[nodiscard]] bool patience_ran_out(const validation_set& validation, int epoch, int patience);

// Writes the parameter file text as "best_parameters.csv" and then
// "best_epoch.txt" ("best_epoch\t<e>\ncriterion\t<name>\n") for
// validation.best_epoch, each safely (message 12 or 57
// on failure), so that the epoch file never names parameters not yet there.
void write_best_files(const validation_set& validation, std::string_view parameters_text);

}  // namespace zornak
