// Reading what a run leaves in its output directory beside the accuracy
// report and the checkpoints (output_directory.h): the epoch energies, the
// prediction label files and the pretraining log; and the true labels of a
// label or sample file. Errors are fatal_error texts.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/text_io.h"
#include "formats/accuracy_report.h"
#include "formats/output_directory.h"

namespace zornak {

// Bounds of the files read here. A parameter file's longest line is a
// weight matrix's row or the epoch energies; a prediction label file's is an
// evaluation's labels (a few bytes per sample); a pretraining log's lines
// are short, a line per machine and epoch.
inline constexpr line_bounds parameter_file_line_bounds{64 << 20, 0};
inline constexpr line_bounds prediction_label_bounds{16 << 20, 0};
inline constexpr line_bounds pretraining_log_bounds{64 << 10, 16 << 20};

// The epoch energies: the last line of a parameter file.
std::vector<double> read_epoch_energies(const std::string& parameter_file);

// One evaluation of a set by one rule as its two prediction files hold it
// (prediction_file_name): in "..._values.csv" a line per sample of the rule's
// values ("%lf\t" each) and an empty line, in "..._labels.txt" a line of the
// samples' 1-based answers, each followed by a tab.
class prediction_evaluation {
 public:
  // The next sample: its values and its 0-based answer.
  void add(std::span<const double> values, int answer);
  // Ends the evaluation; then each file is appended to (message 57 on
  // failure).
  void end();
  void append_values(const std::string& path) const;
  void append_labels(const std::string& path) const;

 private:
  text_writer values_, labels_;
};

// Line `number` (1-based, blank lines not counted) of a prediction label file:
// the predicted labels of that evaluation; the last line when the file is
// shorter, none when it is empty.
std::vector<int> read_label_line(const std::string& path, int number);

// Labels of a label file ("S C" then labels) or of a sample file; the
// readers' messages, with their places.
std::vector<int> read_true_labels(const std::string& path);

// The epochs of the pretraining's machines from its log (pretraining.log),
// in the order they were trained; a missing log gives none.
struct pretraining_epoch {
  long time = 0;        // the wall-clock second of the line
  std::string machine;  // "modality 1, layer 2", "joint layer 1", ...
  int epoch = 0, epochs = 0;
  double error = 0;  // reconstruction error
  std::string error_text;
};
struct pretraining_log {
  std::vector<pretraining_epoch> epochs;
  std::string class_fit;  // the class layer's fit, once done: "in N steps: cross-entropy ..."
};
pretraining_log read_pretraining_log(const std::string& path);

}  // namespace zornak
