// The two phases' statistics of one batch.
#pragma once

#include <span>

#include "layout.h"
#include "mean_field.h"

namespace zornak {

// Adds one network state to a statistics set and moves the running mean of
// the top layers (mean_count + 1). depORindep: 0 for the clamped phase, 1 for
// the free phase (message 2 for any other value).
void collect_expectation_estimates(const network_state& state, parameter_set& params, statistics_set& statistics,
                                   const architecture& arch, int depORindep);

// Clamped phase of batch b: per sample K up passes, the collection, and the
// state's energy added to epoch_mean_energy[epoch].
void obtain_data_dependent_estimates(const sample_set& training, const batch_table& batches, int b,
                                     network_state& data_state, parameter_set& params, statistics_set& statistics,
                                     const architecture& arch, int steps, std::span<double> epoch_mean_energy,
                                     int epoch, int prediction_mode, pass_workspace& ws);

// Free phase: per particle one up pass, then K times down and up, the
// collection, and the visible and class values written back to the particle.
void obtain_data_independent_estimates(fantasy_particles& particles, network_state& fantasy_state,
                                       parameter_set& params, statistics_set& statistics, const architecture& arch,
                                       int steps, int prediction_mode, pass_workspace& ws);

}  // namespace zornak
