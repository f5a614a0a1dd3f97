/*
 * Classifies samples in two ways, by the largest class probability and by the smallest energy, and
 * writes both outcomes to files. classify_samples cuts the set into blocks and collects two
 * row-major tables, one row per sample and one column per class.
 * predict_with_minFreeEnergy_maxProb then walks those rows in sample order, turns each into a
 * class index, counts the matches with the labels and appends the results. classify_sample fills
 * one such pair of rows for a single sample on a state and workspace supplied by the caller.
 */
#include "inference/prediction.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "core/error.h"
#include "core/text_io.h"
#include "formats/result_files.h"
#include "inference/block_classification.h"
#include "inference/energy.h"

namespace zornak {

namespace {

// Samples classified together: enough to reuse every weight many times,
// few enough for the block's states to stay in the caches. The library's
// GEMM packs the weights on every call, which more rows pay for.
constexpr int classification_block_size(product_kernels products) {
  return products == product_kernels::library ? 128 : 32;
}

}  // namespace

// The strict comparison keeps the first of equal maxima: {0.2, 0.4, 0.4} gives 1. values must hold
// at least one element, because values[0] is read before the loop.
int obtain_classlabel_with_maxProbability(std::span<const double> values) {
  int index = 0;
  double best = values[0];
  for (size_t k = 1; k < values.size(); ++k) {
    if (values[k] > best) {
      best = values[k];
      index = static_cast<int>(k);
    }
  }
  return index;
}

// Ties again go to the lowest index: {3, -1, -1} gives 1. An empty span is not allowed here
// either.
int obtain_classlabel_with_minFreeEnergy(std::span<const double> values) {
  int index = 0;
  double best = values[0];
  for (size_t k = 1; k < values.size(); ++k) {
    if (values[k] < best) {
      best = values[k];
      index = static_cast<int>(k);
    }
  }
  return index;
}

void classify_sample(int i, const modality_rows& sample_values, const parameter_set& params, const architecture& arch,
                     network_state& state, pass_workspace& ws, std::span<double> probabilities,
                     std::span<double> energies) {
  // The up pass reads the layer above each hidden layer before computing it, so values left from
  // an earlier sample would change the result.
  initialize_state_to_zero(state);
  load_fantasy_to_visible_nodes(i, sample_values, state);
  go_up(state, params, arch, ws, prediction_mode::class_free);
  go_down(state, params, arch, ws, prediction_mode::class_free);
  // The probabilities are copied out here because the class layer is overwritten below by the
  // clamped classes.
  std::copy(state.class_state.begin(), state.class_state.end(), probabilities.begin());

  // The energies start from a zero hidden state too, not from what the free passes left behind.
  initialize_state_to_zero(state);
  load_fantasy_to_visible_nodes(i, sample_values, state);
  const int C = static_cast<int>(energies.size());
  // The state is not reset between classes, so the energy of class c depends on the classes before
  // it; changing the order of this loop changes the numbers.
  for (int c = 0; c < C; ++c) {
    energies[c] = 0;
    // Clamps the class layer to class c: with C = 3 and c = 1 it becomes 0, 1, 0. An up pass
    // computes hidden layers only, so the clamp still holds when the energy is taken.
    for (int k = 0; k < C; ++k) state.class_state[k] = k == c ? 1.0 : 0.0;
    go_up(state, params, arch, ws, prediction_mode::class_coupled);
    compute_energy_of_the_system(energies, c, state, params, arch, ws);
  }
}

sample_classes classify_samples(const modality_rows& sample_values, const parameter_set& params,
                                const architecture& arch, int classes, int threads, std::ostream& info,
                                product_kernels products) {
  const int S = sample_values.rows;
  const int C = classes;
  // Widening S before the multiplication keeps a large S * C from overflowing int. Both tables get
  // their full size here, so the blocks can write through raw pointers without a reallocation.
  sample_classes result{std::vector<double>(static_cast<size_t>(S) * C),
                        std::vector<double>(static_cast<size_t>(S) * C)};
  std::vector<double>& probabilities = result.probabilities;
  std::vector<double>& energies = result.energies;
  // Blocks of samples are handed out one by one to the members of a team, each
  // with its own workspace; a block's messages and error are kept with the
  // block and come out in block order, as one sample after the other would
  // give them.
  const int block_size = classification_block_size(products);
  // Rounds up so that a partial last block is counted: 70 samples in blocks of 32 give 101 / 32 =
  // 3 blocks, and an empty set gives 31 / 32 = 0.
  const int blocks = (S + block_size - 1) / block_size;
  run_blocks_in_order(blocks, threads, arch, C, block_size, products, info, [&](int b, block_workspace& ws) {
    const int first = b * block_size;
    // The last block may be short: for S = 70 and b = 2, first is 64 and count is min(32, 6) = 6.
    // Blocks cover disjoint rows, so they can fill the shared tables without locking.
    const int count = std::min(block_size, S - first);
    const size_t offset = static_cast<size_t>(first) * C;
    const size_t length = static_cast<size_t>(count) * C;
    classify_block(first, count, sample_values, params, arch, ws, {probabilities.data() + offset, length},
                   {energies.data() + offset, length});
  });
  return result;
}

prediction_counts predict_with_minFreeEnergy_maxProb(const sample_set& samples, const parameter_set& params,
                                                     const architecture& arch, int classes,
                                                     const prediction_paths& paths, std::ostream& info, int threads,
                                                     product_kernels products, class_answers* answers) {
  const int S = samples.count();
  const int C = classes;
  const sample_classes classified = classify_samples(samples.sample_values, params, arch, C, threads, info, products);
  const std::vector<double>& probabilities = classified.probabilities;
  const std::vector<double>& energies = classified.energies;

  prediction_counts counts;
  counts.samples = S;
  // Clears answers from an earlier call, since the loop only appends.
  if (answers != nullptr) *answers = {};
  prediction_evaluation by_probabilities, by_energies;
  for (int i = 0; i < S; ++i) {
    std::span<const double> p(probabilities.data() + static_cast<size_t>(i) * C, static_cast<size_t>(C));
    std::span<const double> e(energies.data() + static_cast<size_t>(i) * C, static_cast<size_t>(C));
    const int by_probability = obtain_classlabel_with_maxProbability(p);
    by_probabilities.add(p, by_probability);
    // The index is compared with the label as it is, so sample_labels has to count classes from 0;
    // only the answers handed back are shifted to start at 1.
    if (by_probability == samples.sample_labels[i]) ++counts.correct_by_probability;

    const int by_energy = obtain_classlabel_with_minFreeEnergy(e);
    by_energies.add(e, by_energy);
    if (by_energy == samples.sample_labels[i]) ++counts.correct_by_energy;
    if (answers != nullptr) {
      answers->by_probability.push_back(by_probability + 1);
      answers->by_energy.push_back(by_energy + 1);
    }
  }
  by_probabilities.end();
  by_energies.end();
  // The four appends run one after another, so an exception from one leaves the files after it
  // without this set's block.
  by_probabilities.append_labels(paths.probability_labels);
  by_energies.append_labels(paths.energy_labels);
  by_probabilities.append_values(paths.probability_values);
  by_energies.append_values(paths.energy_values);
  return counts;
}

}  // namespace zornak
