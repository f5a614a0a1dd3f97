#include "zornak/status.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <sstream>

#include "core/error.h"
#include "formats/kept_epoch_files.h"
#include "formats/output_directory.h"
#include "formats/parameter_file.h"
#include "formats/result_files.h"
#include "formats/stage_commands.h"
#include "inference/answer_spread.h"
#include "runs/run_reader.h"
#include "zornak/common.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

// The failed classifications of the test set at the newest evaluation, one
// warning line each; against the true labels when the configuration names
// them.
std::string classification_warnings(const status_options& o, const accuracy_report& report) {
  const fs::path dir = o.output_dir;
  const int line = report.lines.back().evaluation;
  std::vector<int> truth;
  int classes = 2;
  if (!o.configuration.empty()) {
    try {
      std::ostringstream echo;
      const run_configuration r = process_input_file(resolve_from(".", o.configuration), echo);
      classes = r.number_of_classes;
      const std::string labels = resolve_from(o.run_dir, r.test_label_file);
      std::error_code ec;
      if (fs::is_regular_file(labels, ec)) truth = read_true_labels(labels);
    } catch (const std::exception&) {
      truth.clear();
    }
  }
  std::string text;
  for (const auto& [rule, file] : {std::pair{"probability", "prob"}, std::pair{"energy", "energy"}}) {
    const answers_place place = test_answers_place(o.output_dir, file, report.lines.back().epoch, line);
    const std::vector<int> answers = read_label_line(place.path, place.line);
    if (answers.empty()) continue;
    int known_classes = classes;
    for (int a : answers) known_classes = std::max(known_classes, a);
    const std::string trouble = failed_classification(
        spread_of(truth.size() == answers.size() ? truth : std::vector<int>{}, answers, known_classes));
    if (!trouble.empty()) {
      text += "warning: at epoch " + std::to_string(report.lines.back().epoch) +
              " the classification of the test set by " + rule + " " + trouble + "\n";
    }
  }
  return text;
}

}  // namespace

namespace {

// A directory without results: how far the pretraining is.
void show_not_started(const status_options& o, const run_reading& run, std::ostream& out) {
  out << "no run has written results to " << o.output_dir << " yet\n";
  if (run.pretrained) {
    out << "pretraining is done (" << initial_parameters_name << " is there)\n";
  } else {
    const pretraining_plan plan =
        o.configuration.empty() ? pretraining_plan{} : pretraining_plan_of(o.configuration, o.run_dir);
    out << pretraining_progress(fs::path(o.output_dir) / pretraining_log_name, plan).text;
  }
}

// "finished: 100 epochs in ..." or "epoch 27 of 100 done".
void show_headline(const run_reading& run, std::ostream& out) {
  const accuracy_report& report = run.accuracy;
  const int newest = run.newest_checkpoint();
  const int evaluated = run.evaluated();
  if (run.finished) {
    // A sampled run may end before epoch 100 (its end epoch, or early
    // stopping): its last evaluation is its last epoch.
    const int epochs = report.lines.empty() ? run.last_epoch : std::max(evaluated, 1);
    out << "finished: " << epochs << " epochs";
    if (report.training_time_ms) {
      const double seconds = static_cast<double>(*report.training_time_ms) / 1000.0;
      const double whole = run.training_span_seconds;
      // The training time is that of the last master run; one that resumed
      // the run took less than the training from its start to its end.
      if (whole > seconds + std::max(2.0, 0.05 * seconds)) {
        out << " in " << duration_text(whole) << " from the start of the training to its end ("
            << duration_text(whole / epochs) << " per epoch), over more than one master run, the time between them "
            << "included; the last one, which resumed the run, took " << duration_text(seconds);
      } else {
        out << " in " << duration_text(seconds) << " (" << duration_text(seconds / epochs) << " per epoch)";
      }
    }
    out << "\n";
  } else if (!report.lines.empty()) {
    // Done is evaluated: the checkpoint of the next epoch comes before its
    // evaluation.
    out << "epoch " << evaluated << " of " << run.last_epoch << " done"
        << (newest > evaluated ? " (epoch " + std::to_string(newest) + " is being evaluated)" : "") << "\n";
  } else {
    out << "epoch " << newest << " of " << run.last_epoch << " done\n";
  }
}

// The pace, the time left and how long ago the newest checkpoint came.
void show_pace(const run_reading& run, std::ostream& out) {
  if (run.finished || run.seconds_per_epoch <= 0) return;
  const double per_epoch = run.seconds_per_epoch;
  const int remaining = run.epochs_left();
  out << "speed: " << duration_text(per_epoch) << " per epoch; remaining " << remaining << " epochs, about "
      << duration_text(run.seconds_left()) << " (ETA of the whole run)\n";
  out << "newest checkpoint written " << duration_text(run.seconds_since_checkpoint) << " ago";
  if (run.seems_stopped()) out << ": the run seems to have stopped";
  out << "\n";
}

// The newest evaluation's accuracies by both rules on both sets. The
// training set's accuracy is that of the newest epoch that classified it
// (with -E not every epoch does).
void show_accuracy(const run_reading& run, std::ostream& out) {
  const accuracy_line& a = run.accuracy.lines.back();
  const accuracy_line* trained = last_training_line(run.accuracy);
  const auto training = [&](double accuracy_line::*percent) {
    return trained == nullptr ? std::string("-") : fixed6(trained->*percent);
  };
  out << "accuracy after epoch " << a.epoch << " (percent, training"
      << (trained != nullptr && trained != &a ? " at epoch " + std::to_string(trained->epoch) : "") << " / test):\n";
  out << "  by probability: " << training(&accuracy_line::train_probability) << " / " << fixed6(a.test_probability)
      << "\n";
  out << "  by energy:      " << training(&accuracy_line::train_energy) << " / " << fixed6(a.test_energy) << "\n";
}

// The epoch chosen on the validation share and where its parameters are.
void show_chosen_epoch(const status_options& o, const run_reading& run, std::ostream& out) {
  if (!run.chosen) return;
  const chosen_epoch& chosen = *run.chosen;
  out << "best validation epoch " << chosen.epoch << " (by ";
  if (const std::optional<validation_record>& best = chosen.record) {
    out << criterion_text(chosen.criterion, *best) << "): " << fixed6(best->accuracy_by_probability())
        << " % by probability (" << best->correct_by_probability << " of " << best->samples << "), "
        << fixed6(best->accuracy_by_energy()) << " % by energy";
  } else {
    out << "validation " << (chosen.criterion == validation_criterion::accuracy ? "accuracy" : "cross-entropy") << ")";
  }
  out << "; its parameters: " << chosen_parameters_text(o.output_dir) << "\n";
}

// The final files, and what a cleanup cut short left.
void show_finished(const status_options& o, std::ostream& out) {
  const fs::path dir = o.output_dir;
  out << "final files: " << (dir / final_parameters_name).string() << ", " << (dir / final_fantasy_name).string()
      << "\n";
  if (const size_t left = checkpoint_files(o.output_dir).size(); left > 0) {
    out << "finished with leftovers: the run's cleanup was cut short and left " << left
        << (left == 1 ? " checkpoint file" : " checkpoint files") << "; the next run of this directory removes them\n";
  }
}

// The newest checkpoint and the commands that resume from it.
void show_resume(const status_options& o, const run_reading& run, std::ostream& out) {
  const fs::path dir = o.output_dir;
  if (run.checkpoints.empty()) {
    out << "no complete checkpoint yet (parameters_epoch<e>.csv with fantasy_epoch<e>.csv): a stopped run starts "
           "again from the beginning\n";
    return;
  }
  const int newest = run.newest_checkpoint();
  out << "newest complete checkpoint: " << (dir / checkpoint_parameters.of(newest)).string() << " and "
      << (dir / checkpoint_fantasy.of(newest)).string() << "\n";
  // A run stopped between its two final files has trained every epoch: the
  // resume only writes them.
  const std::string resume = newest >= run.last_epoch ? "to write the final files from epoch " + std::to_string(newest)
                                                      : "to resume with epoch " + std::to_string(newest + 1);
  if (o.configuration.empty()) {
    out << resume << ": set `starting_epoch " << newest
        << "` in the run configuration and run ./master_zornak with it (give --config for the exact command)\n";
    return;
  }
  std::ostringstream echo;
  run_configuration r;
  try {
    r = process_input_file(resolve_from(".", o.configuration), echo);
  } catch (const fatal_error& e) {
    fail_tool("run configuration " + o.configuration + ": " + std::string(e.what()));
  }
  r.starting_epoch = newest;
  std::string line;
  for (const std::string& word : learning_command(r, batch_file_path(r)))
    line += (line.empty() ? "" : " ") + shell_quote(word);
  // The commands work from where status runs: they go to the run
  // directory first, and name the configuration as seen from there.
  const bool here = o.run_dir == ".";
  const std::string cd = here ? "" : "cd " + shell_quote(o.run_dir) + " && ";
  const std::string configuration =
      here ? o.configuration : relative_to(fs::absolute(o.configuration), fs::absolute(o.run_dir));
  out << resume << ", from " << o.run_dir << ":\n  " << cd << line << "\n";
  out << "or set `starting_epoch " << newest << "` in " << o.configuration
      << " and run the master (pretraining is skipped):\n  " << cd << "./master_zornak " << shell_quote(configuration)
      << "\n";
}

}  // namespace

int run_status(const status_options& o, std::ostream& out) {
  std::error_code ec;
  if (!fs::is_directory(o.output_dir, ec)) fail_tool("output directory " + o.output_dir + " does not exist");
  const run_reading run = read_run(o.output_dir, configured_plan(o.configuration));
  if (!run.has_results() && !run.finished) {
    show_not_started(o, run, out);
    return 0;
  }
  show_headline(run, out);
  if (!run.accuracy.lines.empty()) {
    // The newest epoch as `zornak run` shows it, with the validation of the same epoch.
    out << epoch_line(run, run.accuracy.lines.back()) << "\n";
    out << classification_warnings(o, run.accuracy);
  }
  show_pace(run, out);
  if (!run.accuracy.lines.empty()) show_accuracy(run, out);
  show_chosen_epoch(o, run, out);
  if (run.finished) {
    show_finished(o, out);
  } else {
    show_resume(o, run, out);
  }
  return 0;
}

}  // namespace zornak::tool
