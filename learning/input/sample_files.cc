/*
 * Reads samples from text files, checks them and rescales their values. A file starts with its
 * numbers of samples, values and classes, and each sample follows as its values and a label.
 * check_sample_file_before_reading looks only at the header and the file size, so it can run
 * before memory is set aside; read_input_samples then fills a sample_set that already has its
 * final size. normalize_input_images works in place on the loaded rows, as a step of its own.
 */
#include "learning/input/sample_files.h"

#include <filesystem>
#include <ostream>
#include <unordered_set>

#include "learning/model/error.h"
#include "learning/model/text_io.h"

namespace zornak {

// The expected sizes come from samples itself, which must therefore be allocated for the right
// count and widths before the call.
void read_input_samples(const std::vector<std::string>& paths, sample_set& samples, int classes, std::ostream& info) {
  const int S = samples.count();
  modality_rows& values = samples.sample_values;
  for (size_t m = 0; m < paths.size(); ++m) {
    const int modality = static_cast<int>(m);
    std::optional<text_reader> opened = text_reader::open(paths[m]);
    if (!opened) {
      fail(format_message("21. ERROR sample file for modality %d not found %s...\n", modality + 1, paths[m].c_str()));
    }
    text_reader& in = *opened;
    const int file_samples = in.read_int();
    const int file_values = in.read_int();
    const int file_classes = in.read_int();
    const int V = values.widths[m];
    // The message prints pairs, the file's number first and the expected one second.
    if (file_samples != S || file_values != V || file_classes != classes) {
      fail(format_message("22. ERROR in sample file %d %d %d %d %d %d...\n", file_samples, S, file_values, V,
                          file_classes, classes),
           {22, paths[m], 1, 0});
    }
    for (int i = 0; i < S; ++i) {
      for (double& value : values.row(modality, i)) value = in.read_double();
      // Each file carries a label per sample, so it has to be read to reach the next record; the
      // stored labels are those of the first modality.
      const int label = in.read_int();
      if (m == 0) samples.sample_labels[i] = label;
    }
    info << "For modality " << modality + 1 << ", " << S << " samples read...\n";
  }

  // Shifts 1..C to 0..C-1 once, after all files are read. The checks below work on the shifted
  // labels.
  for (int& label : samples.sample_labels) label -= 1;
  // Keeps the labels in order of first appearance, which the set does not, so the range check
  // below names the first bad one in the file.
  std::vector<int> distinct;
  std::unordered_set<int> seen;
  for (int label : samples.sample_labels) {
    if (seen.insert(label).second) distinct.push_back(label);
  }
  if (static_cast<int>(distinct.size()) != classes) {
    fail(format_message("\n23. ERROR all the class labels not found %d %d...\n", static_cast<int>(distinct.size()),
                        classes),
         {23, "", 0, 0});
  }
  // C distinct labels that all lie in 0..C-1 must cover every class. With C = 3, the file labels
  // 1, 2, 4 become 0, 1, 3: they pass the count but fail here, and the message shows 3.
  for (int label : distinct) {
    if (label < 0 || label >= classes) {
      fail(format_message("24. ERROR class labels are not consecutive starting from 1..%d\n", label));
    }
  }
}

void check_sample_file_before_reading(const std::string& path, int samples, int values, int classes) {
  std::optional<text_reader> opened = text_reader::open(path);
  if (!opened) return;  // read_input_samples says so (message 21)
  const int file_samples = opened->read_int();
  const int file_values = opened->read_int();
  const int file_classes = opened->read_int();
  if (file_samples != samples || file_values != values || file_classes != classes) {
    fail(format_message("22. ERROR in sample file %d %d %d %d %d %d...\n", file_samples, samples, file_values, values,
                        file_classes, classes),
         {22, path, 1, 0});
  }
  // The error_code forms report trouble without throwing. When the size can't be found, the length
  // test is left out.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return;
  const auto size = std::filesystem::file_size(path, error);
  // Every number takes a character and a separator (the last one none).
  const long long least = static_cast<long long>(samples) * (static_cast<long long>(values) + 1) * 2 - 1;
  // Two samples of 3 values need at least 2 * 4 * 2 - 1 = 15 bytes. The header is not counted, so
  // the bound stays on the low side and does not refuse a complete file.
  if (!error && static_cast<long long>(size) < least) {
    fail(
        format_message("68. ERROR sample file %s is too short for %d samples of %d values and a label (%lld "
                       "bytes)..\n",
                       path.c_str(), samples, values, static_cast<long long>(size)));
  }
}

void normalize_input_images(modality_rows& rows, std::ostream& info, std::span<const std::string> visible_types) {
  for (size_t m = 0; m < rows.blocks.size(); ++m) {
    // The index is tested first, so a modality beyond the end of visible_types is rescaled like
    // any other.
    const bool scaled = m < visible_types.size() && visible_types[m] == scaled_visible_type;
    for (int i = 0; i < rows.rows; ++i) {
      std::span<double> row = rows.row(static_cast<int>(m), i);
      if (scaled) {
        for (double x : row) {
          // Written as a negated range test so that NaN, for which every comparison is false, is
          // refused as well.
          if (!(x >= 0.0 && x <= 1.0)) {
            fail(
                format_message("80. ERROR modality %d is of visible type scaled, but row %d holds %lf, outside "
                               "0..1: scale the values to [0, 1] or use visible type real..\n",
                               static_cast<int>(m) + 1, i + 1, x));
          }
        }
        continue;
      }
      if (row.empty()) continue;
      double min = row[0], max = row[0];
      for (size_t v = 1; v < row.size(); ++v) {
        if (row[v] > max) max = row[v];
        if (row[v] < min) min = row[v];
      }
      // min and max were taken before this loop changes the row in place, so every value is scaled
      // by the original range.
      for (double& x : row) {
        if (x > max || x < min) fail(format_message("25. ERROR in normalization %lf %lf %lf...\n", x, max, min));
        if (min == 0 && max == 0) {
          info << "Image is black " << i + 1 << "...\n";
        } else if (max == min) {
          x = 0.0;  // equal values: x - min, where (x - min) / (max - min) would be 0/0
        } else {
          // A row of 2, 4, 10 becomes 0, 0.25, 1. The branch above has taken equal values, so the
          // divisor is not zero.
          x = (x - min) / (max - min);
          if (x > 1.0 || x < 0) fail(format_message("26. ERROR in normalization %lf...\n", x));
        }
      }
    }
  }
}

}  // namespace zornak
