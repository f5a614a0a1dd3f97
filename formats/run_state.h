// The run state: what a checkpoint pair does not hold but a resumed run needs
// to continue exactly where the interrupted one stood. It lies beside the
// pair of its epoch ("run_state_epoch%d.txt") and is written, renamed and
// removed with it. Real values are written in hexadecimal, so they read back
// bit for bit: the current learning rate, the last parameter change (the
// momentum term), and the unrounded parameters, running means, fantasy
// particles and epoch energies that the pair holds to six decimals. Its last
// line before "end" is the digest of everything above it: a state edited or
// damaged after it was written is not used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/layout.h"
#include "formats/run_configuration.h"

namespace zornak {

// The options and sizes that a run's state depends on; a state is used only
// by a run with the same ones.
struct run_identity {
  int steps = 0;  // K
  int batches = 0;
  int batch_size = 0;
  int fantasy_particles = 0;
  int classes = 0;
  int training_samples = 0;
  int test_samples = 0;
  double learning_rate = 0;  // as given with -l
  double momentum = 0;
  double weight_decay = 0;
  // With the sampled rule, every optional key of the identity
  // (configuration_key::identity), the rule among them, with its value or
  // default (see settle); empty with the specified rule.
  run_configuration settings;
  // The validation samples (-V): the digest of the list, 0 without one.
  std::uint64_t validation_digest = 0;

  bool sampled_rule() const { return settings.sampled_rule(); }
  bool operator==(const run_identity&) const = default;
};

// The identity settings of a run with these optional keys given.
[[nodiscard]] run_configuration identity_settings(const run_configuration& given);

// Where two identities differ first, as "gibbs_sweeps (-G): 2 in the state,
// 3 now"; nothing when they are the same.
[[nodiscard]] std::optional<std::string> identity_difference(const run_identity& recorded, const run_identity& now);

struct run_state {
  int epoch = 0;
  run_identity identity;
  std::uint64_t parameters_digest = 0;  // of the pair's parameter file
  std::uint64_t fantasy_digest = 0;     // of the pair's fantasy file
  double learning_rate = 0;             // decayed, for the next epoch
  int mean_count = 0;
  std::vector<double> parameter_change;
  std::vector<double> parameters;  // the ten learnable arrays, in their flat order
  std::vector<double> top_mean;
  std::vector<double> fantasy_visible;  // modality blocks one after the other
  std::vector<double> fantasy_class;
  std::vector<double> epoch_mean_energy;  // entries 0..epoch-1
  // The sampled rule's chains (every layer of every chain) and generators.
  std::vector<double> chain_values;
  std::vector<std::uint64_t> generator_states;
  // With -A: the parameters' average (the pair's parameter file holds it,
  // rounded, and `parameters` the parameters trained).
  std::vector<double> parameter_average;
};

// What the sampled rule adds to a run state: its chains and generators, and
// the parameters' average when it evaluates with one.
struct chain_snapshot {
  std::span<const double> chain_values;
  std::span<const std::uint64_t> generator_states;
  std::span<const double> parameter_average;
};

// "<output path>/run_state_epoch<epoch>.txt"
[[nodiscard]] std::string run_state_path(const std::string& output_path, int epoch);

// The text of a state file for the end of `epoch`.
[[nodiscard]] std::string format_run_state(int epoch, const run_identity& identity, std::uint64_t parameters_digest,
                                           std::uint64_t fantasy_digest, double learning_rate,
                                           const statistics_set& parameter_change, const parameter_set& params,
                                           const fantasy_particles& particles,
                                           std::span<const double> epoch_mean_energy,
                                           const chain_snapshot& chains = {});

// Reads a state file of `epoch` for a model of the given shape (messages
// 53/54/55, and 61 when the file does not have that shape or is not a state
// file); never reads more values than the shape holds. A state of the
// sampled rule must hold chain_value_count chain values and one generator
// per particle.
[[nodiscard]] run_state read_run_state(const std::string& path, int epoch, const parameter_set& params,
                                       const fantasy_particles& particles, size_t chain_value_count = 0);

// Puts the state's parameters, running means, particles and energies in
// place of those read from the checkpoint pair (the training loop takes the
// learning rate and the parameter change itself).
void restore_run_state(const run_state& state, parameter_set& params, fantasy_particles& particles,
                       std::span<double> epoch_mean_energy);

}  // namespace zornak
