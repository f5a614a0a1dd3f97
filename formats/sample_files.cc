/*
 * Reads text files of samples, each a header of three integers followed by rows of values with an
 * optional label, and rescales rows already in memory. read_input_samples fills a sample_set whose
 * sizes are fixed beforehand, one file per modality, and refuses files that disagree with it;
 * read_sample_file takes the sizes from the header of a single file instead. Both go through
 * read_sample_rows, but the first turns labels into numbers from 0 while the second keeps them as
 * they stand in the file. check_sample_file_before_reading tests header and length without reading
 * the rows, and normalize_input_images works separately on the values.
 */
#include "formats/sample_files.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <span>
#include <unordered_set>

#include "core/error.h"
#include "core/text_io.h"

namespace zornak {

std::string sample_file_name(const std::string& set, int modality) {
  return set + "_modality" + std::to_string(modality) + ".txt";
}

// The three numbers in the order in which the readers below take them: 100 samples of 784 values
// in 10 classes give "100 784 10".
std::string sample_file_header(size_t samples, size_t values, int classes) {
  return std::to_string(samples) + " " + std::to_string(values) + " " + std::to_string(classes) + "\n";
}

namespace {

// Message 21 when the file cannot be opened.
text_reader open_sample_file(const std::string& path, int modality) {
  std::optional<text_reader> opened = text_reader::open(path);
  if (!opened) {
    fail(format_message("21. ERROR sample file for modality %d not found %s...\n", modality, path.c_str()), {21, path});
  }
  return std::move(*opened);
}

// The S rows after the header: each row's values, then its label when the
// file has a label column; take_label(i, label) sees every label.
template <typename RowOf, typename TakeLabel>
void read_sample_rows(text_reader& in, int samples, bool labelled, RowOf row_of, TakeLabel take_label) {
  for (int i = 0; i < samples; ++i) {
    // row_of is called once per row, before its first value is read, so a caller may enlarge its
    // storage there. The row it returns must stay valid until the values are in.
    for (double& value : row_of(i)) value = in.read_double();
    if (labelled) take_label(i, in.read_int());
  }
}

}  // namespace

// The sample count and the widths in samples must be set before the call, as each header is
// checked against them. paths must not be empty if a label test can fail, because those messages
// name the first file.
void read_input_samples(const std::vector<std::string>& paths, sample_set& samples, int classes, std::ostream& info) {
  const int S = samples.count();
  modality_rows& values = samples.sample_values;
  for (size_t m = 0; m < paths.size(); ++m) {
    const int modality = static_cast<int>(m);
    text_reader in = open_sample_file(paths[m], modality + 1);
    const int file_samples = in.read_int();
    const int file_values = in.read_int();
    const int file_classes = in.read_int();
    const int V = values.widths[m];
    if (file_samples != S || file_values != V || file_classes != classes) {
      fail(format_message("22. ERROR in sample file %d %d %d %d %d %d...\n", file_samples, S, file_values, V,
                          file_classes, classes),
           {22, paths[m], 1, 1});
    }
    // A set made without its storage grows as rows arrive: a header that
    // promises more rows than the file holds (a sparse file, say) ends at
    // the first row that is not there, without taking the memory it promised.
    std::vector<double>& block = values.blocks[m];
    const size_t width = static_cast<size_t>(V);
    // Storage of the full size is filled in place; any other size counts as not yet allocated and
    // is built up row by row.
    const bool growing = block.size() != static_cast<size_t>(S) * width;
    constexpr size_t first_rows = 4096;
    if (growing) {
      block.clear();
      // At most 4096 rows are reserved at the start: a header of 1000000 samples gets room for
      // 4096 until more rows really arrive.
      block.reserve(std::min(static_cast<size_t>(S), first_rows) * width);
    }
    std::vector<int>& labels = samples.sample_labels;
    if (m == 0 && labels.size() != static_cast<size_t>(S)) {
      labels.clear();
      labels.reserve(std::min(static_cast<size_t>(S), first_rows));
    }
    read_sample_rows(
        in, S, true,
        [&](int i) {
          // The block has to grow before the row is taken, both because row i does not exist until
          // then and because growing may move the storage.
          if (growing) block.resize(block.size() + width);
          return values.row(modality, i);
        },
        [&](int i, int label) {
          // Labels are kept from the first file only. Those of the other files are still read, as
          // they stand between the rows, but are neither stored nor compared.
          if (m != 0) return;
          // A list sized in advance has a place for each i; one that was cleared holds exactly i
          // labels when row i arrives, so the label goes to its end.
          if (static_cast<size_t>(i) < labels.size()) {
            labels[static_cast<size_t>(i)] = label;
          } else {
            labels.push_back(label);
          }
        });
    info << "For modality " << modality + 1 << ", " << S << " samples read...\n";
  }

  // File labels count from 1 and the program's from 0. This waits until all files are read and
  // must run only once.
  for (int& label : samples.sample_labels) label -= 1;
  std::vector<int> distinct;
  std::unordered_set<int> seen;
  for (int label : samples.sample_labels) {
    if (seen.insert(label).second) distinct.push_back(label);
  }
  // This test and the range test below together ensure that each class occurs: classes distinct
  // labels, all within 0..classes-1, leave none out. With 3 classes, the file labels 1, 2 and 4
  // pass the count but fail below, since 4 has become 3.
  if (static_cast<int>(distinct.size()) != classes) {
    fail(format_message("\n23. ERROR all the class labels not found %d %d...\n", static_cast<int>(distinct.size()),
                        classes),
         {23, paths.front()});
  }
  for (int label : distinct) {
    if (label < 0 || label >= classes) {
      fail(format_message("24. ERROR class labels are not consecutive starting from 1..%d\n", label),
           {24, paths.front()});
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
         {22, path, 1, 1});
  }
  std::error_code error;
  // Only a regular file has a length that can be compared, so other kinds are left to the actual
  // reading.
  if (!std::filesystem::is_regular_file(path, error)) return;
  const auto size = std::filesystem::file_size(path, error);
  // Every number takes a character and a separator (the last one none).
  const long long least = static_cast<long long>(samples) * (static_cast<long long>(values) + 1) * 2 - 1;
  // For 2 samples of 3 values, 8 numbers and 7 separators make at least 15 bytes. The header is
  // not counted, so this is a lower bound, and a file that passes may still end too early.
  if (!error && static_cast<long long>(size) < least) {
    fail(
        format_message("68. ERROR sample file %s is too short for %d samples of %d values and a label (%lld "
                       "bytes)..\n",
                       path.c_str(), samples, values, static_cast<long long>(size)));
  }
}

// With problems null the first label out of range is thrown; otherwise such labels are collected
// and reading goes on, so the caller has to look at the list before using the result.
sample_file read_sample_file(const std::string& path, int modality, label_column labels,
                             std::vector<fatal_error>* problems) {
  text_reader in = open_sample_file(path, modality);
  sample_file file;
  file.samples = in.read_int();
  file.values = in.read_int();
  file.classes = in.read_int();
  constexpr int largest_count = 100000000;
  // A class count of 0 is allowed and means that labels have no upper limit. The cap on the other
  // two keeps S * V at 10^16 or less, so the products below fit in 64 bits.
  if (file.samples <= 0 || file.values <= 0 || file.classes < 0 || file.samples > largest_count ||
      file.values > largest_count) {
    fail(format_message("ERROR in sample file %s: header %d %d %d needs a positive sample count and value count..\n",
                        path.c_str(), file.samples, file.values, file.classes),
         {0, path, 1, 1});
  }
  const size_t S = static_cast<size_t>(file.samples);
  const size_t V = static_cast<size_t>(file.values);
  if (labels == label_column::optional) {
    // Without a label column the file holds exactly S x V numbers; a short
    // or odd file is read as labelled and fails where it ends.
    std::optional<text_reader> count = text_reader::open(path);
    // A second reader does the counting, so the first stays just behind the header. It skips the
    // three header numbers and stops one past S * V: for 2 samples of 3 values, 6 numbers mean no
    // labels, while 7 is already enough to call the file labelled.
    size_t tokens = 0;
    if (count) {
      for (int k = 0; k < 3; ++k) static_cast<void>(count->read_token());
      while (tokens <= S * V && !count->read_token().empty()) ++tokens;
    }
    file.labelled = tokens != S * V;
  }
  // Nothing is sized beyond what the file can hold: every number takes a
  // character and a separator (the last one none).
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // A label column adds one number to each row: 2 samples of 3 values need 6 numbers, or 8 with
  // labels.
  const unsigned long long numbers = S * (V + (file.labelled ? 1 : 0));
  if (!error && std::filesystem::is_regular_file(path, error) && size < 2 * numbers - 1) {
    fail(format_message("ERROR in sample file %s: %d samples of %d values%s need more than its %llu bytes..\n",
                        path.c_str(), file.samples, file.values, file.labelled ? " and a label" : "",
                        static_cast<unsigned long long>(size)),
         {0, path, 1, 1});
  }
  // Rows lie one after the other, with row i starting at i * V. The full size is set here once, so
  // the spans handed out below stay valid.
  file.rows.resize(S * V);
  if (file.labelled) file.labels.resize(S);
  read_sample_rows(
      in, file.samples, file.labelled,
      [&](int i) { return std::span<double>(file.rows).subspan(static_cast<size_t>(i) * V, V); },
      [&](int i, int label) {
        if (label < 1 || (file.classes > 0 && label > file.classes)) {
          // The place is asked for before another token is read, so it still belongs to this
          // label.
          fatal_error problem(format_message("ERROR in sample file %s: label %d of sample %d is outside 1..%d..\n",
                                             path.c_str(), label, i + 1, file.classes),
                              in.last_token_place(0));
          if (problems == nullptr) throw problem;
          problems->push_back(std::move(problem));
        }
        // A label reported in problems is stored all the same, which keeps the labels in step with
        // the rows.
        file.labels[static_cast<size_t>(i)] = label;
      });
  return file;
}

// A modality beyond the end of visible_types counts as not scaled and is normalized.
void normalize_input_images(modality_rows& rows, std::ostream& info, std::span<const std::string> visible_types) {
  for (size_t m = 0; m < rows.blocks.size(); ++m) {
    const bool scaled = m < visible_types.size() && visible_types[m] == scaled_visible_type;
    for (int i = 0; i < rows.rows; ++i) {
      std::span<double> row = rows.row(static_cast<int>(m), i);
      if (scaled) {
        for (double x : row) {
          // Written as a negated range so that NaN, which fails every comparison, is refused too.
          // Values of a scaled modality are only checked, never changed.
          if (!(x >= 0.0 && x <= 1.0)) {
            fail(
                format_message("80. ERROR modality %d is of visible type scaled, but row %d holds %lf, outside "
                               "0..1: scale the values to [0, 1] or use visible type real..\n",
                               static_cast<int>(m) + 1, i + 1, x));
          }
        }
        continue;
      }
      // An empty row has no first value to start the minimum and maximum from.
      if (row.empty()) continue;
      double min = row[0], max = row[0];
      // Both limits are found before the row is changed, since the loop below overwrites it in
      // place. They belong to this row alone, so each sample is stretched by itself: 2, 4, 6
      // becomes 0, 0.5, 1.
      for (size_t v = 1; v < row.size(); ++v) {
        if (row[v] > max) max = row[v];
        if (row[v] < min) min = row[v];
      }
      for (double& x : row) {
        if (x > max || x < min) fail(format_message("25. ERROR in normalization %lf %lf %lf...\n", x, max, min));
        if (min == 0 && max == 0) {
          info << "Image is black " << i + 1 << "...\n";
        } else if (max == min) {
          x = 0.0;  // equal values: x - min, where (x - min) / (max - min) would be 0/0
        } else {
          x = (x - min) / (max - min);
          if (x > 1.0 || x < 0) fail(format_message("26. ERROR in normalization %lf...\n", x));
        }
      }
    }
  }
}

}  // namespace zornak
