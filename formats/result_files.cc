/*
 * Turns the text a run leaves behind back into numbers, and gathers the values and labels of one
 * evaluation until they are appended to their two files. The line readers pass over blank lines,
 * which only separate blocks. A prediction_evaluation is filled with add once per sample, closed
 * with end, and then appended; appending does not clear it, so the next evaluation needs a new
 * object.
 */
#include "formats/result_files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "core/error.h"
#include "core/placed_tokens.h"
#include "core/text_io.h"
#include "formats/label_file.h"
#include "formats/sample_files.h"

namespace zornak {

namespace fs = std::filesystem;

// Each line that is not blank replaces the one before it, so the last one is left at the end. One
// token that is not a number makes the whole result empty.
std::vector<double> read_epoch_energies(const std::string& parameter_file) {
  line_reader in(parameter_file, "parameter file", parameter_file_line_bounds);
  std::string line, last;
  while (in.next(line)) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) last.swap(line);
  }
  std::vector<double> energies;
  for (const placed_token& t : tokenize(last)) {
    double v;
    if (!signed_whole_number(t.text, v)) return {};
    energies.push_back(v);
  }
  // A file without energies ends with the mean count, an integer.
  if (energies.size() == 1 && last.find('.') == std::string::npos) energies.clear();
  // A lone "512" was the mean count and is gone here, while a lone "-3.250000" stays, as "%lf"
  // writes a point.
  return energies;
}

namespace {

void append_or_fail(const std::string& path, std::string_view content) {
  if (!append_to_file(path, content)) {
    fail(format_message("57. ERROR output file can not be written %s..\n", path.c_str()));
  }
}

}  // namespace

void prediction_evaluation::add(std::span<const double> values, int answer) {
  for (double v : values) values_.put_fixed6_tab(v);
  values_.put('\n');
  labels_.put_int(answer + 1);
  labels_.put('\t');
}

void prediction_evaluation::end() {
  values_.put('\n');
  labels_.put('\n');
}

void prediction_evaluation::append_values(const std::string& path) const { append_or_fail(path, values_.text()); }

void prediction_evaluation::append_labels(const std::string& path) const { append_or_fail(path, labels_.text()); }

std::vector<int> read_label_line(const std::string& path, int number) {
  std::error_code ec;
  if (!fs::exists(path, ec) || number < 1) return {};
  line_reader in(path, "prediction label file", prediction_label_bounds);
  std::string line, chosen;
  // With number 3 and only two lines that hold text, the file ends first and chosen keeps the
  // second.
  for (int seen = 0; seen < number && in.next(line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    chosen.swap(line);
    ++seen;
  }
  std::vector<int> labels;
  for (const placed_token& t : tokenize(chosen)) {
    long v;
    if (!signed_whole_number(t.text, v)) fail(path + ": not a label `" + t.text + "`\n");
    labels.push_back(static_cast<int>(v));
  }
  return labels;
}

std::vector<int> read_true_labels(const std::string& path) {
  // A sample file has three header numbers on its first line, a label file two.
  std::optional<text_reader> in = text_reader::open(path);
  if (!in) fail("label file " + path + " can not be opened (missing or not readable)\n");
  static_cast<void>(in->read_int());
  static_cast<void>(in->read_int());
  const bool sample_file = !in->at_end() && in->line_number() == 1;
  return sample_file ? read_sample_file(path, 1, label_column::required).labels : read_label_file(path, 0, 0).labels;
}

pretraining_log read_pretraining_log(const std::string& path) {
  pretraining_log log;
  std::error_code ec;
  if (!fs::exists(path, ec)) return log;
  line_reader in(path, "pretraining log", pretraining_log_bounds);
  for (std::string line; in.next(line);) {
    std::istringstream words(line);
    long time = 0;
    std::string word, rest;
    if (!(words >> time >> word)) continue;
    std::getline(words, rest);
    if (word == "Class" && rest.starts_with(" layer fitted ")) log.class_fit = rest.substr(14);
    if (word != "Pretraining") continue;
    // " <machine>: epoch <e> of <E>, reconstruction error <r>"
    const size_t colon = rest.find(": epoch ");
    pretraining_epoch e;
    char error[64] = "";
    // %63s and the ending null fill the 64 bytes. The error is taken as text first, so that
    // error_text keeps its spelling.
    if (colon == std::string::npos ||
        std::sscanf(rest.c_str() + colon, ": epoch %d of %d, reconstruction error %63s", &e.epoch, &e.epochs, error) !=
            3 ||
        !signed_whole_number(std::string_view(error), e.error)) {
      continue;
    }
    e.time = time;
    // rest begins with a space: in " modality 1, layer 2: epoch 3 of 10" the colon is at 20, so 19
    // characters are taken from position 1.
    e.machine = rest.substr(1, colon - 1);
    e.error_text = error;
    log.epochs.push_back(std::move(e));
  }
  return log;
}

}  // namespace zornak
