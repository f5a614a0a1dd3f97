#include "runs/pretraining_progress.h"

#include <algorithm>

#include "formats/result_files.h"

namespace zornak {

namespace fs = std::filesystem;

pretraining_reading read_pretraining(const fs::path& log_path, const pretraining_plan& plan) {
  pretraining_reading p;
  const int machines = plan.machines();
  p.machines = machines;
  std::error_code ec;
  if (!fs::exists(log_path, ec)) return p;
  const pretraining_log log = read_pretraining_log(log_path.string());
  if (!log.class_fit.empty()) {
    p.what = pretraining_reading::phase::class_fitted;
    p.class_fit = log.class_fit;
    p.done = 1;
    p.seconds_left = 0;
    return p;
  }
  if (log.epochs.empty()) {
    p.what = pretraining_reading::phase::started;
    return p;
  }
  const std::vector<pretraining_epoch>& lines = log.epochs;
  const pretraining_epoch& last = lines.back();
  int machine = 1;
  for (size_t k = 1; k < lines.size(); ++k) machine += lines[k].machine != lines[k - 1].machine;
  // The weights of the n-th machine (1-based); 1 each when the plan does not know them.
  const auto weights = [&](int n) { return n <= machines ? plan.machine_weights[static_cast<size_t>(n - 1)] : 1.0; };
  // Seconds per epoch and weight, from the first epoch line to the last.
  double pace = -1;
  {
    double work = 0;
    int number = 1;
    for (size_t k = 1; k < lines.size(); ++k) {
      const pretraining_epoch& before = lines[k - 1];
      if (lines[k].machine == before.machine) {
        work += weights(number) * (lines[k].epoch - before.epoch);
      } else {
        work += weights(number) * (before.epochs - before.epoch);
        work += weights(++number) * lines[k].epoch;
      }
    }
    // The log's times are whole seconds: a pace from fewer than three is
    // not told.
    if (work > 0 && last.time >= lines.front().time + 3)
      pace = static_cast<double>(last.time - lines.front().time) / work;
  }
  const double class_fit = machines > 0 ? plan.class_fit_weights : 0;
  if (machines > 0 && machine >= machines && last.epoch >= last.epochs) {
    p.what = pretraining_reading::phase::fitting;
    p.done = 1;
    if (pace >= 0) p.seconds_left = p.seconds_class_fit = pace * class_fit;
    return p;
  }
  p.what = pretraining_reading::phase::training;
  p.machine = last.machine;
  p.machine_number = machine;
  p.epoch = last.epoch;
  p.epochs = last.epochs;
  p.error_text = last.error_text;
  // The share done, by the work of the machines' epochs and of the class fit.
  double all = class_fit, done = 0;
  for (int n = 1; n <= std::max(machines, machine); ++n) {
    all += weights(n) * last.epochs;
    if (n < machine) done += weights(n) * last.epochs;
  }
  done += weights(machine) * last.epoch;
  p.done = all > 0 ? done / all : 0;
  if (pace >= 0) {
    p.seconds_this_machine = pace * weights(machine) * (last.epochs - last.epoch);
    if (machines > 0) {
      p.seconds_class_fit = pace * class_fit;
      p.seconds_left = pace * (all - done);
    }
  }
  return p;
}

}  // namespace zornak
