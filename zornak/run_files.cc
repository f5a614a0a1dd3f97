/*
 * Turns the text files in a run's output directory into values for the commands. The readers load
 * a whole file, split it with tokenize and convert the tokens, while complete_checkpoints works
 * from file names and write times alone. They share no state and can be called in any order. A
 * missing accuracy report or prediction file reads as empty, but malformed content in one ends in
 * fail_tool.
 */
#include "zornak/run_files.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "zornak/common.h"

namespace zornak::tool {

namespace fs = std::filesystem;

// Lines pass through a map keyed by epoch, so a repeated epoch keeps its last line and the result
// is in ascending order whatever the file's order.
accuracy_report read_accuracy_report(const std::string& path) {
  accuracy_report report;
  std::error_code ec;
  if (!fs::exists(path, ec)) return report;
  const std::string content = read_file_or_fail(path, "accuracy report");
  std::map<int, accuracy_line> by_epoch;
  std::istringstream in(content);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::vector<token> t = tokenize(line);
    if (t.empty()) continue;
    // Matched before the epoch check, which would reject this line. A time that is not an integer
    // is skipped without an error.
    if (t[0].text == "TrainingTime:" && t.size() >= 2) {
      long ms;
      if (parse_int(t[1].text, ms)) report.training_time_ms = ms;
      continue;
    }
    long epoch;
    // The prefix test must come first: substr(6) throws on a token shorter than that. `Epoch:7`
    // gives 7, and 13 tokens are this one plus the twelve fields.
    if (t[0].text.rfind("Epoch:", 0) != 0 || !parse_int(t[0].text.substr(6), epoch) || t.size() < 13) {
      fail_tool(at(path, number, 1) + "not an accuracy line (Epoch:<e> and twelve fields)");
    }
    // Index 0 stays unused so that f[k] belongs to t[k]. All twelve must be numbers, although only
    // six are kept.
    double f[13];
    for (int k = 1; k <= 12; ++k) {
      if (!parse_double(t[k].text, f[k])) fail_tool(at(path, number, t[k].column) + "not a number `" + t[k].text + "`");
    }
    accuracy_line a;
    a.epoch = static_cast<int>(epoch);
    a.train_energy = f[1];
    a.train_count = static_cast<int>(f[3]);
    a.test_energy = f[4];
    a.test_count = static_cast<int>(f[6]);
    a.train_probability = f[7];
    a.test_probability = f[10];
    by_epoch[a.epoch] = a;
    if (a.epoch == 0) report.training_time_ms.reset();  // a new run starts
  }
  for (const auto& [epoch, a] : by_epoch) report.lines.push_back(a);
  return report;
}

// A checkpoint counts only when both its files exist. A directory that cannot be opened gives an
// empty list; the sort is needed because directory iteration has no defined order.
std::vector<checkpoint> complete_checkpoints(const std::string& output_dir) {
  std::vector<checkpoint> result;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(output_dir, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = "parameters_epoch", suffix = ".csv";
    // The length test demands at least one character between prefix and suffix, so the substr
    // length below cannot wrap: parameters_epoch12.csv has 22 characters, 22 - 16 - 4 = 2, giving
    // `12`.
    if (name.rfind(prefix, 0) != 0 || name.size() <= prefix.size() + suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    long epoch;
    if (!parse_int(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()), epoch)) continue;
    const fs::path fantasy = fs::path(output_dir) / ("fantasy_epoch" + std::to_string(epoch) + ".csv");
    if (!fs::exists(fantasy, ec)) continue;
    // The pair is as new as its later file.
    result.push_back({static_cast<int>(epoch), std::max(entry.last_write_time(ec), fs::last_write_time(fantasy, ec))});
  }
  std::sort(result.begin(), result.end(), [](const checkpoint& a, const checkpoint& b) { return a.epoch < b.epoch; });
  return result;
}

// Only the last non-blank line counts, and one token that is not a number makes the result empty
// rather than an error. A last line `12` gives no energies, `12.5` gives one.
std::vector<double> read_epoch_energies(const std::string& parameter_file) {
  const std::string content = read_file_or_fail(parameter_file, "parameter file");
  std::istringstream in(content);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  }
  std::vector<double> energies;
  for (const token& t : tokenize(last)) {
    double v;
    if (!parse_double(t.text, v)) return {};
    energies.push_back(v);
  }
  // A file without energies ends with the mean count, an integer.
  if (energies.size() == 1 && last.find('.') == std::string::npos) energies.clear();
  return energies;
}

// Unlike the energies, a token that is not an integer fails here.
std::vector<int> read_last_label_line(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  const std::string content = read_file_or_fail(path, "label file");
  std::istringstream in(content);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  }
  std::vector<int> labels;
  for (const token& t : tokenize(last)) {
    long v;
    if (!parse_int(t.text, v)) fail_tool(path + ": not a label `" + t.text + "`");
    labels.push_back(static_cast<int>(v));
  }
  return labels;
}

std::vector<int> read_true_labels(const std::string& path) {
  const std::vector<token> head = tokenize(read_file_or_fail(path, "label file"));
  // A sample file has three header numbers, a label file two.
  long a, b, c;
  // Told apart by token count: `2 3 2` as a sample header needs 3 + 2 * (3 + 1) = 11 tokens. A
  // label file starting `5 2 1` would need 18 but has only 2 + 5 = 7, so it goes to
  // read_label_file.
  if (head.size() >= 3 && parse_int(head[0].text, a) && parse_int(head[1].text, b) && parse_int(head[2].text, c) &&
      head.size() >= 3 + static_cast<size_t>(a) * static_cast<size_t>(b + 1) && a > 0 && b > 0 &&
      head.size() != 2 + static_cast<size_t>(a)) {
    return read_sample_table(path).labels;
  }
  return read_label_file(path);
}

}  // namespace zornak::tool
