/*
 * Measures the model on held-out samples, appends a line of accuracies to a report and keeps the
 * parameters of the best epoch in files. The constructor copies the samples, and
 * validate_and_keep_best then classifies them and compares the result with best_epoch and
 * best_accuracy. recover_best_epoch rebuilds those two fields from the report, so a resumed run
 * has to call it before validating again, or its first epoch would count as the best. The report's
 * writer and reader share one line format and must change together.
 */
#include "learning/inference/validation.h"

#include <charconv>
#include <ostream>

#include "learning/inference/prediction.h"
#include "learning/model/error.h"
#include "learning/model/parameter_file.h"
#include "learning/model/text_io.h"
#include "run_files/output_directory.h"

namespace zornak {

namespace {

// The order of indices becomes the order of the rows: {7, 2} puts training sample 7 in row 0 and
// sample 2 in row 1. The indices must lie inside the training set.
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

// Succeeds only when the number uses up the whole text: "12" passes, while "12x" and an empty
// field fail.
bool parse_whole(std::string_view text, int& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool parse_whole(std::string_view text, double& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// The product kernels are no parameter here: products stays exact until the caller sets it to
// match the training rule.
validation_set::validation_set(const std::string& output_path, int thread_count, const architecture& arch,
                               const sample_set& training, std::span<const int> indices)
    : report_path(output_path + "/" + validation_report_name),
      best_parameters_path(output_path + "/" + best_parameters_name),
      best_epoch_path(output_path + "/" + best_epoch_name),
      threads(thread_count),
      samples(held_out_samples(arch, training, indices)) {}

std::vector<validation_record> read_validation_report(const std::string& path) {
  std::vector<validation_record> records;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return records;
  std::string content;
  char buffer[1 << 14];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  std::fclose(file);

  // Only text closed by a newline counts as a line, so a last line cut off in mid-write is left
  // out.
  size_t begin = 0;
  for (size_t end; (end = content.find('\n', begin)) != std::string::npos; begin = end + 1) {
    // "Epoch:<e>" and six fields, separated by tabs.
    std::vector<std::string_view> fields;
    const std::string_view line(content.data() + begin, end - begin);
    // Splits at every tab and keeps empty fields, so a doubled tab raises the field count and the
    // line is refused below.
    for (size_t from = 0;;) {
      const size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    validation_record r;
    // Receives both percentages only to check that they are numbers. Accuracies are computed again
    // from the counts, which are exact where the printed percentages are rounded.
    double percent = 0;
    // The 6 skips "Epoch:". The sample count stands twice in the line and the second one is kept;
    // it must be positive because the accuracies divide by it.
    if (fields.size() != 7 || !fields[0].starts_with("Epoch:") || !parse_whole(fields[0].substr(6), r.epoch) ||
        !parse_whole(fields[1], percent) || !parse_whole(fields[2], r.correct_by_probability) ||
        !parse_whole(fields[3], r.samples) || !parse_whole(fields[4], percent) ||
        !parse_whole(fields[5], r.correct_by_energy) || !parse_whole(fields[6], r.samples) || r.samples <= 0) {
      // Stops instead of skipping, so the result is an unbroken run of records from the start of
      // the file.
      break;
    }
    records.push_back(r);
  }
  return records;
}

// The strict comparison makes the earliest record win a tie, the same rule as in
// validate_and_keep_best: with 90 of 100 right at epochs 3 and 7, epoch 3 is returned.
std::optional<validation_record> best_validation_record(std::span<const validation_record> records) {
  std::optional<validation_record> best;
  for (const validation_record& r : records) {
    if (!best || r.accuracy_by_probability() > best->accuracy_by_probability()) best = r;
  }
  return best;
}

void recover_best_epoch(validation_set& validation) {
  const std::optional<validation_record> best = best_validation_record(read_validation_report(validation.report_path));
  // Without records both fields return to -1, which any real accuracy beats, even 0 percent.
  validation.best_epoch = best ? best->epoch : -1;
  validation.best_accuracy = best ? best->accuracy_by_probability() : -1;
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
  for (int i = 0; i < S; ++i) {
    // Start of sample i in the flat arrays, which hold C values per sample.
    const size_t row = static_cast<size_t>(i) * C;
    const int label = held.sample_labels[static_cast<size_t>(i)];
    if (obtain_classlabel_with_maxProbability({classified.probabilities.data() + row, static_cast<size_t>(C)}) ==
        label) {
      ++r.correct_by_probability;
    }
    if (obtain_classlabel_with_minFreeEnergy({classified.energies.data() + row, static_cast<size_t>(C)}) == label) {
      ++r.correct_by_energy;
    }
  }
  // With 45 of 48 right the accuracy field reads 93.750000, followed by 45 and 48.
  // read_validation_report expects exactly these seven fields in this order.
  const std::string line = format_message("Epoch:%d\t%lf\t%d\t%d\t%lf\t%d\t%d\n", epoch, r.accuracy_by_probability(),
                                          r.correct_by_probability, S, r.accuracy_by_energy(), r.correct_by_energy, S);
  if (!append_to_file(validation.report_path, line)) {
    fail(format_message("57. ERROR output file can not be written %s..\n", validation.report_path.c_str()));
  }
  // Ties keep the earlier epoch.
  if (r.accuracy_by_probability() > validation.best_accuracy) {
    // Has to be set before write_best_files, which takes the epoch it writes from this field.
    validation.best_epoch = epoch;
    validation.best_accuracy = r.accuracy_by_probability();
    write_best_files(validation, format_parameter_file(arch, params, epoch_mean_energy, epoch));
  }
}

// The epoch comes from validation and not from the text, so the caller must pass the parameters
// that belong to validation.best_epoch.
void write_best_files(const validation_set& validation, std::string_view parameters_text) {
  write_parameter_file_text(validation.best_parameters_path, parameters_text);
  const std::string text = format_message("best_epoch\t%d\n", validation.best_epoch);
  if (!write_file_atomically(validation.best_epoch_path, text)) {
    fail(format_message("57. ERROR output file can not be written %s..\n", validation.best_epoch_path.c_str()));
  }
}

}  // namespace zornak
