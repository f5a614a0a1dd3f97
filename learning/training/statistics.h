// The two phases' statistics of one batch.
#pragma once

#include <iosfwd>

#include "layout.h"
#include "mean_field.h"

namespace zornak {

// Adds one network state to a statistics set and moves the running mean of
// the top layers (mean_count + 1). depORindep: 0 for the clamped phase, 1 for
// the free phase (message 2 for any other value).
void collect_expectation_estimates(const network_state& state, parameter_set& params, statistics_set& statistics,
                                   const architecture& arch, int depORindep);

// The batch of the clamped phase: row `index` of the batch table.
struct training_batch {
  const sample_set& samples;
  const batch_table& batches;
  int index = 0;
};

// What the passes of both phases run with.
struct phase_settings {
  const architecture& arch;
  int steps = 0;  // K
  prediction_mode mode = prediction_mode::class_coupled;
};

// The state and the pass scratch of one phase, sized once.
struct phase_workspace {
  phase_workspace(const architecture& arch, int classes, std::ostream& info, thread_team* team = nullptr)
      : state(arch, classes), passes(arch, classes, info, team) {}

  network_state state;
  pass_workspace passes;
};

// Clamped phase: per sample of the batch K up passes, the collection, and
// the state's energy added to energy_sum.
void obtain_data_dependent_estimates(const training_batch& batch, const phase_settings& phase, parameter_set& params,
                                     statistics_set& statistics, double& energy_sum, phase_workspace& work);

// Free phase: per particle one up pass, then K times down and up, the
// collection, and the visible and class values written back to the particle.
void obtain_data_independent_estimates(fantasy_particles& particles, const phase_settings& phase, parameter_set& params,
                                       statistics_set& statistics, phase_workspace& work);

}  // namespace zornak
