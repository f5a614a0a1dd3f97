/*
 * Reads validation records from report text, ranks them by a criterion and writes both the report
 * lines and the best-epoch file. read_validation_report loads the bytes and leaves the parsing to
 * parse_validation_records, whose result best_validation_record reduces with better_validation.
 * The criterion's name goes through criterion_name when written and criterion_named when read, so
 * the two must agree on the spelling.
 */
#include "formats/validation_report.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/error.h"
#include "core/text_io.h"

namespace zornak {

namespace {

bool parse_whole(std::string_view text, int& value) {
  // from_chars skips no leading blanks, and the end check refuses trailing text: "12" passes, "
  // 12" and "12x" do not. For "12x" value is already 12 when false is returned.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool parse_whole(std::string_view text, double& value) {
  // from_chars also takes "inf" and "nan" here, so a caller that needs a finite number checks that
  // itself.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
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
  // Only a line closed by a newline is parsed, so a last line that is still incomplete is left
  // out.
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
    // Both percentages must parse but are dropped, since the record computes its accuracies from
    // the counts. The second sample count overwrites the first. Requiring samples above 0 keeps
    // those accuracies from dividing by zero.
    if ((fields.size() != 7 && fields.size() != 9) || !fields[0].starts_with("Epoch:") ||
        !parse_whole(fields[0].substr(6), r.epoch) || !parse_whole(fields[1], percent) ||
        !parse_whole(fields[2], r.correct_by_probability) || !parse_whole(fields[3], r.samples) ||
        !parse_whole(fields[4], percent) || !parse_whole(fields[5], r.correct_by_energy) ||
        !parse_whole(fields[6], r.samples) || r.samples <= 0) {
      // Stops at the first malformed line instead of skipping it, so later lines are ignored even
      // if they are whole.
      break;
    }
    if (fields.size() == 9) {
      double by_probability = 0;
      double by_energy = 0;
      if (!parse_whole(fields[7], by_probability) || !parse_whole(fields[8], by_energy) ||
          !std::isfinite(by_probability) || !std::isfinite(by_energy)) {
        break;
      }
      // Set only after both fields passed, so a parsed record has both cross-entropies or neither.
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
    // Compares the fractions by cross-multiplying, which is exact where percentages could round.
    // 45 of 50 beats 88 of 100, as 45 * 100 = 4500 exceeds 88 * 50 = 4400. The long long keeps the
    // products from overflowing int.
    return candidate.correct_by_probability * static_cast<long long>(best.samples) >
           best.correct_by_probability * static_cast<long long>(candidate.samples);
  }
  // Two records without a cross-entropy count as a tie, so the one already held stays.
  if (!candidate.cross_entropy) return false;
  return !best.cross_entropy || *candidate.cross_entropy < *best.cross_entropy;
}

std::optional<validation_record> best_validation_record(std::span<const validation_record> records,
                                                        validation_criterion criterion) {
  std::optional<validation_record> best;
  for (const validation_record& r : records) {
    // Because a tie is not better, the earliest of equal records is kept: accuracies of 90, 92 and
    // 92 percent give the second.
    if (!best || better_validation(r, *best, criterion)) best = r;
  }
  return best;
}

std::string format_validation_line(const validation_record& r) {
  // Needs a record with both cross-entropies: an absent one is written as 0 and would be read back
  // as a real value of 0.
  return format_message("Epoch:%d\t%lf\t%d\t%d\t%lf\t%d\t%d\t%.9f\t%.9f\n", r.epoch, r.accuracy_by_probability(),
                        r.correct_by_probability, r.samples, r.accuracy_by_energy(), r.correct_by_energy, r.samples,
                        r.cross_entropy.value_or(0), r.cross_entropy_by_energy.value_or(0));
}

std::string criterion_text(validation_criterion criterion, const validation_record& record) {
  if (criterion == validation_criterion::accuracy || !record.cross_entropy) return "validation accuracy";
  return format_message("validation cross-entropy %.6f", *record.cross_entropy);
}

validation_criterion read_best_criterion(const std::string& best_epoch_path) {
  std::optional<text_reader> opened = text_reader::open(best_epoch_path);
  if (!opened || opened->read_token() != "best_epoch") return validation_criterion::accuracy;
  // Steps over the epoch number to reach the criterion label.
  static_cast<void>(opened->read_token());
  if (opened->read_token() != "criterion") return validation_criterion::accuracy;
  return criterion_named(opened->read_token()).value_or(validation_criterion::accuracy);
}

std::string format_best_epoch_file(int epoch, validation_criterion criterion) {
  return format_message("best_epoch\t%d\ncriterion\t%s\n", epoch, criterion_name(criterion));
}

}  // namespace zornak
