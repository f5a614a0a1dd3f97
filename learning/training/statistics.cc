/*
 * Gathers the sums from which one batch's parameter change is made: one set from states clamped to
 * training samples, one from the free-running fantasy particles. Both phases bring a network state
 * to its final values by passes and then hand it to the same collection routine, which adds to the
 * set without clearing it, so the caller zeroes each set first. The collection also moves the
 * running means and their count in the parameters. Both phases share these, so the order in which
 * states are collected affects the result.
 */
#include "statistics.h"

#include "energy.h"
#include "error.h"
#include "fantasy.h"
#include "kernels.h"

namespace zornak {

namespace {

// acc[a][b] += lower[a] * upper[b]
void add_outer_product(const matrix_view& acc, std::span<const double> lower, std::span<const double> upper) {
  add_outer_product(acc, lower.data(), upper.data());
}

void add_values(std::span<double> acc, std::span<const double> values) {
  for (size_t i = 0; i < acc.size(); ++i) acc[i] += values[i];
}

}  // namespace

void collect_expectation_estimates(const network_state& state, parameter_set& params, statistics_set& acc,
                                   const architecture& arch, int depORindep) {
  if (depORindep != 0 && depORindep != 1) {
    fail(format_message("2. ERROR. depORindep is having value %d...\n", depORindep));
  }
  const int M = arch.modalities;
  // The number of states already in the means. It is read once and raised after the loop over
  // modalities, so that every modality's mean is updated with the same count.
  const double n = params.mean_count;

  for (int m = 0; m < M; ++m) {
    const int L = arch.modspec_layers[m];
    std::span<const double> z_m = state.modspec_state[m][L - 1];
    add_outer_product(acc.modspec_weights[m][0], state.visible_state[m], state.modspec_state[m][0]);
    for (int l = 1; l < L; ++l) {
      add_outer_product(acc.modspec_weights[m][l], state.modspec_state[m][l - 1], state.modspec_state[m][l]);
    }
    add_outer_product(acc.modspec_weights[m][L], z_m, state.joint_state[0]);
    for (int l = 0; l < L; ++l) {
      add_outer_product(acc.class_modspec_weights[m][l], state.class_state, state.modspec_state[m][l]);
      add_values(acc.modspec_bias[m][l], state.modspec_state[m][l]);
    }

    // Cross-covariance with every partner r > m, with the means as they stood
    // when this collection started (mu[m] moves just below, mu[r] later).
    std::span<double> mu_m = params.modspec_top_mean(m);
    // The loops below index the partner's state and mean up to T as well, so its top layer must be
    // at least as wide as this one.
    const int T = static_cast<int>(z_m.size());
    for (int r = m + 1; r < M; ++r) {
      std::span<const double> z_r = state.modspec_state[r][arch.top(r)];
      std::span<const double> mu_r = params.modspec_top_mean(r);
      // Each pair is stored once, under its lower modality: with three modalities, pair (0,2) is
      // entry 1 of row 0 and pair (1,2) is entry 0 of row 1.
      double& entry = acc.crosscov_weights[m][r - m - 1];
      if (depORindep == 0) {
        double P = 0;
        for (int a = 0; a < T; ++a) {
          P += (z_r[a] - 2 * z_r[a] * mu_r[a] + mu_r[a]) * (mu_m[a] + z_m[a] - 2 * z_m[a] * mu_m[a]);
        }
        double Q = 0;
        for (int a = 0; a < T; ++a) {
          const double pair_a = (z_m[a] - mu_m[a]) * (z_r[a] - mu_r[a]);
          // Each pair a < b is visited once; the factor 2 below counts it in both orders. Products
          // 0.5 and 0.2 give Q = 0.1. With a single unit Q stays 0.
          for (int b = a + 1; b < T; ++b) Q += pair_a * (z_m[b] - mu_m[b]) * (z_r[b] - mu_r[b]);
        }
        entry += 2 * Q + P;
      } else {
        double D = 0;
        // Squaring the sum brings in the equal-index terms and both orders of each pair: products
        // 0.5 and 0.2 give 0.7 * 0.7 = 0.49.
        for (int a = 0; a < T; ++a) D += (z_r[a] - mu_r[a]) * (z_m[a] - mu_m[a]);
        entry += D * D;
      }
    }

    // Writes straight into the parameters. With n = 3, a mean of 0.5 and a new value of 0.9 it
    // gives (1.5 + 0.9) / 4 = 0.6.
    for (int a = 0; a < T; ++a) mu_m[a] = (n * mu_m[a] + z_m[a]) / (n + 1);

    double s = 0;
    // The clamped phase sums the values, the free phase their squares; the two agree when every
    // value is 0 or 1. For 0.6 and 0.8 the offset gets -0.4 when clamped and 0 when free.
    for (double z : z_m) s += depORindep == 0 ? z : z * z;
    acc.modality_offset[m] += 1 - s;
    add_values(acc.visible_bias[m], state.visible_state[m]);
  }

  for (int j = 0; j + 1 < arch.joint_layers; ++j) {
    add_outer_product(acc.joint_weights[j], state.joint_state[j], state.joint_state[j + 1]);
  }
  for (int j = 0; j < arch.joint_layers; ++j) {
    add_outer_product(acc.class_joint_weights[j], state.class_state, state.joint_state[j]);
    add_values(acc.joint_bias[j], state.joint_state[j]);
  }
  add_values(acc.class_bias, state.class_state);
  params.mean_count += 1;
}

void obtain_data_dependent_estimates(const training_batch& batch, const phase_settings& phase, parameter_set& params,
                                     statistics_set& statistics, double& energy_sum, phase_workspace& work) {
  network_state& state = work.state;
  for (int s = 0; s < batch.batches.batch_size; ++s) {
    initialize_state_to_zero(state);
    load_input_to_visible_nodes(batch.batches, batch.index, s, batch.samples, state);
    load_input_to_class_nodes(batch.batches, batch.index, s, batch.samples, state);
    for (int k = 0; k < phase.steps; ++k) go_up(state, params, phase.arch, work.passes, phase.mode);
    collect_expectation_estimates(state, params, statistics, phase.arch, 0);
    // Runs after the collection, so the parameters passed here already carry the means moved by
    // this sample.
    compute_energy_of_the_system({&energy_sum, 1}, 0, state, params, phase.arch, work.passes);
  }
}

void obtain_data_independent_estimates(fantasy_particles& particles, const phase_settings& phase, parameter_set& params,
                                       statistics_set& statistics, phase_workspace& work) {
  network_state& state = work.state;
  for (int p = 0; p < particles.count(); ++p) {
    initialize_state_to_zero(state);
    load_fantasy_to_visible_nodes(p, particles.fantasy_visible, state);
    load_fantasy_to_class_nodes(p, particles, state.class_state);
    // A particle keeps just its visible and class values, so the hidden layers must be filled from
    // them before the first down pass.
    go_up(state, params, phase.arch, work.passes, phase.mode);
    for (int k = 0; k < phase.steps; ++k) {
      go_down(state, params, phase.arch, work.passes, phase.mode);
      go_up(state, params, phase.arch, work.passes, phase.mode);
    }
    collect_expectation_estimates(state, params, statistics, phase.arch, 1);
    // The next call starts from these values, so a particle's chain continues from batch to batch.
    save_visible_class_nodes_to_fantasy(p, particles, state);
  }
}

}  // namespace zornak
