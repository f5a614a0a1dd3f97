// The sampled training rule: whole batches at once, persistent chains moved by
// seeded Gibbs sampling, statistics that are the energy's own derivatives in
// both phases, and the gradient of the class cross-entropy of the model's
// classification by probability beside them.
//
// Per batch:
// - clamped phase: the batch's samples with their labels, K mean-field up
//   passes for all of them together (the block passes of classification);
// - free phase: every chain takes `gibbs_sweeps` sweeps of block Gibbs
//   sampling, layer after layer: the hidden layers below the top and the
//   joint layers are sampled from their logistic probabilities, the class
//   layer from its softmax, the top modality-specific layers (continuous:
//   rescaled to unit norm) and the visible layers (real values) take their
//   mean-field values;
// - the statistic of every parameter is -dE/dparameter at each state, summed
//   over the states of the phase (the same function in both phases);
// - the class cross-entropy of the free up and down pass from a zero state
//   (the classification by probability) is differentiated through both
//   passes, the cross-covariance term held fixed, and its ascent direction,
//   times the discriminative weight, joins the clamped statistics;
//   (optionally with dropout, a warm-up of that weight over the first epochs,
//   a weight decay of the class layer's weights of its own, and modalities
//   left absent, classified as the inference with absent modalities does);
// - optionally, the class cross-entropy of the classification by energy
//   (softmax of the negative energies of the class-clamped states) joins
//   them too, times its own weight: it keeps those energies ordered, which
//   the other class term alone does not;
// - the running means of the top layers move once, by the B + F states of
//   the batch.
// Random numbers come from one generator per chain, so the results do not
// depend on how the chains are shared among threads.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <vector>

#include "core/layout.h"
#include "inference/absent_modalities.h"
#include "inference/block_passes.h"
#include "inference/topology.h"
#include "training/statistics.h"
#include "training/update.h"

namespace zornak {

class thread_team;

// The settings of the sampled rule.
struct sampled_rule_settings {
  std::uint64_t seed = 1;              // -S: the chains' generators
  double discriminative_weight = 100;  // -D: weight of the class cross-entropy's gradient
  int gibbs_sweeps = 1;                // -G: sweeps of every chain per batch
  // The regularisation of the class term; the defaults switch it off.
  double input_dropout = 0;       // -X: share of visible values dropped in the class gradient's passes
  double hidden_dropout = 0;      // -H: share of hidden units below the top layers dropped there
  int class_warmup = 0;           // -W: epochs over which the discriminative weight rises to its value
  double class_weight_decay = 0;  // -Y: weight decay of the class term's own, times the discriminative weight
  // Training for absent modalities: in the class gradient's passes each
  // modality of a row is absent with this probability (at least one kept).
  double modality_dropout = 0;  // -M
  // The cycles of the passes of a row with an absent modality: as many as
  // zornak predict takes at most by default.
  int absent_cycles = settling{}.most_cycles;
  double energy_weight = 0;  // -N: weight of the class cross-entropy's gradient of the classification by energy
};

// One splitmix64 generator per chain.
struct chain_generators {
  // Chain p starts from a state derived from seed and p.
  void seed(std::uint64_t seed, int chains);
  // A uniform value in [0, 1) from chain p's generator (53 random bits).
  double uniform(int p);

  std::vector<std::uint64_t> states;
};

// Every statistic of the states in rows 0..count-1 of a block, added to acc:
// the value of -dE/dparameter at each state, where E is the system energy
// with the running means as params holds them.
void add_state_statistics(const state_block& states, int count, const parameter_set& params, statistics_set& acc,
                          const architecture& arch, thread_team* team);

// Dropout in the class gradient's passes: each visible value, and each unit
// of a hidden layer below the top layers, of a row is dropped (set to 0) with
// its probability and otherwise scaled by 1 / (1 - probability); a hidden
// unit is dropped in the up and the down pass alike. Whether a unit is
// dropped depends on the key, the layer, the row and the unit alone, so a
// resumed run draws the same masks without a generator to store.
struct dropout_masks {
  double input = 0;       // probability of dropping a visible value
  double hidden = 0;      // probability of dropping a hidden unit below the top layers
  std::uint64_t key = 0;  // one per batch of a run
  [[nodiscard]] bool kept(layer_id layer, int row, int unit, double probability) const;
};

// Which modalities of a row the class gradient's passes leave absent: each
// with the probability, and when that leaves none, the one a further draw
// names is kept. The draws depend on the key, the row and the modality
// alone, as the dropout masks' do.
void draw_absent_modalities(std::uint64_t key, int row, int modalities, double probability,
                            std::span<unsigned char> absent);

// The ascent direction of the sum over rows 0..count-1 of log p(label | x),
// p the class distribution of the free up and down pass from a zero state,
// added to acc; `labels` holds the 0-based label of each row, whose visible
// values are in forward.block (dropped there in place when ws.dropout says
// so). Leaves forward.block in the state after the down pass. The
// cross-covariance term is held fixed.
// With absent modalities (ws.absent_rows > 0), p is that of the inference
// with absent modalities (absent_modalities.h) for rows 0..absent_rows-1:
// an absent modality's visible values start at the neutral values
// logistic(visible bias), whatever forward.block holds there, and
// ws.absent_cycles cycles of an up pass, the down pass and the absent
// visible values from their first layers run, the last without the visible
// values; the rows after them are complete and take the passes above.
struct discriminative_workspace {
  discriminative_workspace(const architecture& arch, int classes, int capacity, std::ostream& info, thread_team* team);
  // Makes room for rows with absent modalities, `cycles` cycles each.
  void allow_absent_modalities(const architecture& arch, int classes, int cycles);

  block_workspace forward;
  state_block up;                  // the state after the up pass
  state_block up_delta;            // d log p / d (up state)
  state_block down_delta;          // d log p / d (down state)
  std::vector<double> up_norms;    // [m][row]: the top layers' norms before rescaling
  std::vector<double> down_norms;  // the same in the down pass
  std::vector<double> net_delta;   // capacity x the largest layer
  dropout_masks dropout;           // none by default
  pass_record passes;              // the passes' steps, run in reverse for the gradient
  // Rows 0..absent_rows-1 lack the modalities flagged in absent
  // ([row * M + m]); the other rows are complete.
  std::vector<unsigned char> absent;
  int absent_rows = 0;
  int absent_cycles = 1;
  // With absent modalities: every version of the state (0: as loaded; 2k - 1
  // and 2k: cycle k's up and down pass), its gradient and its top layers'
  // norms ([m][row]).
  std::vector<state_block> cycle_states;
  std::vector<state_block> cycle_deltas;
  std::vector<std::vector<double>> cycle_norms;
};
void add_class_likelihood_gradient(std::span<const int> labels, int count, const parameter_set& params,
                                   statistics_set& acc, const architecture& arch, discriminative_workspace& ws);

// The ascent direction of the sum over rows 0..count-1 of log q(label | x),
// q = softmax(-E_c) the classification by energy: E_c the energy of the state
// after the class-clamped up pass of class c, the classes one after the other
// from a zero state, exactly as classification runs them. Each E_c is
// differentiated at its state, the state held fixed (at a fixed point of the
// mean field the free energy's derivative is the energy's there):
//   sum over c of (1[c = label] - q_c) times -dE/dparameter at state c,
// added to acc. The caller loads the rows' visible values into
// ws.passes.block; ws.states then holds the class-clamped states (row
// c * capacity + s for class c of row s) and ws.energies their energies.
struct energy_class_workspace {
  energy_class_workspace(const architecture& arch, int classes, int capacity, std::ostream& info, thread_team* team);

  block_workspace passes;
  state_block states;               // [c][row]: the state of class c, in C blocks of capacity rows
  state_block weighted;             // the same states, row by row times their weight
  std::vector<double> energies;     // [row][c]
  std::vector<double> row_weights;  // [c][row]: 1[c = label] - q_c
};
void add_energy_class_gradient(std::span<const int> labels, int count, const parameter_set& params, statistics_set& acc,
                               const architecture& arch, energy_class_workspace& ws);

class sampled_rule final : public batch_rule {
 public:
  // steps: K, the mean-field up passes of the clamped phase.
  sampled_rule(const architecture& arch, int classes, int batch_size, int chain_count, int steps,
               const sampled_rule_settings& settings, thread_team* team, std::ostream& info);

  // The chains start at the particles' visible and class values, their hidden
  // layers from one mean-field up pass; the generators from the seed and the
  // epoch the run starts at.
  void start_chains(const fantasy_particles& particles, const parameter_set& params, int starting_epoch);
  // The chains and generators exactly as a run state holds them.
  void restore_chains(std::span<const double> chain_values, std::span<const std::uint64_t> generator_states);

  // Sets what depends on the epoch (0-based) the next batches belong to: the
  // discriminative weight of the warm-up and the dropout masks' keys.
  void begin_epoch(int epoch) override;

  // The statistics of one batch: statistics.data_dependent gets the clamped
  // states' sums plus the discriminative term, statistics.data_independent
  // the chains' sums; the running means move once; the clamped states'
  // energies are added to energy_sum.
  void estimate(const training_batch& batch, parameter_set& params, batch_statistics& statistics,
                double& energy_sum) override;

  // The chains' visible and class values into the particles (for the
  // checkpoint's fantasy file).
  void save_particles(fantasy_particles& particles) const;
  // The particles saved, and the chains and their generators for the run
  // state.
  chain_snapshot snapshot(fantasy_particles& particles) override;

  std::span<const double> chain_values() const { return chains_.block.values; }
  std::span<const std::uint64_t> generator_states() const { return generators_.states; }

 private:
  void sweep(const parameter_set& params);
  // The class layer's weights times the class weight decay and the rows,
  // taken from the class gradient.
  void add_class_weight_decay(const parameter_set& params, int rows);
  void sample_layer(const double* z, matrix_view& layer);
  // With modality dropout: draws the batch's absent modalities, and puts the
  // rows in the order the class gradient takes them (rows with an absent
  // modality first) with their labels.
  void arrange_absent_rows(const training_batch& batch, std::uint64_t key);

  const architecture& arch_;
  sampled_rule_settings settings_;
  int epoch_ = 0;
  double discriminative_weight_;  // this epoch's: the warm-up's share of the setting
  int steps_;
  int batch_size_;
  int chain_count_;
  thread_team* team_;
  block_workspace clamped_;
  block_workspace chains_;
  discriminative_workspace discriminative_;
  chain_generators generators_;
  statistics_set class_gradient_;
  energy_class_workspace energy_class_;
  statistics_set energy_gradient_;
  std::vector<int> labels_;
  std::vector<double> energies_;
  std::vector<unsigned char> row_absent_;  // one row's draws
  std::vector<int> row_order_;             // [r]: the batch's row the class gradient takes at r
  std::vector<int> class_labels_;          // their labels
};

// The number of values of F chains (every layer of each).
[[nodiscard]] size_t chain_value_count(const architecture& arch, int classes, int chains);

// Fresh chains for the sampled rule: particle p takes the visible values and
// the label of the training sample at position p of the batch table (read
// row by row, from the start again when F exceeds it).
void start_particles_from_data(fantasy_particles& particles, const sample_set& training, const batch_table& batches);

}  // namespace zornak
