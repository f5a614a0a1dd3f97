// Reading what a run leaves in its output directory beside the accuracy
// report and the checkpoints (run_files/): the epoch energies and the
// prediction label files.
#pragma once

#include <string>
#include <vector>

#include "run_files/accuracy_report.h"
#include "run_files/output_directory.h"

namespace zornak::tool {

// The epoch energies: the last line of a parameter file.
std::vector<double> read_epoch_energies(const std::string& parameter_file);

// The last line of a label file (predicted labels of the newest evaluation).
std::vector<int> read_last_label_line(const std::string& path);

// Labels of a label file ("S C" then labels) or of a sample file.
std::vector<int> read_true_labels(const std::string& path);

}  // namespace zornak::tool
