// Restricted Boltzmann machines trained with one step of contrastive
// divergence, for greedy layer-wise pretraining.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace zornak {

// A small deterministic generator (SplitMix64), so that a pretraining run is
// reproducible on every platform.
class pretraining_generator {
 public:
  explicit pretraining_generator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  double uniform();                       // [0, 1), 53 random bits
  double gaussian();                      // standard normal, Box-Muller
  int below(int count);                   // uniform in 0..count-1
  void shuffle(std::vector<int>& items);  // Fisher-Yates, last position first

 private:
  std::uint64_t state_;
};

struct rbm {
  rbm(int visible_count, int hidden_count, pretraining_generator& generator);

  int visible = 0;
  int hidden = 0;
  std::vector<double> weights;  // visible x hidden, row-major
  std::vector<double> visible_bias;
  std::vector<double> hidden_bias;
};

// How one machine is trained: `epochs` passes over the pool of rows, each in a
// fresh random order cut into mini-batches of `minibatch` rows (the last one
// may be smaller). Momentum is `momentum` for the first five epochs and
// `final_momentum` after them; weight decay applies to the weights only.
struct rbm_schedule {
  int epochs = 50;
  int minibatch = 10;
  double learning_rate = 0.05;
  double momentum = 0.5;
  double final_momentum = 0.9;
  double weight_decay = 0.0002;
  // A square machine whose weights the model keeps orthonormal: after every
  // update the weights are replaced by their Q factor, as the learning
  // program does with them.
  bool orthonormal = false;
};

// Rows of `data` (rows x machine.visible, row-major) are the training vectors;
// `pool` names the rows that make up one epoch (0-based, repeats allowed).
// The visible biases start at the log-odds of the pool's mean. Prints one line
// per epoch with the mean squared reconstruction error of a presentation and
// returns those errors.
std::vector<double> train_rbm(rbm& machine, const std::vector<double>& data, const std::vector<int>& pool,
                              const rbm_schedule& schedule, pretraining_generator& generator, const std::string& name,
                              std::ostream& info);

// The hidden probabilities of every row of data (rows x machine.hidden).
std::vector<double> hidden_probabilities(const rbm& machine, const std::vector<double>& data);

}  // namespace zornak
