#include "inference/validation.h"

#include <charconv>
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

bool parse_whole(std::string_view text, int& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool parse_whole(std::string_view text, double& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// -log p, with p kept from 0 so that one sample cannot make the mean infinite.
double surprise(double p) { return -std::log(std::max(p, std::numeric_limits<double>::min())); }

// The probability of class `label` by the softmax of the negative energies.
double energy_probability(std::span<const double> energies, int label) {
  double lowest = energies[0];
  for (double e : energies) lowest = std::min(lowest, e);
  double sum = 0;
  for (double e : energies) sum += std::exp(lowest - e);
  return std::exp(lowest - energies[static_cast<size_t>(label)]) / sum;
}

}  // namespace

const char* criterion_name(validation_criterion criterion) {
  return criterion == validation_criterion::accuracy ? "accuracy" : "cross_entropy";
}

std::optional<validation_criterion> criterion_named(std::string_view name) {
  if (name == "cross_entropy") return validation_criterion::cross_entropy;
  if (name == "accuracy") return validation_criterion::accuracy;
  return std::nullopt;
}

validation_set::validation_set(const std::string& output_path, int thread_count, const architecture& arch,
                               const sample_set& training, std::span<const int> indices)
    : report_path(output_path + "/" + validation_report_name),
      best_parameters_path(output_path + "/" + best_parameters_name),
      best_epoch_path(output_path + "/" + best_epoch_name),
      threads(thread_count),
      samples(held_out_samples(arch, training, indices)) {}

std::vector<validation_record> read_validation_report(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::string content;
  char buffer[1 << 14];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  std::fclose(file);
  return parse_validation_records(content);
}

std::vector<validation_record> parse_validation_records(std::string_view content) {
  std::vector<validation_record> records;
  size_t begin = 0;
  for (size_t end; (end = content.find('\n', begin)) != std::string::npos; begin = end + 1) {
    // "Epoch:<e>" and six or eight fields, separated by tabs.
    std::vector<std::string_view> fields;
    const std::string_view line = content.substr(begin, end - begin);
    for (size_t from = 0;;) {
      const size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    validation_record r;
    double percent = 0;
    if ((fields.size() != 7 && fields.size() != 9) || !fields[0].starts_with("Epoch:") ||
        !parse_whole(fields[0].substr(6), r.epoch) || !parse_whole(fields[1], percent) ||
        !parse_whole(fields[2], r.correct_by_probability) || !parse_whole(fields[3], r.samples) ||
        !parse_whole(fields[4], percent) || !parse_whole(fields[5], r.correct_by_energy) ||
        !parse_whole(fields[6], r.samples) || r.samples <= 0) {
      break;
    }
    if (fields.size() == 9) {
      double by_probability = 0;
      double by_energy = 0;
      if (!parse_whole(fields[7], by_probability) || !parse_whole(fields[8], by_energy) ||
          !std::isfinite(by_probability) || !std::isfinite(by_energy)) {
        break;
      }
      r.cross_entropy = by_probability;
      r.cross_entropy_by_energy = by_energy;
    }
    records.push_back(r);
  }
  return records;
}

bool better_validation(const validation_record& candidate, const validation_record& best,
                       validation_criterion criterion) {
  if (criterion == validation_criterion::accuracy) {
    return candidate.correct_by_probability * static_cast<long long>(best.samples) >
           best.correct_by_probability * static_cast<long long>(candidate.samples);
  }
  if (!candidate.cross_entropy) return false;
  return !best.cross_entropy || *candidate.cross_entropy < *best.cross_entropy;
}

std::optional<validation_record> best_validation_record(std::span<const validation_record> records,
                                                        validation_criterion criterion) {
  std::optional<validation_record> best;
  for (const validation_record& r : records) {
    if (!best || better_validation(r, *best, criterion)) best = r;
  }
  return best;
}

void recover_best_epoch(validation_set& validation) {
  validation.best = best_validation_record(read_validation_report(validation.report_path), validation.criterion);
  validation.best_epoch = validation.best ? validation.best->epoch : -1;
}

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
  const std::string line = format_message(
      "Epoch:%d\t%lf\t%d\t%d\t%lf\t%d\t%d\t%.9f\t%.9f\n", epoch, r.accuracy_by_probability(), r.correct_by_probability,
      S, r.accuracy_by_energy(), r.correct_by_energy, S, surprise_by_probability / S, surprise_by_energy / S);
  if (!append_to_file(validation.report_path, line)) {
    fail(format_message("57. ERROR output file can not be written %s..\n", validation.report_path.c_str()));
  }
  r = parse_validation_records(line).front();
  if (!validation.best || better_validation(r, *validation.best, validation.criterion)) {
    validation.best_epoch = epoch;
    validation.best = r;
    write_best_files(validation, format_parameter_file(arch, params, epoch_mean_energy, epoch));
  }
}

std::string criterion_text(validation_criterion criterion, const validation_record& record) {
  if (criterion == validation_criterion::accuracy || !record.cross_entropy) return "validation accuracy";
  return format_message("validation cross-entropy %.6f", *record.cross_entropy);
}

validation_criterion read_best_criterion(const std::string& best_epoch_path) {
  std::optional<text_reader> opened = text_reader::open(best_epoch_path);
  if (!opened || opened->read_token() != "best_epoch") return validation_criterion::accuracy;
  static_cast<void>(opened->read_token());
  if (opened->read_token() != "criterion") return validation_criterion::accuracy;
  return criterion_named(opened->read_token()).value_or(validation_criterion::accuracy);
}

void write_best_files(const validation_set& validation, std::string_view parameters_text) {
  write_parameter_file_text(validation.best_parameters_path, parameters_text);
  const std::string text =
      format_message("best_epoch\t%d\ncriterion\t%s\n", validation.best_epoch, criterion_name(validation.criterion));
  if (!write_file_atomically(validation.best_epoch_path, text)) {
    fail(format_message("57. ERROR output file can not be written %s..\n", validation.best_epoch_path.c_str()));
  }
}

}  // namespace zornak
