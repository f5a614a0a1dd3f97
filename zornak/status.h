// `zornak status`: how far a run is, and how to resume it. The lines it
// shares with `zornak run`: the pretraining's progress and one line per
// evaluated epoch.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "formats/accuracy_report.h"
#include "formats/parameter_file.h"

namespace zornak::tool {

struct status_options {
  std::string output_dir;
  std::string configuration;  // optional: gives the exact resume command
  std::string run_dir = ".";
};

int run_status(const status_options& options, std::ostream& out);

// "1 h 4 min", "3 min 12 s", "42 s", "1.5 s"
std::string duration_text(double seconds);

// The training's seconds per epoch from its checkpoints' times (the
// evaluation included); 0 before two of them, or one and the fantasy
// particles the run started from.
double seconds_per_epoch(const std::string& output_dir);

// One evaluated epoch: "epoch 27/100: test 95.61 % by probability, 94.74 %
// by energy; validation 97.78 %; 1.2 s per epoch, about 1 min 30 s left"
// (the validation and the times where known; seconds_per_epoch 0: not yet).
struct epoch_progress {
  const accuracy_line* line = nullptr;
  std::optional<double> validation;  // percent right by probability
  double seconds_per_epoch = 0;
  int last_epoch = MAXEPOCH;  // the run's last epoch (run_configuration::last_epoch)
};
std::string epoch_line(const epoch_progress& progress);

// The pretraining's phase from its log: the machine being trained, its
// epoch, reconstruction error and time left, and with the number of
// machines (0: not known) the time left for all of them and the class
// layer's fit as a phase of its own. Empty without a log.
struct pretraining_phase {
  std::string text;          // a line (ending in a newline)
  double done = 0;           // share of the pretraining's epochs done, 0 to 1
  double seconds_left = -1;  // -1: not known
};
pretraining_phase pretraining_progress(const std::filesystem::path& log_path, int machines);

// The machines the pretraining trains for the run configuration's
// architecture (every modality-specific layer and every joint layer); 0
// when they can not be read.
int pretraining_machines(const std::string& configuration, const std::string& run_dir);

// The last epoch of the run the configuration describes (MAXEPOCH when it
// cannot be read, or none is named).
int configured_last_epoch(const std::string& configuration);

}  // namespace zornak::tool
