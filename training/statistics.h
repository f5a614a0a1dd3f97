// The two phases' statistics of one batch.
#pragma once

#include <iosfwd>
#include <vector>

#include "core/layout.h"
#include "inference/mean_field.h"
#include "training/batch_rule.h"

namespace zornak {

// Adds one network state to a statistics set and moves the running mean of
// the top layers (mean_count + 1). depORindep: 0 for the clamped phase, 1 for
// the free phase (message 2 for any other value).
void collect_expectation_estimates(const network_state& state, parameter_set& params, statistics_set& statistics,
                                   const architecture& arch, int depORindep);

// What the passes of both phases run with.
struct phase_settings {
  const architecture& arch;
  int steps = 0;  // K
  prediction_mode mode = prediction_mode::class_coupled;
};

// The states collected in one phase, one after the other (each the values of
// a network_state), so that the weight statistics of the whole phase can be
// added at its end: for every weight, the products of the states in their
// order, exactly as one collection after the other adds them.
struct state_history {
  void clear(const network_state& like);
  void add(const network_state& state);

  std::vector<double> values;
  size_t state_size = 0;
  int count = 0;
};

// Adds lower[r] * upper[c] of every stored state, in order, to every weight
// statistic; `like` gives the layout of the stored states. Shared among the
// team's members by rows.
void add_weight_statistics(const state_history& history, const network_state& like, statistics_set& statistics,
                           const architecture& arch, thread_team* team);

// The state and the pass scratch of one phase, sized once.
struct phase_workspace {
  phase_workspace(const architecture& arch, int classes, std::ostream& info, thread_team* team = nullptr)
      : state(arch, classes), passes(arch, classes, info, team) {}

  network_state state;
  pass_workspace passes;
  state_history history;
  std::vector<double> batch_visible;      // [m]: B x V[m], the batch's samples
  std::vector<double> batch_classes;      // B x C, their labels one-hot
  std::vector<double> first_layer_input;  // [m]: B x H[m][0], see pass_workspace
};

// Clamped phase: per sample of the batch K up passes, the collection, and
// the state's energy added to energy_sum. The weight statistics of the
// collections are added at the end of the phase (see state_history).
void obtain_data_dependent_estimates(const training_batch& batch, const phase_settings& phase, parameter_set& params,
                                     statistics_set& statistics, double& energy_sum, phase_workspace& work);

// Free phase: per particle one up pass, then K times down and up, the
// collection, and the visible and class values written back to the particle.
void obtain_data_independent_estimates(fantasy_particles& particles, const phase_settings& phase, parameter_set& params,
                                       statistics_set& statistics, phase_workspace& work);

// The model's own rule: per batch the clamped phase of the batch's samples
// and the free phase of the particles, which are the rule's chains.
class specified_rule final : public batch_rule {
 public:
  // steps: K, the passes of both phases.
  specified_rule(const architecture& arch, int classes, int steps, fantasy_particles& particles, thread_team* team,
                 std::ostream& info);

  void begin_epoch(int /*epoch*/) override {}
  void estimate(const training_batch& batch, parameter_set& params, batch_statistics& statistics,
                double& energy_sum) override;
  // The particles moved in place: nothing more to keep.
  chain_snapshot snapshot(fantasy_particles& /*particles*/) override { return {}; }

 private:
  phase_settings phase_;
  fantasy_particles& particles_;
  phase_workspace data_phase_;
  phase_workspace fantasy_phase_;
};

}  // namespace zornak
