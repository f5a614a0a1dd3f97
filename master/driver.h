// The pipeline driver: batches, then the stage programs.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "master/run_configuration.h"

namespace zornak {

// The argument vectors of the two stage programs (program path first). The
// learning program's takes the optional keys' options after the sixteen.
std::vector<std::string> pretraining_command(const run_configuration& r, const std::string& batch_file);
std::vector<std::string> learning_command(const run_configuration& r, const std::string& batch_file);

// "<output_path>/validation_samples.csv", written when validation_share > 0.
std::string validation_samples_path(const run_configuration& r);

// Prints the command line, starts the program directly (no shell) and waits
// for it; prints "Return code: %d..\n" with the raw wait status. True when the
// status is 0. A program that cannot be started is a failure, with a line
// saying why.
bool run_stage(const std::vector<std::string>& command, std::ostream& info);

// The whole run of master_zornak for one configuration file; returns the
// exit status.
int run_master(const std::string& configuration_path, std::ostream& info);

}  // namespace zornak
