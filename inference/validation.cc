/*
 * Scores the model on samples copied out of the training set and remembers the epoch that did best
 * on them. Each validation classifies the copy, turns the outputs into hit counts and mean
 * cross-entropies, appends one line to the report and, if that line beats the best so far,
 * rewrites the best files. best and best_epoch in validation_set move together and are the only
 * state carried between epochs. A resumed run rebuilds them with recover_best_epoch, which needs
 * the criterion set beforehand; patience_ran_out then just compares epoch numbers.
 */
#include "inference/validation.h"

#include <cmath>
#include <limits>
#include <ostream>

#include "core/error.h"
#include "core/text_io.h"
#include "formats/output_directory.h"
#include "formats/parameter_file.h"
#include "inference/prediction.h"

namespace zornak {

namespace {

// Held sample k is training sample indices[k], so indices {7, 2} put sample 7 in row 0 and sample
// 2 in row 1. Every index must lie within the training set.
sample_set held_out_samples(const architecture& arch, const sample_set& training, std::span<const int> indices) {
  sample_set held(arch, static_cast<int>(indices.size()));
  for (size_t k = 0; k < indices.size(); ++k) {
    const int i = indices[k];
    for (int m = 0; m < arch.modalities; ++m) {
      const std::span<const double> from = training.sample_values.row(m, i);
      std::copy(from.begin(), from.end(), held.sample_values.row(m, static_cast<int>(k)).begin());
    }
    held.sample_labels[k] = training.sample_labels[static_cast<size_t>(i)];
  }
  return held;
}

// -log p, with p kept from 0 so that one sample cannot make the mean infinite.
double surprise(double p) { return -std::log(std::max(p, std::numeric_limits<double>::min())); }

// The probability of class `label` by the softmax of the negative energies.
double energy_probability(std::span<const double> energies, int label) {
  // Subtracting the lowest energy makes the largest term exp(0) = 1, so the sum is at least 1 and
  // no exponential overflows. Energies -1000 and -999 give terms 1 and 0.368, hence 0.731 for
  // class 0, where exp(1000) would be infinite. At least one energy is needed.
  double lowest = energies[0];
  for (double e : energies) lowest = std::min(lowest, e);
  double sum = 0;
  for (double e : energies) sum += std::exp(lowest - e);
  return std::exp(lowest - energies[static_cast<size_t>(label)]) / sum;
}

}  // namespace

// products and criterion keep their header defaults until the caller sets them.
validation_set::validation_set(const std::string& output_path, int thread_count, const architecture& arch,
                               const sample_set& training, std::span<const int> indices)
    : report_path(output_path + "/" + validation_report_name),
      best_parameters_path(output_path + "/" + best_parameters_name),
      best_epoch_path(output_path + "/" + best_epoch_name),
      threads(thread_count),
      samples(held_out_samples(arch, training, indices)) {}

// With no best record the epoch becomes -1, which keeps patience_ran_out false and lets the next
// validated epoch become the best.
void recover_best_epoch(validation_set& validation) {
  validation.best = best_validation_record(read_validation_report(validation.report_path), validation.criterion);
  validation.best_epoch = validation.best ? validation.best->epoch : -1;
}

// With best epoch 40 and patience 10, epoch 49 goes on (9 < 10) and epoch 50 stops.
bool patience_ran_out(const validation_set& validation, int epoch, int patience) {
  return patience > 0 && validation.best_epoch >= 0 && epoch - validation.best_epoch >= patience;
}

void validate_and_keep_best(validation_set& validation, const architecture& arch, int classes,
                            const parameter_set& params, std::span<const double> epoch_mean_energy, int epoch,
                            std::ostream& info) {
  const sample_set& held = validation.samples;
  const int S = held.count();
  const int C = classes;
  const sample_classes classified =
      classify_samples(held.sample_values, params, arch, C, validation.threads, info, validation.products);
  validation_record r;
  r.epoch = epoch;
  r.samples = S;
  double surprise_by_probability = 0;
  double surprise_by_energy = 0;
  for (int i = 0; i < S; ++i) {
    // Outputs lie sample after sample with C values each: for C = 10, sample 3 starts at 30.
    const size_t row = static_cast<size_t>(i) * C;
    const int label = held.sample_labels[static_cast<size_t>(i)];
    const std::span<const double> probabilities(classified.probabilities.data() + row, static_cast<size_t>(C));
    const std::span<const double> energies(classified.energies.data() + row, static_cast<size_t>(C));
    if (obtain_classlabel_with_maxProbability(probabilities) == label) ++r.correct_by_probability;
    if (obtain_classlabel_with_minFreeEnergy(energies) == label) ++r.correct_by_energy;
    surprise_by_probability += surprise(probabilities[static_cast<size_t>(label)]);
    surprise_by_energy += surprise(energy_probability(energies, label));
  }
  // The report holds the means as printed, and the best epoch is chosen from
  // them, so that a resume that reads the report back chooses the same.
  r.cross_entropy = surprise_by_probability / S;
  r.cross_entropy_by_energy = surprise_by_energy / S;
  const std::string line = format_validation_line(r);
  if (!append_to_file(validation.report_path, line)) {
    fail(format_message("57. ERROR output file can not be written %s..\n", validation.report_path.c_str()));
  }
  // Epochs whose means differ only beyond the printed digits count as tied here.
  r = parse_validation_records(line).front();
  if (!validation.best || better_validation(r, *validation.best, validation.criterion)) {
    // Must be set before write_best_files, which takes the epoch number from validation.
    validation.best_epoch = epoch;
    validation.best = r;
    write_best_files(validation, format_parameter_file(arch, params, epoch_mean_energy, epoch));
  }
}

void write_best_files(const validation_set& validation, std::string_view parameters_text) {
  write_parameter_file_text(validation.best_parameters_path, parameters_text);
  const std::string text = format_best_epoch_file(validation.best_epoch, validation.criterion);
  if (!write_file_atomically(validation.best_epoch_path, text)) {
    fail(format_message("57. ERROR output file can not be written %s..\n", validation.best_epoch_path.c_str()));
  }
}

}  // namespace zornak
