#include "runs/pretraining_progress.h"

#include <algorithm>

#include "formats/result_files.h"

namespace zornak {

namespace fs = std::filesystem;

pretraining_reading read_pretraining(const fs::path& log_path, int machines) {
  pretraining_reading p;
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
  size_t first = lines.size() - 1;
  int machine = 1;
  for (size_t k = 1; k < lines.size(); ++k) machine += lines[k].machine != lines[k - 1].machine;
  while (first > 0 && lines[first - 1].machine == last.machine) --first;
  if (machines > 0 && machine >= machines && last.epoch >= last.epochs) {
    p.what = pretraining_reading::phase::fitting;
    p.done = 1;
    return p;
  }
  p.what = pretraining_reading::phase::training;
  p.machine = last.machine;
  p.machine_number = machine;
  p.epoch = last.epoch;
  p.epochs = last.epochs;
  p.error_text = last.error_text;
  const int total_epochs = std::max(machines, machine) * last.epochs;
  p.done = static_cast<double>((machine - 1) * last.epochs + last.epoch) / total_epochs;
  // The pace of this machine's epochs so far.
  const pretraining_epoch& start = lines[first];
  if (last.epoch > start.epoch && last.time > start.time) {
    const double per_epoch = static_cast<double>(last.time - start.time) / (last.epoch - start.epoch);
    p.seconds_this_machine = per_epoch * (last.epochs - last.epoch);
    if (machines > 0) p.seconds_left = p.seconds_this_machine + per_epoch * last.epochs * (machines - machine);
  }
  return p;
}

}  // namespace zornak
