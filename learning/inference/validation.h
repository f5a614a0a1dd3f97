// Validation: training samples held out of the batches, classified after
// every evaluation, with a report of their own ("validation.ods") and the
// parameters of the best epoch kept as "best_parameters.csv" (the parameter
// file of that epoch) with "best_epoch.txt" naming the epoch.
#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "learning/model/layout.h"
#include "learning/model/library_products.h"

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
  sample_set samples;
  int best_epoch = -1;        // -1: no epoch validated yet
  double best_accuracy = -1;  // percent right by maximum probability at best_epoch
};

// One line of the report: "Epoch:%d\t" then the accuracy in percent, the
// samples right and the samples, by maximum probability and then by minimum
// energy.
struct validation_record {
  int epoch = 0;
  int correct_by_probability = 0;
  int correct_by_energy = 0;
  int samples = 0;
  double accuracy_by_probability() const { return correct_by_probability * 100.0 / samples; }
  double accuracy_by_energy() const { return correct_by_energy * 100.0 / samples; }
};

// The leading whole records of a report; a missing file has none.
[[nodiscard]] std::vector<validation_record> read_validation_report(const std::string& path);

// The first record with the highest accuracy by maximum probability; empty
// when there is none.
[[nodiscard]] std::optional<validation_record> best_validation_record(std::span<const validation_record> records);

// Sets the best epoch from the records of the report: the first with the
// highest accuracy by maximum probability.
void recover_best_epoch(validation_set& validation);

// Classifies the samples with params, appends the line of `epoch` to the
// report (message 57 on failure) and, when the accuracy by maximum
// probability is higher than at every earlier epoch, keeps the parameters
// as the best (write_best_files with the parameter file of `epoch`).
void validate_and_keep_best(validation_set& validation, const architecture& arch, int classes,
                            const parameter_set& params, std::span<const double> epoch_mean_energy, int epoch,
                            std::ostream& info);

// Writes the parameter file text as "best_parameters.csv" and then
// "best_epoch.txt" for validation.best_epoch, each safely (message 12 or 57
// on failure), so that the epoch file never names parameters not yet there.
void write_best_files(const validation_set& validation, std::string_view parameters_text);

}  // namespace zornak
