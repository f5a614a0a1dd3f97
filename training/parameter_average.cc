/*
 * Keeps the running average in a flat vector beside the live parameters. start or restore must
 * size that vector before add, whose loop runs over its length; evaluated copies it into one
 * reused parameter set, so a later call overwrites what an earlier one returned.
 */
#include "training/parameter_average.h"

#include <algorithm>

namespace zornak {

parameter_average::parameter_average(const architecture& arch, int classes, int epochs, int batches_per_epoch)
    : epochs_(epochs), batches_per_epoch_(batches_per_epoch) {
  if (active()) evaluated_.emplace(arch, classes);
}

void parameter_average::start(const parameter_set& params) {
  if (active()) values_ = params.learnable.values;
}

void parameter_average::restore(std::span<const double> values) { values_.assign(values.begin(), values.end()); }

void parameter_average::add(const parameter_set& params, long long batch_number) {
  if (!active()) return;
  const double horizon = static_cast<double>(epochs_) * batches_per_epoch_;
  // With 2 epochs of 100 batches, batch 50 moves by 1/50 and batch 1000 by 1/200.
  const double rate = std::max(1.0 / static_cast<double>(batch_number), 1.0 / horizon);
  const std::vector<double>& p = params.learnable.values;
  for (size_t i = 0; i < values_.size(); ++i) values_[i] += (p[i] - values_[i]) * rate;
}

const parameter_set& parameter_average::evaluated(const parameter_set& params) {
  if (!active()) return params;
  parameter_set& shown = *evaluated_;
  std::copy(values_.begin(), values_.end(), shown.learnable.values.begin());
  shown.top_mean_values = params.top_mean_values;
  shown.mean_count = params.mean_count;
  shown.refresh_transposed();
  return shown;
}

}  // namespace zornak
