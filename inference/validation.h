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
#include "model/library_products.h"

namespace zornak {

// How the best epoch is chosen.
enum class validation_criterion {
  cross_entropy,  // the lowest mean of -log p(true class) by probability
  accuracy,       // the highest accuracy by probability
};

// "cross_entropy" or "accuracy", as -C, the key and "best_epoch.txt" spell it.
[[nodiscard]] const char* criterion_name(validation_criterion criterion);
// The criterion of that name; empty for any other text.
[[nodiscard]] std::optional<validation_criterion> criterion_named(std::string_view name);

// One line of the report: "Epoch:%d\t" then the accuracy in percent, the
// samples right and the samples, by maximum probability and then by minimum
// energy, then the cross-entropy by probability and by energy (the softmax
// of the negative free energies). A report written before the cross-entropy
// was recorded has lines without the last two fields.
struct validation_record {
  int epoch = 0;
  int correct_by_probability = 0;
  int correct_by_energy = 0;
  int samples = 0;
  std::optional<double> cross_entropy;            // by probability
  std::optional<double> cross_entropy_by_energy;  // by energy
  double accuracy_by_probability() const { return correct_by_probability * 100.0 / samples; }
  double accuracy_by_energy() const { return correct_by_energy * 100.0 / samples; }
};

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

// The leading whole records of a report; a missing file has none.
[[nodiscard]] std::vector<validation_record> read_validation_report(const std::string& path);
// The leading whole records of a report's text.
[[nodiscard]] std::vector<validation_record> parse_validation_records(std::string_view content);

// Whether `candidate` is a better epoch than `best` by the criterion (a tie
// is not). By cross-entropy, a record without one is never better than a
// record with one.
[[nodiscard]] bool better_validation(const validation_record& candidate, const validation_record& best,
                                     validation_criterion criterion);

// The first of the best records by the criterion; empty when there is none.
[[nodiscard]] std::optional<validation_record> best_validation_record(std::span<const validation_record> records,
                                                                      validation_criterion criterion);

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

// How a user reads the criterion and its value at a record: "validation
// cross-entropy 0.123456" or "validation accuracy".
[[nodiscard]] std::string criterion_text(validation_criterion criterion, const validation_record& record);

// The criterion "best_epoch.txt" names; accuracy when it names none (a file
// written before the criterion was recorded) or is missing.
[[nodiscard]] validation_criterion read_best_criterion(const std::string& best_epoch_path);

// Writes the parameter file text as "best_parameters.csv" and then
// "best_epoch.txt" ("best_epoch\t<e>\ncriterion\t<name>\n") for
// validation.best_epoch, each safely (message 12 or 57
// on failure), so that the epoch file never names parameters not yet there.
void write_best_files(const validation_set& validation, std::string_view parameters_text);

}  // namespace zornak
