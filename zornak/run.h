// `zornak run`: starts the master in the run directory, its output into a
// log, and shows the run as it goes: the pretraining's phases, then one line
// per evaluated epoch (the training and validation cross-entropies, the
// validation accuracy, time per epoch, the whole run's time left; the test
// accuracies only when asked for), and the warnings of its log as they
// come, with a progress bar on standard error when that is a terminal.
#pragma once

#include <iosfwd>
#include <string>

#include "formats/run_configuration.h"

namespace zornak::tool {

struct run_options {
  std::string configuration = run_configuration_name;
  std::string run_dir = ".";  // where master_zornak runs; the configuration's relative paths start there
  std::string log;            // default: log.txt in the run's output directory
  double interval = 0.5;      // seconds between looks at the output directory
  bool show_test = false;     // the test accuracies on each epoch's line
};

// Returns the master's exit status (128 + the signal that ended it).
int run_master(const run_options& options, std::ostream& out, std::ostream& progress, bool progress_bar);

}  // namespace zornak::tool
