// Restricted Boltzmann machines trained with one step of contrastive
// divergence, for greedy layer-wise pretraining.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "layout.h"

namespace zornak {

// A small deterministic generator (SplitMix64), so that a pretraining run is
// reproducible on every platform.
class pretraining_generator {
 public:
  explicit pretraining_generator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  double uniform();   // [0, 1), 53 random bits
  double gaussian();  // standard normal, Box-Muller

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

struct rbm_settings {
  int epochs = 0;
  double learning_rate = 0;
  double momentum = 0;
  double weight_decay = 0;
};

// Rows of `data` (rows x rbm.visible, row-major) are the training vectors; the
// batches name them by 1-based number. Prints one line per epoch with the
// mean squared reconstruction error.
void train_rbm(rbm& machine, const std::vector<double>& data, const batch_table& batches, const rbm_settings& settings,
               pretraining_generator& generator, const std::string& name, std::ostream& info);

// The hidden probabilities of every row of data (rows x rbm.hidden).
std::vector<double> hidden_probabilities(const rbm& machine, const std::vector<double>& data);

}  // namespace zornak
