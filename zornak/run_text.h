// How the commands show what the run reader reads (runs/): durations, the
// line of an evaluated epoch, the pretraining's phase, and what a run's
// configuration tells the reader.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "formats/accuracy_report.h"
#include "formats/parameter_file.h"
#include "runs/pretraining_progress.h"
#include "runs/run_reader.h"

namespace zornak::tool {

// "1 h 4 min", "3 min 12 s", "42 s", "1.5 s"
std::string duration_text(double seconds);

// One evaluated epoch: "epoch 27/100: training cross-entropy 0.1234;
// validation cross-entropy 0.2345, accuracy 97.78 %; 1.2 s per epoch, about
// 1 min 30 s left". The training set's cross-entropy where the run's files
// held its probabilities, else its accuracy by probability ("training
// accuracy 99.11 %", "training not classified" at an epoch that did not
// classify it); the validation where the epoch has its record; the test
// accuracies only when asked for (a run is never chosen on the test set);
// the times where known (seconds_per_epoch 0: not yet).
struct epoch_progress {
  const accuracy_line* line = nullptr;
  const validation_record* validation = nullptr;
  std::optional<double> training_cross_entropy;
  bool show_test = false;
  double seconds_per_epoch = 0;
  int last_epoch = MAXEPOCH;  // the run's last epoch (run_configuration::last_epoch)
};
std::string epoch_line(const epoch_progress& progress);
// The line of an evaluated epoch of a run, with its validation and, until
// the run is finished, its pace.
std::string epoch_line(const run_reading& run, const accuracy_line& line);

// The pretraining's phase from its log: the machine being trained, its
// epoch, reconstruction error and time left, and with the plan (empty: not
// known) the time left for all machines and the class layer's fit, and that
// fit as a phase of its own. Empty without a log.
struct pretraining_phase {
  std::string text;          // a line (ending in a newline)
  double done = 0;           // share of the pretraining's epochs done, 0 to 1
  double seconds_left = -1;  // -1: not known
};
pretraining_phase pretraining_phase_of(const pretraining_reading& progress);
pretraining_phase pretraining_progress(const std::filesystem::path& log_path, const pretraining_plan& plan);

// The path of the chosen epoch's parameters (best_parameters.csv), and
// " (not written yet)" after it when a run stopped before it kept them.
std::string chosen_parameters_text(const std::string& output_dir);

// The machines the pretraining trains for the run configuration's
// architecture (every modality-specific layer and every joint layer), with
// their sizes, and the class layer's fit; empty when they can not be read.
pretraining_plan pretraining_plan_of(const std::string& configuration, const std::string& run_dir);

// What the run configuration says of the run's last epoch and how it
// chooses its epoch; the defaults when it cannot be read, or none is named.
run_plan configured_plan(const std::string& configuration);

}  // namespace zornak::tool
