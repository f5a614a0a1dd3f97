#include "zornak/status.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "core/error.h"
#include "formats/architecture_file.h"
#include "formats/kept_epoch_files.h"
#include "formats/output_directory.h"
#include "formats/parameter_file.h"
#include "formats/result_files.h"
#include "formats/stage_commands.h"
#include "inference/answer_spread.h"
#include "inference/validation.h"
#include "zornak/common.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

double seconds_between(fs::file_time_type a, fs::file_time_type b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string percent2(double value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << value << " %";
  return text.str();
}

}  // namespace

std::string duration_text(double seconds) {
  const long s = std::lround(seconds);
  std::ostringstream text;
  if (s >= 3600)
    text << s / 3600 << " h " << (s % 3600) / 60 << " min";
  else if (s >= 60)
    text << s / 60 << " min " << s % 60 << " s";
  else if (seconds >= 10)
    text << s << " s";
  else
    text << std::fixed << std::setprecision(seconds < 1 ? 2 : 1) << seconds << " s";
  return text.str();
}

double seconds_per_epoch(const std::string& output_dir) {
  const fs::path dir = output_dir;
  const std::vector<checkpoint> checkpoints = complete_checkpoints(output_dir);
  std::error_code ec;
  if (checkpoints.size() >= 2) {
    return seconds_between(checkpoints.front().written, checkpoints.back().written) /
           (checkpoints.back().epoch - checkpoints.front().epoch);
  }
  if (checkpoints.size() == 1 && checkpoints[0].epoch > 0 && fs::exists(dir / initial_fantasy_name, ec)) {
    return seconds_between(fs::last_write_time(dir / initial_fantasy_name, ec), checkpoints[0].written) /
           checkpoints[0].epoch;
  }
  return 0;
}

std::string epoch_line(const epoch_progress& p) {
  const accuracy_line& a = *p.line;
  std::ostringstream text;
  text << "epoch " << a.epoch << "/" << p.last_epoch << ": test " << percent2(a.test_probability) << " by probability, "
       << percent2(a.test_energy) << " by energy";
  if (p.validation) text << "; validation " << percent2(*p.validation);
  if (p.seconds_per_epoch > 0) {
    text << "; " << duration_text(p.seconds_per_epoch) << " per epoch";
    if (a.epoch < p.last_epoch)
      text << ", about " << duration_text(p.seconds_per_epoch * (p.last_epoch - a.epoch)) << " left";
  }
  return text.str();
}

int pretraining_machines(const std::string& configuration, const std::string& run_dir) {
  try {
    std::ostringstream echo;
    const run_configuration r = process_input_file(resolve_from(".", configuration), echo);
    const int G = r.number_of_max_modspec_hidden_layers;
    const architecture arch = read_architecture_file(resolve_from(run_dir, r.architecture_file), r.number_of_modalities,
                                                     G, r.number_of_hidden_layers - G);
    int machines = arch.joint_layers;
    for (int layers : arch.modspec_layers) machines += layers;
    return machines;
  } catch (const std::exception&) {
    return 0;
  }
}

int configured_last_epoch(const std::string& configuration) {
  if (configuration.empty()) return MAXEPOCH;
  try {
    std::ostringstream echo;
    return process_input_file(resolve_from(".", configuration), echo).last_epoch();
  } catch (const std::exception&) {
    return MAXEPOCH;
  }
}

// The pretraining's progress from its log: the machine being trained, its
// epoch and reconstruction error, and the time its remaining epochs take at
// the pace of the ones done; with the number of machines, the time the
// machines after it take at that pace, and the class layer's fit once every
// machine is trained.
pretraining_phase pretraining_progress(const fs::path& log_path, int machines) {
  pretraining_phase phase;
  std::error_code ec;
  if (!fs::exists(log_path, ec)) return phase;
  const pretraining_log log = read_pretraining_log(log_path.string());
  if (!log.class_fit.empty()) {
    phase.text = "pretraining: the class layer is fitted " + log.class_fit + "\n";
    phase.done = 1;
    phase.seconds_left = 0;
    return phase;
  }
  if (log.epochs.empty()) {
    phase.text = "pretraining: started\n";
    return phase;
  }
  const std::vector<pretraining_epoch>& lines = log.epochs;
  const pretraining_epoch& last = lines.back();
  size_t first = lines.size() - 1;
  int machine = 1;
  for (size_t k = 1; k < lines.size(); ++k) machine += lines[k].machine != lines[k - 1].machine;
  while (first > 0 && lines[first - 1].machine == last.machine) --first;
  const bool all_trained = machines > 0 && machine >= machines && last.epoch >= last.epochs;
  std::ostringstream text;
  if (all_trained) {
    text << "pretraining: fitting the class layer (the " << machines << " machines are trained)\n";
    phase.text = text.str();
    phase.done = 1;
    return phase;
  }
  text << "pretraining: " << last.machine << " (machine " << machine;
  if (machines > 0) text << " of " << machines;
  text << "), epoch " << last.epoch << " of " << last.epochs << ", reconstruction error " << last.error_text;
  const int total_epochs = std::max(machines, machine) * last.epochs;
  phase.done = static_cast<double>((machine - 1) * last.epochs + last.epoch) / total_epochs;
  const pretraining_epoch& start = lines[first];
  if (last.epoch > start.epoch && last.time > start.time) {
    const double per_epoch = static_cast<double>(last.time - start.time) / (last.epoch - start.epoch);
    const double this_machine = per_epoch * (last.epochs - last.epoch);
    text << "; about " << duration_text(this_machine) << " left for this machine";
    if (machines > 0) {
      phase.seconds_left = this_machine + per_epoch * last.epochs * (machines - machine);
      if (machines > machine)
        text << ", about " << duration_text(phase.seconds_left) << " for the pretraining at its pace";
    }
  } else if (machines > 0 && last.epoch >= last.epochs && machine < machines) {
    text << "; machine " << machine + 1 << " starts";
  }
  text << "\n";
  phase.text = text.str();
  return phase;
}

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

int run_status(const status_options& o, std::ostream& out) {
  std::error_code ec;
  if (!fs::is_directory(o.output_dir, ec)) fail_tool("output directory " + o.output_dir + " does not exist");
  const fs::path dir = o.output_dir;
  const accuracy_report report = read_accuracy_report((dir / accuracy_report_name).string());
  const std::vector<checkpoint> checkpoints = complete_checkpoints(o.output_dir);
  const bool finished = is_finished(o.output_dir);
  const int last_epoch = configured_last_epoch(o.configuration);

  if (report.lines.empty() && checkpoints.empty() && !finished) {
    out << "no run has written results to " << o.output_dir << " yet\n";
    if (fs::exists(dir / initial_parameters_name)) {
      out << "pretraining is done (" << initial_parameters_name << " is there)\n";
    } else {
      const int machines = o.configuration.empty() ? 0 : pretraining_machines(o.configuration, o.run_dir);
      out << pretraining_progress(dir / pretraining_log_name, machines).text;
    }
    return 0;
  }
  const int newest = checkpoints.empty() ? 0 : checkpoints.back().epoch;
  const int evaluated = report.lines.empty() ? 0 : report.lines.back().epoch;
  if (finished) {
    // A sampled run may end before epoch 100 (its end epoch, or early
    // stopping): its last evaluation is its last epoch.
    const int epochs = report.lines.empty() ? last_epoch : std::max(evaluated, 1);
    out << "finished: " << epochs << " epochs";
    if (report.training_time_ms) {
      out << " in " << duration_text(static_cast<double>(*report.training_time_ms) / 1000.0) << " ("
          << duration_text(static_cast<double>(*report.training_time_ms) / 1000.0 / epochs) << " per epoch)";
    }
    out << "\n";
  } else if (!report.lines.empty()) {
    // Done is evaluated: the checkpoint of the next epoch comes before its
    // evaluation.
    out << "epoch " << evaluated << " of " << last_epoch << " done"
        << (newest > evaluated ? " (epoch " + std::to_string(newest) + " is being evaluated)" : "") << "\n";
  } else {
    out << "epoch " << newest << " of " << last_epoch << " done\n";
  }

  const double per_epoch = seconds_per_epoch(o.output_dir);
  const std::vector<validation_record> validation = read_validation_report((dir / validation_report_name).string());
  if (!report.lines.empty()) {
    // The newest epoch as `zornak run` shows it, with the validation of the same epoch.
    epoch_progress progress{&report.lines.back(), std::nullopt, finished ? 0 : per_epoch, last_epoch};
    for (const validation_record& v : validation) {
      if (v.epoch == evaluated) progress.validation = v.accuracy_by_probability();
    }
    out << epoch_line(progress) << "\n";
    out << classification_warnings(o, report);
  }
  if (!finished && per_epoch > 0) {
    const double since = seconds_between(checkpoints.back().written, fs::file_time_type::clock::now());
    const int remaining = std::max(last_epoch - newest, 0);
    out << "speed: " << duration_text(per_epoch) << " per epoch; remaining " << remaining << " epochs, about "
        << duration_text(per_epoch * remaining) << " (ETA of the whole run)\n";
    out << "newest checkpoint written " << duration_text(since) << " ago";
    if (since > 3 * per_epoch + 10) out << ": the run seems to have stopped";
    out << "\n";
  }
  if (!report.lines.empty()) {
    // The training set's accuracy is that of the newest epoch that
    // classified it (with -E not every epoch does).
    const accuracy_line& a = report.lines.back();
    const accuracy_line* trained = last_training_line(report);
    const auto training = [&](double accuracy_line::*percent) {
      return trained == nullptr ? std::string("-") : fixed6(trained->*percent);
    };
    out << "accuracy after epoch " << a.epoch << " (percent, training"
        << (trained != nullptr && trained != &a ? " at epoch " + std::to_string(trained->epoch) : "") << " / test):\n";
    out << "  by probability: " << training(&accuracy_line::train_probability) << " / " << fixed6(a.test_probability)
        << "\n";
    out << "  by energy:      " << training(&accuracy_line::train_energy) << " / " << fixed6(a.test_energy) << "\n";
  }
  const validation_criterion criterion = read_best_criterion((dir / best_epoch_name).string());
  if (const std::optional<validation_record> best = best_validation_record(validation, criterion)) {
    out << "best validation epoch " << best->epoch << " (by " << criterion_text(criterion, *best)
        << "): " << fixed6(best->accuracy_by_probability()) << " % by probability (" << best->correct_by_probability
        << " of " << best->samples << "), " << fixed6(best->accuracy_by_energy())
        << " % by energy; its parameters: " << (dir / best_parameters_name).string() << "\n";
  }
  if (finished) {
    out << "final files: " << (dir / final_parameters_name).string() << ", " << (dir / final_fantasy_name).string()
        << "\n";
    if (const size_t left = checkpoint_files(o.output_dir).size(); left > 0) {
      out << "finished with leftovers: the run's cleanup was cut short and left " << left
          << (left == 1 ? " checkpoint file" : " checkpoint files")
          << "; the next run of this directory removes them\n";
    }
    return 0;
  }
  if (checkpoints.empty()) {
    out << "no complete checkpoint yet (parameters_epoch<e>.csv with fantasy_epoch<e>.csv): a stopped run starts "
           "again from the beginning\n";
    return 0;
  }
  out << "newest complete checkpoint: " << (dir / checkpoint_parameters.of(newest)).string() << " and "
      << (dir / checkpoint_fantasy.of(newest)).string() << "\n";
  // A run stopped between its two final files has trained every epoch: the
  // resume only writes them.
  const std::string resume = newest >= last_epoch ? "to write the final files from epoch " + std::to_string(newest)
                                                  : "to resume with epoch " + std::to_string(newest + 1);
  if (!o.configuration.empty()) {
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
  } else {
    out << resume << ": set `starting_epoch " << newest
        << "` in the run configuration and run ./master_zornak with it (give --config for the exact command)\n";
  }
  return 0;
}

}  // namespace zornak::tool
