// The accuracy report "accuracy.ods" of an output directory: after every
// evaluation a line "Epoch:%d" and twelve tab-separated fields, and at the
// end of a run an empty line and "TrainingTime:\t<milliseconds>". An epoch
// whose evaluation did not classify the training set (-E) has "-" in each of
// the six training fields.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zornak {

inline constexpr const char* accuracy_report_name = "accuracy.ods";

// How many samples of a set were classified right by each rule.
struct prediction_counts {
  int correct_by_probability = 0;
  int correct_by_energy = 0;
  int samples = 0;
};

// Appends "Epoch:%d\t" and the twelve accuracy fields (message 57 on failure):
// per rule (energy first) the training set's percentage, correct count and
// sample count, then the test set's. Without training counts (the training
// set was not classified) its fields are "-".
void print_accuracy(const std::string& path, int epoch, const std::optional<prediction_counts>& training,
                    const prediction_counts& test);

// Appends the time of the whole run (message 57 on failure).
void print_training_time(const std::string& path, int milliseconds);

// One line of the report, its fields by name. The percentages are the values
// as printed ("%lf").
struct accuracy_line {
  int epoch = 0;
  // 1-based: the line's place among the complete evaluation lines of the
  // file, repeats counted, which is its line in the test set's prediction
  // label files.
  int evaluation = 0;
  // False when the six training fields are "-": the training set was not
  // classified at this epoch, and train_energy, train_probability and
  // training hold zeros, no accuracy.
  bool training_classified = true;
  double train_energy = 0, test_energy = 0, train_probability = 0, test_probability = 0;  // percent
  prediction_counts training, test;
};
struct accuracy_report {
  std::vector<accuracy_line> lines;  // in epoch order; a repeated epoch keeps its newest line
  // The complete evaluation lines in the file, repeats counted: the
  // prediction label files hold one line for each of them, in this order.
  int evaluations = 0;
  std::optional<long> training_time_ms;
};

// Missing file: an empty report. A last line without its end is one still
// being written and is left out. A line that is neither an accuracy line
// (counts are whole numbers of an int; the six training fields all numbers or
// all "-") nor the training time fails, naming the file, the line and the
// column (also as the error's place).
[[nodiscard]] accuracy_report read_accuracy_report(const std::string& path);

// The newest line that classified the training set; nullptr when none did.
[[nodiscard]] const accuracy_line* last_training_line(const accuracy_report& report);

// The lines of the best test accuracy by each rule (the earliest of equals);
// the report must hold a line.
struct best_test_lines {
  const accuracy_line* by_probability;
  const accuracy_line* by_energy;
};
[[nodiscard]] best_test_lines find_best_test_lines(const accuracy_report& report);

}  // namespace zornak
