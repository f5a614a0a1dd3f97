// One reader of a run: what its output directory says (the phase, the
// checkpoints and evaluations, the epoch chosen on the validation share,
// the pace and the time left), and, for a run a sweep starts, what the
// starter logged of its master's runs. The commands that show a run only
// format what this reads, so they can not disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/text_io.h"
#include "formats/accuracy_report.h"
#include "formats/output_directory.h"
#include "formats/parameter_file.h"
#include "formats/validation_report.h"
#include "runs/chosen_epoch.h"

namespace zornak {

// The starts and ends of a run's master as the sweep that starts it logs
// them beside the run's output directory: "start<TAB>time<TAB>starting
// epoch", then "end<TAB>time<TAB>exit status" or, when the sweep stopped it,
// "stopped<TAB>time<TAB>signal" (times in seconds).
inline constexpr const char* master_runs_log_name = "sweep_log.tsv";
struct master_runs {
  double wall_seconds = 0;   // the ended runs' times, summed
  bool running = false;      // the last start has no end
  bool ended = false;        // a run ended or was stopped
  bool last_failed = false;  // the last run that ended ended with a status other than 0
  int exit_status = 0;       // that status
};
// A sweep's log of a combination's masters: short lines ("start", "end" or
// "stopped", a time and a number), read one at a time.
inline constexpr line_bounds sweep_log_bounds{4 << 10, 0};
// A missing log: no runs.
[[nodiscard]] master_runs read_master_runs(const std::string& path);

// Where a run is: not started (nothing of it yet), pretraining (its log or
// the pretrained parameters, no evaluation or checkpoint yet), training,
// stopped, finished (both final files) or failed (its starter logged that
// its last master run ended with a status other than 0). A run with results
// that is not finished is training until something tells it has stopped:
// its starter's log ends with an end, or its newest checkpoint is older than
// three epochs at its pace and ten seconds.
enum class run_phase { not_started, pretraining, training, stopped, finished, failed };

// What the run's configuration says, where it is known.
struct run_plan {
  int last_epoch = MAXEPOCH;                      // its last epoch
  std::optional<validation_criterion> criterion;  // how it chooses its epoch (with a validation share)
};

struct run_reading {
  run_phase phase = run_phase::not_started;
  int last_epoch = MAXEPOCH;
  accuracy_report accuracy;                   // accuracy.ods
  std::vector<validation_record> validation;  // validation.ods
  std::vector<checkpoint> checkpoints;        // the complete pairs, oldest first
  bool finished = false;                      // both final files
  bool pretrained = false;                    // initial_parameters.csv is there
  std::optional<chosen_epoch> chosen;         // the epoch chosen on the validation share
  double seconds_per_epoch = 0;               // the training's pace (0: not known yet)
  double seconds_since_checkpoint = 0;        // since the newest complete pair was written
  master_runs runs;                           // as the starter logged them (none without a log)
  // A finished run's training from its start (the first fantasy particles
  // written) to its end (the final ones), in seconds, over every master run
  // that trained it; 0 when not known.
  double training_span_seconds = 0;

  // The newest complete pair's epoch, 0 without one.
  [[nodiscard]] int newest_checkpoint() const { return checkpoints.empty() ? 0 : checkpoints.back().epoch; }
  // The newest epoch of the accuracy report; -1 before the first.
  [[nodiscard]] int evaluated() const { return accuracy.lines.empty() ? -1 : accuracy.lines.back().epoch; }
  // An evaluation or a complete pair: training has started.
  [[nodiscard]] bool has_results() const { return !accuracy.lines.empty() || !checkpoints.empty(); }
  // The validation record of an epoch (its last); null when the report has none.
  [[nodiscard]] const validation_record* validation_of(int epoch) const;
  // The epochs after the newest checkpoint up to the last one, and their
  // time at the pace (0 while it is not known).
  [[nodiscard]] int epochs_left() const;
  [[nodiscard]] double seconds_left() const { return seconds_per_epoch * epochs_left(); }
  // Whether the newest checkpoint is older than three epochs at the pace and ten seconds.
  [[nodiscard]] bool seems_stopped() const;
};

// Reads the run of an output directory; with the path of its starter's log
// (empty: none), the master runs it records.
[[nodiscard]] run_reading read_run(const std::string& output_dir, const run_plan& plan = {},
                                   const std::string& master_runs_log = "");

// The training's seconds per epoch from its checkpoints' times (the
// evaluation included); 0 before two of them, or one and the fantasy
// particles the run started from.
[[nodiscard]] double seconds_per_epoch(const std::vector<checkpoint>& checkpoints, const std::string& output_dir);

// The training set's mean cross-entropy, -log p(true class) by probability,
// from the values the prediction files print of it (six decimals: a
// probability printed as 0 counts as 0.0000005). `labels` are the training
// set's 1-based labels, in the sample file's order.
//
// The appended file (predicted_train_prob_values.csv) holds a block per
// evaluation that classified the training set; a reader that follows a run
// keeps its place in it and reads only the whole blocks added since.
struct training_cross_entropies {
  std::uintmax_t offset = 0;     // bytes of the file read so far
  std::vector<double> by_block;  // one per whole block, in file order
};
void read_new_training_blocks(const std::string& output_dir, std::span<const int> labels,
                              training_cross_entropies& read);
// From the file of an evaluation of its own (keep_epoch_files
// chosen_and_last); empty when it is not there or not whole.
[[nodiscard]] std::optional<double> training_cross_entropy_of_epoch(const std::string& output_dir,
                                                                    std::span<const int> labels, int epoch);
// The block of the appended file that belongs to an epoch: the number of
// the report's lines before it that classified the training set; empty when
// the line itself did not.
[[nodiscard]] std::optional<size_t> training_block_of(const accuracy_report& report, const accuracy_line& line);

}  // namespace zornak
