/*
 * Turns the two phases' summed statistics into a parameter change and adds it to the parameters,
 * both as passes over flat arrays that must share one layout and length.
 */
#include "update.h"

namespace zornak {

void compute_modification_in_parameters(const learnable_arrays& params, statistics_set& change, double learning_rate,
                                        double momentum, double weight_decay,
                                        const statistics_set& data_dependent_statistics,
                                        const statistics_set& data_independent_statistics, int batch_size,
                                        int fantasy_count) {
  const double B = batch_size;
  const double F = fantasy_count;
  const double decay = learning_rate * weight_decay;
  double* delta = change.values.data();
  const double* W = params.values.data();
  const double* Sd = data_dependent_statistics.values.data();
  const double* Si = data_independent_statistics.values.data();
  const size_t weights = params.weight_count;
  const size_t all = params.values.size();
  for (size_t i = 0; i < weights; ++i) {
    // The old change is scaled, not discarded. With change 0.1, momentum 0.5, averages 2 and 1.5,
    // rate 0.1, weight decay 0.01 and weight 1, the result is 0.05 + 0.05 - 0.001 = 0.099.
    delta[i] = delta[i] * momentum + (Sd[i] / B - Si[i] / F) * learning_rate - decay * W[i];
  }
  // The values from weight_count on get no decay.
  for (size_t i = weights; i < all; ++i) delta[i] = delta[i] * momentum + (Sd[i] / B - Si[i] / F) * learning_rate;
}

void update_parameters(learnable_arrays& params, const statistics_set& change) {
  double* W = params.values.data();
  const double* delta = change.values.data();
  for (size_t i = 0; i < params.values.size(); ++i) W[i] = W[i] + delta[i];
}

}  // namespace zornak
