// The running average of the learnable parameters over the batches of the
// last epochs, which the sampled rule can evaluate in place of the parameters
// themselves (`average_epochs`, -A N). After batch k of a run (counted from 1
// over every epoch) the average moves towards the parameters by
// max(1 / k, 1 / (N x batches an epoch)): the plain mean of every batch so
// far until N epochs of batches, then an exponential mean with that horizon.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/layout.h"

namespace zornak {

class parameter_average {
 public:
  // epochs 0: no average; the parameters are evaluated as they are.
  parameter_average(const architecture& arch, int classes, int epochs, int batches_per_epoch);

  [[nodiscard]] bool active() const { return epochs_ > 0; }

  // At a fresh start the average is the parameters.
  void start(const parameter_set& params);
  // The average exactly as a run state holds it.
  void restore(std::span<const double> values);
  // The parameters after batch `batch_number` of the run (from 1).
  void add(const parameter_set& params, long long batch_number);

  // What evaluation classifies with: params when there is no average, else
  // the average's learnable values with the running means of params.
  [[nodiscard]] const parameter_set& evaluated(const parameter_set& params);

  [[nodiscard]] std::span<const double> values() const { return values_; }

 private:
  int epochs_;
  int batches_per_epoch_;
  std::vector<double> values_;
  std::optional<parameter_set> evaluated_;  // made when the average is active
};

}  // namespace zornak
