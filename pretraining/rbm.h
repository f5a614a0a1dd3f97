// Restricted Boltzmann machines trained with one step of contrastive
// divergence, for greedy layer-wise pretraining.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "model/library_products.h"

namespace zornak {

class thread_team;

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

// How a machine's products are computed: through the library's GEMM on whole
// mini-batches, the output blocks shared among the team (the program; the
// same bytes for any team at one instruction-set level), or row by row
// through the row kernels, every sum in a row loop's order (the baseline the
// benchmark and the tests compare with).
struct rbm_products {
  product_kernels kernels = product_kernels::library;
  thread_team* team = nullptr;
};

// The statistics of contrastive divergence on one mini-batch, summed over its
// rows: from a data row v0, the hidden probabilities h0, a binary sample of
// them (one uniform draw per unit, row by row and unit by unit in order), the
// visible probabilities v1 of that sample and the hidden probabilities h1 of
// v1.
class contrastive_divergence {
 public:
  contrastive_divergence(int visible, int hidden, int minibatch);

  // Sets the statistics of the rows data[rows[k]], k < count (count at most
  // the mini-batch size), and adds their squared reconstruction errors to
  // squared_error.
  void estimate(const rbm& machine, const std::vector<double>& data, const int* rows, int count,
                pretraining_generator& generator, const rbm_products& products);

  std::vector<double> gradient;          // visible x hidden: v0 h0' - v1 h1'
  std::vector<double> visible_gradient;  // v0 - v1
  std::vector<double> hidden_gradient;   // h0 - h1
  double squared_error = 0;              // (v0 - v1)^2, added up by every estimate

 private:
  void estimate_by_rows(const rbm& machine, const std::vector<double>& data, const int* rows, int count,
                        pretraining_generator& generator);
  void estimate_by_blocks(const rbm& machine, const std::vector<double>& data, const int* rows, int count,
                          pretraining_generator& generator, thread_team* team);

  // Rows of the mini-batch: v0, h0, the sample, v1, h1; the transposed
  // weights; and the products of the gradient stacked row by row as
  // (v0, -v1) and (h0, h1).
  std::vector<double> v0_, h0_, sampled_, v1_, h1_, transposed_, lower_, upper_;
};

// Rows of `data` (rows x machine.visible, row-major) are the training vectors;
// `pool` names the rows that make up one epoch (0-based, repeats allowed).
// The visible biases start at the log-odds of the pool's mean. Prints one line
// per epoch with the mean squared reconstruction error of a presentation and
// returns those errors.
std::vector<double> train_rbm(rbm& machine, const std::vector<double>& data, const std::vector<int>& pool,
                              const rbm_schedule& schedule, pretraining_generator& generator, const std::string& name,
                              std::ostream& info, const rbm_products& products = {});

// The hidden probabilities of every row of data (rows x machine.hidden).
std::vector<double> hidden_probabilities(const rbm& machine, const std::vector<double>& data,
                                         const rbm_products& products = {});

}  // namespace zornak
