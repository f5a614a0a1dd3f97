// Reading what a run leaves in its output directory: the accuracy report,
// the checkpoints, the epoch energies and the prediction label files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zornak::tool {

// One line of accuracy.ods.
struct accuracy_line {
  int epoch = 0;
  double train_energy = 0, test_energy = 0, train_probability = 0, test_probability = 0;  // percent
  int train_count = 0, test_count = 0;
};
struct accuracy_report {
  std::vector<accuracy_line> lines;  // in epoch order; a repeated epoch keeps its newest line
  std::optional<long> training_time_ms;
};
// Missing file: an empty report. A malformed line fails with its position.
accuracy_report read_accuracy_report(const std::string& path);

// Epochs e with both parameters_epoch<e>.csv and fantasy_epoch<e>.csv.
struct checkpoint {
  int epoch = 0;
  std::filesystem::file_time_type written;
};
std::vector<checkpoint> complete_checkpoints(const std::string& output_dir);

// The epoch energies: the last line of a parameter file.
std::vector<double> read_epoch_energies(const std::string& parameter_file);

// The last line of a label file (predicted labels of the newest evaluation).
std::vector<int> read_last_label_line(const std::string& path);

// Labels of a label file ("S C" then labels) or of a sample file.
std::vector<int> read_true_labels(const std::string& path);

}  // namespace zornak::tool
