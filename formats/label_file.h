// The label file of a data set: header "S C", then S 1-based labels. The
// master balances its batches by the training set's; `zornak` reads both
// sets' to check and to report.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace zornak {

// The label file of a set as `zornak convert` names it and `zornak init`
// looks for it: "<set>_labels.txt".
[[nodiscard]] std::string label_file_name(const std::string& set);
// Its first line: "S C\n".
[[nodiscard]] std::string label_file_header(size_t samples, int classes);

struct label_file {
  int samples = 0;
  int classes = 0;
  std::vector<int> labels;  // 1-based, in file order
};

// Reads the file for a run of `samples` samples of `classes` classes; 0 for
// a count taken from the header, which must then be positive. Message 6 when
// it cannot be opened, 7 for a header that differs from the counts, 31 for a
// label outside 1..C (53/54 for a file that ends early or holds a
// non-number). With `problems`, every label outside 1..C is collected there
// with its line and column and the reading goes on.
[[nodiscard]] label_file read_label_file(const std::string& path, int samples, int classes,
                                         std::vector<fatal_error>* problems = nullptr);

}  // namespace zornak
