// The validation report ("validation.ods"): a line per validated epoch, its
// reader and writer, and the choice of the best epoch from its records; and
// the criterion that "best_epoch.txt" names.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The report's line of a record with both cross-entropies.
[[nodiscard]] std::string format_validation_line(const validation_record& record);

// How a user reads the criterion and its value at a record: "validation
// cross-entropy 0.123456" or "validation accuracy".
[[nodiscard]] std::string criterion_text(validation_criterion criterion, const validation_record& record);

// The criterion "best_epoch.txt" names; accuracy when it names none (a file
// written before the criterion was recorded) or is missing.
[[nodiscard]] validation_criterion read_best_criterion(const std::string& best_epoch_path);

// The text of "best_epoch.txt": "best_epoch\t<e>\ncriterion\t<name>\n".
[[nodiscard]] std::string format_best_epoch_file(int epoch, validation_criterion criterion);

}  // namespace zornak
