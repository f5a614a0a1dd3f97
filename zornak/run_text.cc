/*
 * Puts what the run reader found into the words the commands print, and derives from a run
 * configuration the plans that reader needs. Plans come first: pretraining_plan_of and
 * configured_plan read the configuration, the reader uses their results, and the text functions
 * format its readings. Nothing is kept between calls. A configuration that cannot be read gives a
 * default plan instead of an error, so the display goes on with less to tell.
 */
#include "zornak/run_text.h"

#include <cmath>
#include <iomanip>
#include <sstream>

#include "formats/architecture_file.h"
#include "formats/output_directory.h"
#include "formats/run_configuration.h"
#include "zornak/common.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

// Formats in a stream of its own, so its two decimals do not change the precision of the caller's
// stream.
std::string percent2(double value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << value << " %";
  return text.str();
}

}  // namespace

// The unit is chosen from the rounded seconds, so 59.6 becomes `1 min 0 s` and never `60 s`. From
// an hour on the seconds are dropped: 3719 gives `1 h 1 min`. Below ten the unrounded value is
// printed, with two decimals under one second, as in `0.25 s`.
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

// The line pointer must be set, as it is dereferenced unchecked; the validation pointer may be
// null, which leaves that part out.
std::string epoch_line(const epoch_progress& p) {
  const accuracy_line& a = *p.line;
  std::ostringstream text;
  text << "epoch " << a.epoch << "/" << p.last_epoch << ": training ";
  // The cross-entropy wins over the accuracy when both are there.
  if (p.training_cross_entropy) {
    text << "cross-entropy " << std::fixed << std::setprecision(4) << *p.training_cross_entropy;
  } else if (a.training_classified) {
    text << "accuracy " << percent2(a.train_probability);
  } else {
    text << "not classified";
  }
  if (const validation_record* v = p.validation) {
    text << "; validation ";
    if (v->cross_entropy) text << "cross-entropy " << std::fixed << std::setprecision(4) << *v->cross_entropy << ", ";
    text << "accuracy " << percent2(v->accuracy_by_probability());
  }
  if (p.show_test) {
    text << "; test " << percent2(a.test_probability) << " by probability, " << percent2(a.test_energy) << " by energy";
  }
  // A pace of 0 drops both times. At epoch 27 of 100 and 1.2 s per epoch, 73 * 1.2 = 87.6 s shows
  // as `about 1 min 28 s left`; the last epoch shows only the pace.
  if (p.seconds_per_epoch > 0) {
    text << "; " << duration_text(p.seconds_per_epoch) << " per epoch";
    if (a.epoch < p.last_epoch)
      text << ", about " << duration_text(p.seconds_per_epoch * (p.last_epoch - a.epoch)) << " left";
  }
  return text.str();
}

// Leaves the training cross-entropy and the test switch at their defaults, so this form shows the
// training accuracy and no test figures. A finished run passes pace 0, which removes the times.
std::string epoch_line(const run_reading& run, const accuracy_line& line) {
  epoch_progress progress;
  progress.line = &line;
  progress.validation = run.validation_of(line.epoch);
  progress.seconds_per_epoch = run.finished ? 0 : run.seconds_per_epoch;
  progress.last_epoch = run.last_epoch;
  return epoch_line(progress);
}

pretraining_phase pretraining_phase_of(const pretraining_reading& p) {
  using phase = pretraining_reading::phase;
  // Share and time left are copied before the switch, so they reach the caller even when the text
  // stays empty.
  pretraining_phase shown{"", p.done, p.seconds_left};
  std::ostringstream text;
  switch (p.what) {
    case phase::none: return shown;
    case phase::started: text << "pretraining: started\n"; break;
    case phase::class_fitted: text << "pretraining: the class layer is fitted " << p.class_fit << "\n"; break;
    case phase::fitting:
      text << "pretraining: fitting the class layer (the " << p.machines << " machines are trained)";
      // Negative seconds mean not known, here and in the training case.
      if (p.seconds_class_fit >= 0) text << "; about " << duration_text(p.seconds_class_fit) << " at most, at its pace";
      text << "\n";
      break;
    case phase::training:
      text << "pretraining: " << p.machine << " (machine " << p.machine_number;
      // Without a plan the number of machines is 0 and the total is left out.
      if (p.machines > 0) text << " of " << p.machines;
      text << "), epoch " << p.epoch << " of " << p.epochs << ", reconstruction error " << p.error_text;
      if (p.seconds_this_machine >= 0) {
        text << "; about " << duration_text(p.seconds_this_machine) << " left for this machine";
        // The time for the whole pretraining appears only beside a known time for this machine.
        if (p.seconds_left >= 0)
          text << ", about " << duration_text(p.seconds_left)
               << " for the pretraining at its pace (the class layer's fit " << duration_text(p.seconds_class_fit)
               << " of it at its most steps)";
      } else if (p.machines > 0 && p.epoch >= p.epochs && p.machine_number < p.machines) {
        // Reached when no time for this machine is known and its epochs are through: machine 2 of
        // 5 at its last epoch announces machine 3. The last machine has no successor to name.
        text << "; machine " << p.machine_number + 1 << " starts";
      }
      text << "\n";
      break;
  }
  shown.text = text.str();
  return shown;
}

pretraining_phase pretraining_progress(const fs::path& log_path, const pretraining_plan& plan) {
  return pretraining_phase_of(read_pretraining(log_path, plan));
}

std::string chosen_parameters_text(const std::string& output_dir) {
  const fs::path path = fs::path(output_dir) / best_parameters_name;
  std::error_code ec;
  // An error while looking counts as not written.
  return path.string() + (fs::exists(path, ec) ? "" : " (not written yet)");
}

namespace {

// The most steps of the class layer's fit (the pretraining's default).
constexpr double class_fit_steps = 1000;

}  // namespace

// The configuration's path is taken from the current directory, the architecture file's from
// run_dir, as the master sees it.
pretraining_plan pretraining_plan_of(const std::string& configuration, const std::string& run_dir) {
  try {
    std::ostringstream echo;
    const run_configuration r = process_input_file(resolve_from(".", configuration), echo);
    // The layers left after the G modality-specific ones are the joint layers.
    const int G = r.number_of_max_modspec_hidden_layers;
    const architecture arch = read_architecture_file(resolve_from(run_dir, r.architecture_file), r.number_of_modalities,
                                                     G, r.number_of_hidden_layers - G);
    // In the order they are trained: each modality's layers from the
    // visible one up, then the joint layers.
    pretraining_plan plan;
    double hidden_units = 0;
    for (int m = 0; m < arch.modalities; ++m) {
      for (int l = 0; l < arch.modspec_layers[m]; ++l) {
        // The cast comes before the product, so large layers cannot overflow int.
        plan.machine_weights.push_back(static_cast<double>(arch.modspec_rows(m, l)) * arch.modspec_nodes[m][l]);
        hidden_units += arch.modspec_nodes[m][l];
      }
    }
    // The first joint layer sees the top layers of all modalities side by side: two of 16 nodes
    // give width 32, and 32 joint nodes then make 1024 weights. Each later joint layer takes the
    // one before it as input.
    double width = static_cast<double>(arch.modalities) * arch.top_size();
    for (int j = 0; j < arch.joint_layers; ++j) {
      plan.machine_weights.push_back(width * arch.joint_nodes[j]);
      width = arch.joint_nodes[j];
      hidden_units += arch.joint_nodes[j];
    }
    // An epoch of a machine passes its weights three times (up, down, up);
    // the fit passes every machine's once for the hidden states, then at
    // each step the class weights twice (the scores and the gradient).
    double all = 0;
    for (double w : plan.machine_weights) all += w;
    // Dividing by 3 puts the fit in the same unit as machine_weights, where one epoch's three
    // passes count once. With 2000 weights in all, 10 hidden units and 2 classes: (2000 + 1000 * 2
    // * 10 * 2) / 3 = 14000.
    plan.class_fit_weights = (all + class_fit_steps * 2 * hidden_units * r.number_of_classes) / 3;
    return plan;
  } catch (const std::exception&) {
    return {};
  }
}

run_plan configured_plan(const std::string& configuration) {
  run_plan plan;
  if (configuration.empty()) return plan;
  try {
    std::ostringstream echo;
    const run_configuration r = process_input_file(resolve_from(".", configuration), echo);
    plan.last_epoch = r.last_epoch();
    // Without a named criterion the plan keeps its default.
    if (r.validation_criterion) plan.criterion = criterion_named(*r.validation_criterion);
  } catch (const std::exception&) {
    // A fresh plan, because last_epoch may already be set when a later step throws; the caller
    // gets all defaults, not a mixture.
    return run_plan{};
  }
  return plan;
}

}  // namespace zornak::tool
