// The command lines of the two stage programs, built from a run
// configuration: what master_zornak starts and what `zornak status` shows.
#pragma once

#include <string>
#include <vector>

#include "formats/run_configuration.h"

namespace zornak {

// "<output_path>/batchwise_training_samples_batchsize<B>.csv": the batch file
// the master writes and both stage programs read.
[[nodiscard]] std::string batch_file_path(const run_configuration& r);

// "<output_path>/validation_samples.csv", written when validation_share > 0.
[[nodiscard]] std::string validation_samples_path(const run_configuration& r);

// The argument vectors of the two stage programs (program path first). The
// learning program's takes the optional keys' options after the sixteen.
[[nodiscard]] std::vector<std::string> pretraining_command(const run_configuration& r, const std::string& batch_file);
[[nodiscard]] std::vector<std::string> learning_command(const run_configuration& r, const std::string& batch_file);

}  // namespace zornak
