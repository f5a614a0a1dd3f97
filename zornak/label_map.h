// The mapping between the 1-based classes of the sample files and the labels
// of the user's data, written by `zornak convert` as label_map.csv:
//   class,label
//   1,benign
//   2,malignant
#pragma once

#include <string>
#include <vector>

namespace zornak::tool {

struct label_map {
  std::vector<std::string> labels;  // labels[c - 1]: the original label of class c
  bool empty() const { return labels.empty(); }
  int size() const { return static_cast<int>(labels.size()); }
  std::string name_of(int c) const { return c >= 1 && c <= size() ? labels[c - 1] : std::to_string(c); }
  int class_of(const std::string& label) const;  // 0 when unknown
};

label_map read_label_map(const std::string& path);
std::string format_label_map(const label_map& map);
// A CSV field, quoted when it holds a comma, a quote or a line end.
std::string csv_field(const std::string& text);

}  // namespace zornak::tool
