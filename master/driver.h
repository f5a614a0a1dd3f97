// The pipeline driver: batches, then the stage programs.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zornak {

// Prints the command line, starts the program directly (no shell) and waits
// for it; prints "Return code: %d..\n" with the raw wait status. True when the
// status is 0. A program that cannot be started is a failure, with a line
// saying why.
bool run_stage(const std::vector<std::string>& command, std::ostream& info,
               const std::vector<std::string>& environment = {});

// The whole run of master_zornak for one configuration file; returns the
// exit status.
int run_master(const std::string& configuration_path, std::ostream& info);

}  // namespace zornak
