/*
 * Appends accuracy results to a text report and reads such a report back into one record per
 * epoch. print_accuracy writes a line of the epoch and twelve fields, and read_accuracy_report
 * relies on exactly that order, so the two must change together. The searches at the end work on
 * the records it returns, which are in ascending order of epoch.
 */
#include "formats/accuracy_report.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/text_io.h"

namespace zornak {

namespace {

void append_or_fail(const std::string& path, const std::string& text) {
  if (!append_to_file(path, text)) {
    fail(format_message("57. ERROR output file can not be written %s..\n", path.c_str()));
  }
}

// A field of a line with its 1-based column.
struct field {
  std::string_view text;
  int column = 0;
};

// The fields are views into line, so the text behind it must outlive them. In "Epoch:3\t91.5" the
// fields are at columns 1 and 9.
std::vector<field> fields_of(std::string_view line) {
  std::vector<field> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t begin = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > begin) fields.push_back({line.substr(begin, i - begin), static_cast<int>(begin) + 1});
  }
  return fields;
}

// Accepts a field only when all of it is the number. value may have been written even when the
// result is false, as with "12x", so callers use it only on success.
template <typename Number>
bool number_field(std::string_view text, Number& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

[[noreturn]] void fail_in_report(const std::string& path, int line, int column, const std::string& what) {
  fail(path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what + "\n", {0, path, line, column});
}

}  // namespace

void print_accuracy(const std::string& path, int epoch, const std::optional<prediction_counts>& training,
                    const prediction_counts& test) {
  // A rule's three fields of a set: percentage, correct count, sample count.
  const auto fields = [](int correct, int samples) {
    // The factor 100.0 comes first, so the division is not done in integers: 45 of 60 gives
    // 75.000000.
    return format_message("%lf\t%d\t%d", correct * 100.0 / samples, correct, samples);
  };
  // The dashes hold the places of the three missing numbers, so a line has thirteen fields with or
  // without training results.
  const std::string training_by_energy = training ? fields(training->correct_by_energy, training->samples) : "-\t-\t-";
  const std::string training_by_probability =
      training ? fields(training->correct_by_probability, training->samples) : "-\t-\t-";
  append_or_fail(path, format_message("Epoch:%d\t", epoch) + training_by_energy + "\t" +
                           fields(test.correct_by_energy, test.samples) + "\t" + training_by_probability + "\t" +
                           fields(test.correct_by_probability, test.samples) + "\n");
}

void print_training_time(const std::string& path, int milliseconds) {
  // The leading line end leaves an empty line in the report, which the reader skips.
  append_or_fail(path, format_message("\nTrainingTime:\t%d\n", milliseconds));
}

accuracy_report read_accuracy_report(const std::string& path) {
  accuracy_report report;
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    fail("accuracy report " + path + " is a directory, not a file\n", {0, path, 0, 0});
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    // A report that does not exist is an empty result and no error; one that exists but can not be
    // opened is fatal.
    if (!std::filesystem::exists(path, error)) return report;
    fail("accuracy report " + path + " can not be opened (not readable)\n", {0, path, 0, 0});
  }
  std::string content;
  char block[1 << 16];
  for (size_t got; (got = std::fread(block, 1, sizeof block, file.get())) > 0;) content.append(block, got);

  std::map<int, accuracy_line> by_epoch;
  int number = 0;
  for (size_t begin = 0; begin < content.size();) {
    const size_t end = content.find('\n', begin);
    if (end == std::string::npos) break;  // a line still being written
    const std::string_view line(content.data() + begin, end - begin);
    begin = end + 1;
    ++number;
    const std::vector<field> f = fields_of(line);
    if (f.empty()) continue;
    if (f[0].text == "TrainingTime:" && f.size() >= 2) {
      // A separate variable keeps a malformed time from overwriting one read earlier.
      long ms;
      if (number_field(f[1].text, ms)) report.training_time_ms = ms;
      continue;
    }
    int epoch;
    // Thirteen fields are the epoch and its twelve values; 6 is the length of "Epoch:". Further
    // fields are not looked at.
    if (!f[0].text.starts_with("Epoch:") || !number_field(f[0].text.substr(6), epoch) || f.size() < 13) {
      fail_in_report(path, number, 1, "not an accuracy line (Epoch:<e> and twelve fields)");
    }
    // Per rule (energy first), the training set's percentage, correct count
    // and sample count, then the test set's: percentages every third field.
    // The training fields (1-3 and 7-9) are all numbers or all "-".
    const bool training_classified = f[1].text != "-";
    double percent[13] = {};
    int count[13] = {};
    for (int k = 1; k <= 12; ++k) {
      const bool is_training = (k - 1) % 6 < 3;
      if (is_training && !training_classified) {
        if (f[k].text != "-") {
          fail_in_report(path, number, f[k].column,
                         "not `-` like the first training field: `" + std::string(f[k].text) + "`");
        }
        continue;
      }
      // Fields 1, 4, 7 and 10 are percentages and may have decimals; the others are counts and
      // must be integers, so "45.0" is refused there.
      const bool is_percent = k % 3 == 1;
      if (is_percent ? !number_field(f[k].text, percent[k]) : !number_field(f[k].text, count[k])) {
        fail_in_report(
            path, number, f[k].column,
            std::string(is_percent ? "not a number `" : "not a whole number `") + std::string(f[k].text) + "`");
      }
    }
    accuracy_line a;
    a.epoch = epoch;
    a.training_classified = training_classified;
    a.train_energy = percent[1];
    a.training.correct_by_energy = count[2];
    // The sample counts come from the energy fields. Those of the probability rule, fields 9 and
    // 12, are checked as numbers but not kept, since print_accuracy writes the same counts in both
    // places.
    a.training.samples = count[3];
    a.test_energy = percent[4];
    a.test.correct_by_energy = count[5];
    a.test.samples = count[6];
    a.train_probability = percent[7];
    a.training.correct_by_probability = count[8];
    a.test_probability = percent[10];
    a.test.correct_by_probability = count[11];
    a.evaluation = ++report.evaluations;
    // A later line for an epoch replaces the earlier one, while evaluations counts both. Epochs 0,
    // 10, 0 leave two records with evaluations at 3, and the record of epoch 0 has evaluation 3.
    by_epoch[a.epoch] = a;
    if (a.epoch == 0) report.training_time_ms.reset();  // a new run starts
  }
  // The map iterates by key, which gives the ascending order that last_training_line depends on.
  for (const auto& [epoch, a] : by_epoch) report.lines.push_back(a);
  return report;
}

// Searches from the highest epoch down and returns null when no line has training results. The
// pointer leads into report.lines, so it holds only while the report lives and its lines are
// unchanged.
const accuracy_line* last_training_line(const accuracy_report& report) {
  for (auto a = report.lines.rbegin(); a != report.lines.rend(); ++a) {
    if (a->training_classified) return &*a;
  }
  return nullptr;
}

// The report must hold at least one line, because the first is the starting point of both
// searches. The strict comparison keeps the earliest epoch on a tie: of 90, 92 and 92 the second
// line wins. The result points into the report, which must outlive it.
best_test_lines find_best_test_lines(const accuracy_report& report) {
  best_test_lines best{&report.lines[0], &report.lines[0]};
  for (const accuracy_line& a : report.lines) {
    if (a.test_probability > best.by_probability->test_probability) best.by_probability = &a;
    if (a.test_energy > best.by_energy->test_energy) best.by_energy = &a;
  }
  return best;
}

}  // namespace zornak
