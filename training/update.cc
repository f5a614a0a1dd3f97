/*
 * Turns the two phases' sums of a batch into a change of the parameters and applies it. The change
 * is read as well as written: it carries the momentum from batch to batch, so the caller keeps one
 * statistics_set for the whole run.
 */
#include "training/update.h"

namespace zornak {

void compute_modification_in_parameters(const learnable_arrays& params, const batch_statistics& statistics,
                                        const update_rates& rates, statistics_set& change) {
  const double B = statistics.samples;
  const double F = statistics.particles;
  const double learning_rate = rates.learning_rate;
  const double momentum = rates.momentum;
  const double decay = learning_rate * rates.weight_decay;
  double* delta = change.values.data();
  const double* W = params.values.data();
  const double* Sd = statistics.data_dependent.values.data();
  const double* Si = statistics.data_independent.values.data();
  const size_t weights = params.weight_count;
  const size_t all = params.values.size();
  // The weight arrays lie at the front of the values, so only entries below weight_count decay.
  for (size_t i = 0; i < weights; ++i) {
    delta[i] = delta[i] * momentum + (Sd[i] / B - Si[i] / F) * learning_rate - decay * W[i];
  }
  for (size_t i = weights; i < all; ++i) delta[i] = delta[i] * momentum + (Sd[i] / B - Si[i] / F) * learning_rate;
}

void update_parameters(parameter_set& params, const statistics_set& change, const architecture& arch,
                       const std::string& output_path, std::ostream& info, thread_team* team, qr_exchange qr_form) {
  std::vector<double>& W = params.learnable.values;
  const std::vector<double>& delta = change.values;
  for (size_t i = 0; i < W.size(); ++i) W[i] = W[i] + delta[i];
  // Comes after the addition, which can leave the square matrices no longer orthonormal.
  orthonormalize_top_matrices(params, arch, qr_form, output_path, info, team);
}

}  // namespace zornak
