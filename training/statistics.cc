/*
 * Turns the states of one batch into the sums a learning step is built from, once for states
 * clamped to samples and once for states that run free from the particles. Each phase settles one
 * state at a time, adds its bias, cross-covariance and offset sums at once, and stores a copy of
 * the state. The weight sums wait until the phase ends, when the stored copies are multiplied out
 * together and the work is shared among threads by matrix rows. Both phases move the same running
 * means in the parameters state by state, so the order of samples, particles and phases affects
 * the result.
 */
#include "training/statistics.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "formats/fantasy.h"
#include "inference/energy.h"
#include "inference/topology.h"
#include "model/kernels.h"
#include "model/thread_team.h"

namespace zornak {

namespace {

// The length of acc decides how far the loop runs, so values must hold at least as many elements.
void add_values(std::span<double> acc, std::span<const double> values) {
  for (size_t i = 0; i < acc.size(); ++i) acc[i] += values[i];
}

// Every weight statistic of the state, as (statistics matrix, lower layer,
// upper layer): acc[r][c] gets lower[r] * upper[c].
template <class Visit>
void for_each_weight_statistic(const network_state& state, statistics_set& acc, const architecture& arch,
                               Visit&& visit) {
  for_each_weight_array(arch, acc, [&](matrix_view& sum, layer_id lower, layer_id upper) {
    visit(sum, layer_of(state, lower), layer_of(state, upper));
  });
}

// Everything of a collection but the weight statistics: the bias sums, the
// cross-covariance and offset statistics, the running mean and mean_count.
void collect_unit_statistics(const network_state& state, parameter_set& params, statistics_set& acc,
                             const architecture& arch, int depORindep) {
  // Checked before any sum or mean changes, because the branches below treat whatever is not 0 as
  // the free phase.
  if (depORindep != 0 && depORindep != 1) {
    fail(format_message("2. ERROR. depORindep is having value %d...\n", depORindep));
  }
  const int M = arch.modalities;
  // Read once, so that all modalities average with the same count; the count itself rises after
  // the last of them.
  const double n = params.mean_count;

  for (int m = 0; m < M; ++m) {
    const int L = arch.modspec_layers[m];
    std::span<const double> z_m = state.modspec_state[m][L - 1];
    for (int l = 0; l < L; ++l) add_values(acc.modspec_bias[m][l], state.modspec_state[m][l]);

    // Cross-covariance with every partner r > m, with the means as they stood
    // when this collection started (mu[m] moves just below, mu[r] later).
    std::span<double> mu_m = params.modspec_top_mean(m);
    // This size also bounds the reads of z_r and mu_r below, so the top layers of all modalities
    // must be equally wide.
    const int T = static_cast<int>(z_m.size());
    for (int r = m + 1; r < M; ++r) {
      std::span<const double> z_r = state.modspec_state[r][arch.top(r)];
      std::span<const double> mu_r = params.modspec_top_mean(r);
      // Pairs are stored once, under the lower modality: with three modalities, the pair (1, 2)
      // lands in entry [1][0].
      double& entry = acc.crosscov_weights[m][r - m - 1];
      if (depORindep == 0) {
        // The diagonal part of the squared sum, with each square (z - mu)^2 expanded and z and mu
        // standing where z^2 and mu^2 would be. With z = 1 and mu = 0.5 a factor is 1 - 1 + 0.5 =
        // 0.5.
        double P = 0;
        for (int a = 0; a < T; ++a) {
          P += (z_r[a] - 2 * z_r[a] * mu_r[a] + mu_r[a]) * (mu_m[a] + z_m[a] - 2 * z_m[a] * mu_m[a]);
        }
        // The cross products of different units, each pair a < b visited once, hence the factor 2
        // when it joins the entry. The cost grows with the square of T.
        double Q = 0;
        for (int a = 0; a < T; ++a) {
          const double pair_a = (z_m[a] - mu_m[a]) * (z_r[a] - mu_r[a]);
          for (int b = a + 1; b < T; ++b) Q += pair_a * (z_m[b] - mu_m[b]) * (z_r[b] - mu_r[b]);
        }
        entry += 2 * Q + P;
      } else {
        // Squaring the whole sum yields diagonal and cross products in one go: terms 0.5 and 0.2
        // give 0.7^2 = 0.49, which is 0.25 + 0.04 + 2 * 0.1.
        double D = 0;
        for (int a = 0; a < T; ++a) D += (z_r[a] - mu_r[a]) * (z_m[a] - mu_m[a]);
        entry += D * D;
      }
    }

    // Must follow the partner loop, which needs the old mean. With n = 4, a mean of 0.5 and z = 1
    // the new mean is (2 + 1) / 5 = 0.6; with n = 0 the state replaces the mean outright.
    for (int a = 0; a < T; ++a) mu_m[a] = (n * mu_m[a] + z_m[a]) / (n + 1);

    double s = 0;
    // The clamped phase sums the values themselves, the free phase their squares, matching the
    // diagonal terms above.
    for (double z : z_m) s += depORindep == 0 ? z : z * z;
    acc.modality_offset[m] += 1 - s;
    add_values(acc.visible_bias[m], state.visible_state[m]);
  }

  for (int j = 0; j < arch.joint_layers; ++j) add_values(acc.joint_bias[j], state.joint_state[j]);
  add_values(acc.class_bias, state.class_state);
  params.mean_count += 1;
}

// The first layer's net input without the term from above for every sample
// of the batch, as the up passes would add it (bias, then the terms of
// topology.h before the one from above: class rows, visible rows; each element
// in that order), computed for the whole batch at once. False
// when a sample of the batch cannot be loaded: then the passes load and fail
// as usual.
bool compute_first_layer_inputs(const training_batch& batch, const architecture& arch, const parameter_set& params,
                                phase_workspace& work) {
  const int B = batch.batches.batch_size;
  const int C = static_cast<int>(work.state.class_state.size());
  const learnable_arrays& w = params.learnable;
  size_t visible = 0, hidden = 0;
  for (int m = 0; m < arch.modalities; ++m) {
    visible += static_cast<size_t>(arch.visible_nodes[m]);
    hidden += static_cast<size_t>(arch.modspec_nodes[m][0]);
  }
  // Old contents may remain after resize, which is harmless as the copies below overwrite them;
  // the one-hot labels need the explicit zeros.
  work.batch_visible.resize(visible * static_cast<size_t>(B));
  work.batch_classes.assign(static_cast<size_t>(B) * static_cast<size_t>(C), 0.0);
  work.first_layer_input.resize(hidden * static_cast<size_t>(B));
  for (int s = 0; s < B; ++s) {
    // The batch table counts samples from 1, the sample set from 0. All indices and labels are
    // checked here, before the loop below reads a row by them.
    const int sample = batch.batches.at(batch.index, s) - 1;
    if (sample < 0 || sample >= batch.samples.count()) return false;
    const int label = batch.samples.sample_labels[static_cast<size_t>(sample)];
    if (label < 0 || label >= C) return false;
    work.batch_classes[static_cast<size_t>(s) * static_cast<size_t>(C) + static_cast<size_t>(label)] = 1.0;
  }
  double* x = work.batch_visible.data();
  double* z = work.first_layer_input.data();
  for (int m = 0; m < arch.modalities; ++m) {
    const size_t V = static_cast<size_t>(arch.visible_nodes[m]);
    const int H = arch.modspec_nodes[m][0];
    for (int s = 0; s < B; ++s) {
      std::span<const double> row = batch.samples.sample_values.row(m, batch.batches.at(batch.index, s) - 1);
      for (double v : row) {
        if (!std::isfinite(v)) return false;
      }
      std::copy(row.begin(), row.end(), x + static_cast<size_t>(s) * V);
      std::copy(w.modspec_bias[m][0].begin(), w.modspec_bias[m][0].end(), z + static_cast<size_t>(s) * H);
    }
    // Estimated multiplications for this modality, passed on for sharing the work: B = 100, H =
    // 500, C = 10 and V = 784 give 39.7 million.
    const long products = static_cast<long>(B) * H * (C + static_cast<long>(V));
    net_terms(arch, params, layer_id::modspec(m, 0), pass_direction::up, prediction_mode::class_coupled,
              work.passes.wiring);
    // Members split the hidden units, not the samples, so no two write the same element, and each
    // element still receives its terms in wiring order.
    share_range(work.passes.team, H, products, smallest_shared_layer, 32, [&](int first, int last) {
      for (const net_term& term : work.passes.wiring) {
        // This term depends on the layer above, which changes from pass to pass, so it cannot be
        // computed ahead.
        if (term.from_above) continue;
        const bool from_class = term.source.which == layer_id::kind::class_layer;
        add_weighted_rows_block(z, static_cast<size_t>(H), *term.weights, from_class ? work.batch_classes.data() : x,
                                from_class ? static_cast<size_t>(C) : V, B, first, last);
      }
    });
    x += V * static_cast<size_t>(B);
    z += static_cast<size_t>(H) * static_cast<size_t>(B);
  }
  return true;
}

// Aims each modality's pointer at the row of sample s. The modalities' blocks lie one after the
// other: with B = 2 and first layers of 3 and 4 units, sample 1 starts at 3 and at 6 + 4 = 10. The
// pointers refer to the workspace's own buffer and hold until it is resized.
void point_at_first_layer_inputs(int s, const architecture& arch, phase_workspace& work) {
  const double* z = work.first_layer_input.data();
  const int B = static_cast<int>(work.batch_classes.size() / work.state.class_state.size());
  for (int m = 0; m < arch.modalities; ++m) {
    const size_t H = static_cast<size_t>(arch.modspec_nodes[m][0]);
    work.passes.first_layer_input[static_cast<size_t>(m)] = z + static_cast<size_t>(s) * H;
    z += H * static_cast<size_t>(B);
  }
}

}  // namespace

// The immediate form for a single state: the weight products are added right away instead of
// through a state_history.
void collect_expectation_estimates(const network_state& state, parameter_set& params, statistics_set& acc,
                                   const architecture& arch, int depORindep) {
  collect_unit_statistics(state, params, acc, arch, depORindep);
  for_each_weight_statistic(state, acc, arch,
                            [](matrix_view& sum, std::span<const double> lower, std::span<const double> upper) {
                              add_outer_product(sum, lower.data(), upper.data());
                            });
}

// Keeps the allocated values, so that later phases reuse the memory; only the count decides which
// states are valid.
void state_history::clear(const network_state& like) {
  state_size = like.values.size();
  count = 0;
}

void state_history::add(const network_state& state) {
  // One past the new state's last value: with size 10 and two states stored, end is 30 and the
  // copy fills 20 to 29.
  const size_t end = (static_cast<size_t>(count) + 1) * state_size;
  if (values.size() < end) values.resize(end);
  std::copy(state.values.begin(), state.values.end(), values.begin() + static_cast<long>(end - state_size));
  ++count;
}

void add_weight_statistics(const state_history& history, const network_state& like, statistics_set& acc,
                           const architecture& arch, thread_team* team) {
  if (history.count == 0) return;
  // Only addresses within `like` matter here, not its values: a layer's distance from the start is
  // the same in each stored copy, and state_size steps from one copy to the next.
  const double* base = like.values.data();
  const size_t stride = history.state_size;
  for_each_weight_statistic(like, acc, arch,
                            [&](matrix_view& sum, std::span<const double> lower, std::span<const double> upper) {
                              // The same layers in every stored state: their offsets within `like`.
                              const double* lowers = history.values.data() + (lower.data() - base);
                              const double* uppers = history.values.data() + (upper.data() - base);
                              const long work = static_cast<long>(sum.rows) * sum.cols * history.count;
                              // Splitting by rows of the sum gives each entry one writer, which
                              // adds the states in their stored order however many members share
                              // the work.
                              share_range(team, sum.rows, work, smallest_shared_block, 32, [&](int first, int last) {
                                add_outer_products(sum, lowers, stride, uppers, stride, history.count, first, last);
                              });
                            });
}

void obtain_data_dependent_estimates(const training_batch& batch, const phase_settings& phase, parameter_set& params,
                                     statistics_set& statistics, double& energy_sum, phase_workspace& work) {
  network_state& state = work.state;
  work.history.clear(state);
  const int B = batch.batches.batch_size;
  // Precomputed once for the batch; the values stay usable through the loop because the
  // collections move the running means and their count, not weights or biases. The wiring used
  // there is the class-coupled one, hence the test of the mode.
  const bool first_layers_known =
      phase.mode == prediction_mode::class_coupled && compute_first_layer_inputs(batch, phase.arch, params, work);
  for (int s = 0; s < B; ++s) {
    initialize_state_to_zero(state);
    load_input_to_visible_nodes(batch.batches, batch.index, s, batch.samples, state);
    load_input_to_class_nodes(batch.batches, batch.index, s, batch.samples, state);
    if (first_layers_known) point_at_first_layer_inputs(s, phase.arch, work);
    for (int k = 0; k < phase.steps; ++k) go_up(state, params, phase.arch, work.passes, phase.mode);
    // The pointers belong to sample s alone, so they are reset before the workspace serves the
    // energy or another sample.
    std::fill(work.passes.first_layer_input.begin(), work.passes.first_layer_input.end(), nullptr);
    collect_unit_statistics(state, params, statistics, phase.arch, 0);
    work.history.add(state);
    // Runs after the collection, so the energy is given parameters whose running means already
    // include this state.
    compute_energy_of_the_system({&energy_sum, 1}, 0, state, params, phase.arch, work.passes);
  }
  add_weight_statistics(work.history, state, statistics, phase.arch, work.passes.team);
}

void obtain_data_independent_estimates(fantasy_particles& particles, const phase_settings& phase, parameter_set& params,
                                       statistics_set& statistics, phase_workspace& work) {
  network_state& state = work.state;
  work.history.clear(state);
  for (int p = 0; p < particles.count(); ++p) {
    initialize_state_to_zero(state);
    load_fantasy_to_visible_nodes(p, particles.fantasy_visible, state);
    load_fantasy_to_class_nodes(p, particles, state.class_state);
    // A particle keeps only visible and class values, so the hidden layers start from zero and
    // need this pass before the first pass down.
    go_up(state, params, phase.arch, work.passes, phase.mode);
    for (int k = 0; k < phase.steps; ++k) {
      go_down(state, params, phase.arch, work.passes, phase.mode);
      go_up(state, params, phase.arch, work.passes, phase.mode);
    }
    collect_unit_statistics(state, params, statistics, phase.arch, 1);
    work.history.add(state);
    // The next batch continues from these values, which makes the particles persistent chains.
    save_visible_class_nodes_to_fantasy(p, particles, state);
  }
  add_weight_statistics(work.history, state, statistics, phase.arch, work.passes.team);
}

// The architecture and the particles are held by reference and must outlive the rule. Each phase
// has a workspace of its own.
specified_rule::specified_rule(const architecture& arch, int classes, int steps, fantasy_particles& particles,
                               thread_team* team, std::ostream& info)
    : phase_{arch, steps, prediction_mode::class_coupled},
      particles_(particles),
      data_phase_(arch, classes, info, team),
      fantasy_phase_(arch, classes, info, team) {}

void specified_rule::estimate(const training_batch& batch, parameter_set& params, batch_statistics& statistics,
                              double& energy_sum) {
  // The clamped phase goes first, so the free phase starts with means already moved by the batch.
  // Together they raise mean_count by the batch size plus the number of particles.
  obtain_data_dependent_estimates(batch, phase_, params, statistics.data_dependent, energy_sum, data_phase_);
  obtain_data_independent_estimates(particles_, phase_, params, statistics.data_independent, fantasy_phase_);
}

}  // namespace zornak
