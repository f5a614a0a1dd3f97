// Delimited text tables (CSV with quoted fields, TSV, white-space columns)
// and idx files, read into rows of text fields that keep their positions.
#pragma once

#include <string>
#include <vector>

namespace zornak::tool {

struct text_row {
  int line = 0;  // 1-based line of the row's start
  std::vector<std::string> fields;
  std::vector<int> columns;  // 1-based character column of each field
};

// separator ',' or '\t' (quotes allowed), or ' ' for runs of blanks and tabs.
// Empty lines are skipped.
std::vector<text_row> parse_delimited(const std::string& content, char separator, const std::string& path);

// An idx file (optionally gzipped): unsigned bytes, 1 to 3 dimensions.
// Returns rows of values: one row per item of the first dimension.
struct idx_data {
  int items = 0;
  int width = 0;  // product of the other dimensions (1 for a label file)
  std::vector<double> values;
};
idx_data read_idx(const std::string& path);

// Contents of a file, gunzipped when it is gzip-compressed.
std::string read_maybe_gzipped(const std::string& path);

}  // namespace zornak::tool
