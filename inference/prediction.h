// Classification of a data set by maximum class probability and by minimum
// energy, and its prediction files.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "core/layout.h"
#include "formats/accuracy_report.h"
#include "inference/mean_field.h"
#include "model/library_products.h"

namespace zornak {

// The four files of one data set, in the order the run passes them.
struct prediction_paths {
  std::string probability_values;
  std::string probability_labels;
  std::string energy_values;
  std::string energy_labels;
};

// 0-based index of the first largest / first smallest value.
[[nodiscard]] int obtain_classlabel_with_maxProbability(std::span<const double> values);
[[nodiscard]] int obtain_classlabel_with_minFreeEnergy(std::span<const double> values);

// One sample: the class probabilities of a free up and down pass
// (prediction_mode::class_free), then the energies of the states clamped to class
// 0, 1, ..., C-1 in turn, the hidden state carried from class to class.
void classify_sample(int i, const modality_rows& sample_values, const parameter_set& params, const architecture& arch,
                     network_state& state, pass_workspace& ws, std::span<double> probabilities,
                     std::span<double> energies);

// The class probabilities and the energies of every sample (row i of each,
// C values, for sample i), computed in blocks of samples handed out to
// `threads` threads; the results do not depend on the thread count. Messages
// come on info in sample order, and the error of the first sample that fails
// is thrown. The products are the training rule's (library_products.h): a
// sample gets the same numbers as in the learning program's files when the
// set is the same file, whose blocks are cut at the same samples.
struct sample_classes {
  std::vector<double> probabilities;
  std::vector<double> energies;
};
[[nodiscard]] sample_classes classify_samples(const modality_rows& sample_values, const parameter_set& params,
                                              const architecture& arch, int classes, int threads, std::ostream& info,
                                              product_kernels products = product_kernels::exact);

// The answers of both rules, 1-based classes in sample order.
struct class_answers {
  std::vector<int> by_probability, by_energy;
};

// Classifies every sample of the set, appends a block to each of the four
// prediction files (message 57 when one cannot be written) and returns the
// two counts of correct answers (and, given answers, every answer). Samples
// are spread over `threads` workers, each with its own state; the results do
// not depend on the thread count.
prediction_counts predict_with_minFreeEnergy_maxProb(const sample_set& samples, const parameter_set& params,
                                                     const architecture& arch, int classes,
                                                     const prediction_paths& paths, std::ostream& info, int threads,
                                                     product_kernels products = product_kernels::exact,
                                                     class_answers* answers = nullptr);

}  // namespace zornak
