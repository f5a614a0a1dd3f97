/*
 * Translates between a table's own labels and class numbers from 1, and reads and writes that
 * mapping as CSV, where a label's position gives its class.
 */
#include "zornak/label_map.h"

#include "zornak/common.h"
#include "zornak/table.h"

namespace zornak::tool {

// 0 means an unknown label; of equal labels the first counts.
int label_map::class_of(const std::string& label) const {
  for (int c = 0; c < size(); ++c) {
    if (labels[c] == label) return c + 1;
  }
  return 0;
}

label_map read_label_map(const std::string& path) {
  label_map map;
  for_each_csv_row(path, "label map", "class", 2, [&](const text_row& row) {
    long c;
    // Classes must run 1, 2, 3 in order: a 3 straight after 1 is refused.
    if (row.field_count != 2 || !parse_int(row.fields[0], c) || c != static_cast<long>(map.labels.size()) + 1) {
      fail_tool(path + ":" + std::to_string(row.line) + ": expected `" + std::to_string(map.labels.size() + 1) +
                ",<label>`");
    }
    map.labels.push_back(row.fields[1]);
  });
  if (map.labels.empty()) fail_tool(path + ": the label map lists no class");
  return map;
}

std::string format_label_map(const label_map& map) {
  std::string text = "class,label\n";
  for (int c = 1; c <= map.size(); ++c) text += std::to_string(c) + "," + csv_field(map.labels[c - 1]) + "\n";
  return text;
}

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    // Quotes inside are doubled: 5" becomes "5""".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace zornak::tool
