// `zornak convert`: a user's table (CSV, TSV, white-space columns or idx
// files) to sample files of one or more modalities and label files.
#pragma once

#include <algorithm>
#include <iosfwd>
#include <string>
#include <vector>

namespace zornak::tool {

struct convert_options {
  std::string input;
  std::string labels_input;     // idx label file beside an idx image file
  std::string format = "auto";  // auto, csv, tsv, space, idx
  std::string header = "auto";  // auto, yes, no
  int skip_lines = 0;
  std::string label = "last";           // column name, 1-based index, "last", "first" or "none"
  std::string id;                       // column carried into <set>_rows.csv (name or 1-based index)
  std::vector<std::string> modalities;  // column ranges, "1-15" or "a:b" names; default: every other column
  double test_fraction = 0.0;
  unsigned long seed = 1;
  std::string scale = "none";  // none, minmax
  std::string apply_scaling;   // scaling.csv saved by an earlier conversion
  std::string label_map;       // label_map.csv saved by an earlier conversion
  long limit = 0;              // keep only the first rows
  std::string out_dir = ".";
  std::string name = "data";  // file prefix without a split
  std::string image_shape;    // "HxW": the features are the pixels of images (idx input: from its header)
};

int run_convert(const convert_options& options, std::ostream& out, std::ostream& progress);

// scaling.csv: "column,min,max", then one line per feature in modality order.
struct scaling_ranges {
  std::vector<double> low, high;
};
scaling_ranges read_scaling(const std::string& path);

// A value scaled by its feature's range among the training rows: clamped, so
// that rows outside it (test rows, new data) stay in [0, 1], which a visible
// type scaled requires; 0 for a feature without a range.
inline double scaled_to_range(double value, double low, double high) {
  const double span = high - low;
  return span > 0 ? std::clamp((value - low) / span, 0.0, 1.0) : 0.0;
}

}  // namespace zornak::tool
