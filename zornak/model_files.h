// A trained model's files as `zornak predict` and the Python module read
// them: the architecture checked as the learning program checks it, and a
// parameter file checked against it before anything is allocated.
#pragma once

#include <string>

#include "core/layout.h"
#include "formats/parameter_file.h"
#include "runs/chosen_epoch.h"

namespace zornak::tool {

[[nodiscard]] architecture read_checked_architecture(const std::string& path);

// The parameter file's shape against the architecture first, then the
// values, mean_count and at most MAXEPOCH epoch energies; every fault is a
// tool error naming the file (and the architecture file for a misfit).
[[nodiscard]] parameter_set read_trained_parameters(const std::string& path, const std::string& architecture_path,
                                                    const architecture& arch, int C);

// The rule the run's validation share prefers for the model of a parameter
// file, read from the validation records beside it: best_parameters.csv's
// at the chosen epoch, a checkpoint's at its epoch, final_parameters.csv's at
// the last epoch; by probability for any other file or without a record.
// The reason names the epoch and the file.
[[nodiscard]] rule_preference preferred_rule_of(const std::string& parameters_path);

}  // namespace zornak::tool
