/*
 * Classifies a sample set by two criteria, largest class probability and smallest energy, and
 * appends the results to four text files. predict_with_minFreeEnergy_maxProb splits the samples
 * over workers, which fill separate rows of two shared arrays block by block. Once the workers
 * have finished, the calling thread alone picks the labels, counts the hits and writes, so the
 * file order does not depend on the number of threads. classify_sample obtains both results for
 * one sample with a single state. Classes are 0-based in memory and 1-based in the label files.
 */
#include "prediction.h"

#include <algorithm>
#include <exception>
#include <ostream>
#include <sstream>
#include <thread>

#include "block_classification.h"
#include "energy.h"
#include "error.h"
#include "text_io.h"

namespace zornak {

namespace {

// Samples classified together: enough to reuse every weight many times,
// few enough for the block's states to stay in the caches.
constexpr int classification_block_size = 32;

void append_or_fail(const std::string& path, std::string_view content) {
  if (!append_to_file(path, content)) {
    fail(format_message("57. ERROR output file can not be written %s..\n", path.c_str()));
  }
}

}  // namespace

// The strict comparison keeps the lowest class on a tie: {0.4, 0.4, 0.2} gives 0. values[0] is
// read without a check, so the span must hold at least one value.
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

// Mirror of the maximum search, with the same tie rule and the same need for a non-empty span:
// {3.0, -1.5, -1.5} gives 1.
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

// Runs the network twice: once with the classes free, to read the probabilities off class_state,
// then once per class with that class imposed, to measure its energy. The size of energies sets
// the number of classes, and probabilities must have room for the whole class_state.
void classify_sample(int i, const modality_rows& sample_values, const parameter_set& params, const architecture& arch,
                     network_state& state, pass_workspace& ws, std::span<double> probabilities,
                     std::span<double> energies) {
  initialize_state_to_zero(state);
  load_fantasy_to_visible_nodes(i, sample_values, state);
  go_up(state, params, arch, ws, prediction_mode::class_free);
  go_down(state, params, arch, ws, prediction_mode::class_free);
  std::copy(state.class_state.begin(), state.class_state.end(), probabilities.begin());

  // The free pass has left its results in the state, so the state is cleared and the sample loaded
  // again before any energy is taken.
  initialize_state_to_zero(state);
  load_fantasy_to_visible_nodes(i, sample_values, state);
  const int C = static_cast<int>(energies.size());
  for (int c = 0; c < C; ++c) {
    energies[c] = 0;
    // One-hot class vector: with C = 3 and c = 1 it is 0, 1, 0. The visible nodes loaded above
    // serve every class.
    for (int k = 0; k < C; ++k) state.class_state[k] = k == c ? 1.0 : 0.0;
    go_up(state, params, arch, ws, prediction_mode::class_coupled);
    compute_energy_of_the_system(energies, c, state, params, arch, ws);
  }
}

prediction_counts predict_with_minFreeEnergy_maxProb(const sample_set& samples, const parameter_set& params,
                                                     const architecture& arch, int classes,
                                                     const prediction_paths& paths, std::ostream& info, int threads) {
  const int S = samples.count();
  const int C = classes;
  // Sample i owns the C entries from i * C on. Widening to size_t before the multiplication keeps
  // a large S * C from overflowing int.
  std::vector<double> probabilities(static_cast<size_t>(S) * C), energies(static_cast<size_t>(S) * C);

  // Contiguous ranges of samples per worker; each worker has its own state,
  // workspace and message buffer.
  const int workers = std::max(1, std::min(threads, S));
  // One slot per worker, so none needs a lock. An exception leaving a std::thread would terminate
  // the process, so it is stored here and rethrown by the calling thread.
  std::vector<std::exception_ptr> errors(static_cast<size_t>(workers));
  std::vector<std::ostringstream> messages(static_cast<size_t>(workers));
  auto work = [&](int worker) {
    try {
      block_workspace ws(arch, C, classification_block_size, messages[worker]);
      // Each range ends where the next begins: 10 samples on 4 workers give the bounds 0, 2, 5, 7,
      // 10. The product is taken in long before dividing.
      const int first = static_cast<int>(static_cast<long>(S) * worker / workers);
      const int last = static_cast<int>(static_cast<long>(S) * (worker + 1) / workers);
      for (int i = first; i < last; i += classification_block_size) {
        // The last block of a range may be short: 70 samples make blocks of 32, 32 and 6.
        const int count = std::min(classification_block_size, last - i);
        const size_t offset = static_cast<size_t>(i) * C;
        const size_t length = static_cast<size_t>(count) * C;
        classify_block(i, count, samples.sample_values, params, arch, ws, {probabilities.data() + offset, length},
                       {energies.data() + offset, length});
      }
    } catch (...) {
      errors[worker] = std::current_exception();
    }
  };
  if (workers == 1) {
    work(0);
  } else {
    std::vector<std::thread> pool;
    for (int worker = 1; worker < workers; ++worker) pool.emplace_back(work, worker);
    // The calling thread acts as worker 0, so only workers - 1 threads are started.
    work(0);
    // Every thread must be joined before the messages, errors and result arrays are read below.
    for (std::thread& thread : pool) thread.join();
  }
  for (int worker = 0; worker < workers; ++worker) {
    info << messages[worker].str();
    // The lowest worker's error is the one of the earliest failing sample.
    if (errors[worker]) std::rethrow_exception(errors[worker]);
  }

  prediction_counts counts;
  counts.samples = S;
  text_writer probability_labels, energy_labels, probability_values, energy_values;
  for (int i = 0; i < S; ++i) {
    std::span<const double> p(probabilities.data() + static_cast<size_t>(i) * C, static_cast<size_t>(C));
    std::span<const double> e(energies.data() + static_cast<size_t>(i) * C, static_cast<size_t>(C));
    const int by_probability = obtain_classlabel_with_maxProbability(p);
    for (double v : p) probability_values.put_fixed6_tab(v);
    probability_values.put('\n');
    probability_labels.put_int(by_probability + 1);
    probability_labels.put('\t');
    if (by_probability == samples.sample_labels[i]) ++counts.correct_by_probability;

    for (double v : e) energy_values.put_fixed6_tab(v);
    energy_values.put('\n');
    const int by_energy = obtain_classlabel_with_minFreeEnergy(e);
    energy_labels.put_int(by_energy + 1);
    energy_labels.put('\t');
    if (by_energy == samples.sample_labels[i]) ++counts.correct_by_energy;
  }
  // Ends the single line of labels in each label file. The value files already ended each sample's
  // row, so there it leaves an empty line after every call's block.
  for (text_writer* out : {&probability_labels, &energy_labels, &probability_values, &energy_values}) out->put('\n');
  // Nothing is appended until all samples are classified and formatted. If one append fails, the
  // files before it in this order already have their new text.
  append_or_fail(paths.probability_labels, probability_labels.text());
  append_or_fail(paths.energy_labels, energy_labels.text());
  append_or_fail(paths.probability_values, probability_values.text());
  append_or_fail(paths.energy_values, energy_values.text());
  return counts;
}

}  // namespace zornak
