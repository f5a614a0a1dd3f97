#include "zornak/convert.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <unordered_map>

#include "core/text_io.h"
#include "formats/label_file.h"
#include "formats/sample_files.h"
#include "zornak/common.h"
#include "zornak/conversion_record.h"
#include "zornak/label_map.h"
#include "zornak/table.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

// What the input is, read from its head: the columns, and for idx inputs the
// data itself (a byte per value). Delimited tables are read again, row by row,
// by every pass over their data rows.
struct input_layout {
  std::vector<std::string> names;  // column names (generated when there is no header)
  bool named = false;              // the names came from a header
  bool is_idx = false;
  char separator = ',';  // delimited tables
  bool header = false;
  int first_line = 0;  // line of the first row (the header, or the first data row)
  idx_data idx;
  std::vector<std::string> idx_labels;
  size_t columns() const { return names.size(); }
};

bool is_number(const std::string& text) {
  double v;
  return parse_double(text, v);
}

std::string detect_format(const convert_options& o) {
  if (o.format != "auto") return o.format;
  std::string name = fs::path(o.input).filename().string();
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) name.resize(name.size() - 3);
  auto ends = [&](const std::string& s) {
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".csv")) return "csv";
  if (ends(".tsv") || ends(".tab")) return "tsv";
  if (ends("ubyte") || ends(".idx") || name.find("idx") != std::string::npos) return "idx";
  return "space";
}

input_layout read_idx_input(const convert_options& o, std::ostream& progress) {
  input_layout in;
  in.is_idx = true;
  in.idx = read_idx(o.input);
  for (size_t c = 1; c <= in.idx.width; ++c) in.names.push_back("pixel" + std::to_string(c));
  if (o.label != "none") {
    if (o.labels_input.empty())
      fail_tool("an idx image file needs its label file: --idx-labels FILE (or --label none)");
    const idx_data labels = read_idx(o.labels_input);
    if (labels.width != 1 || labels.items != in.idx.items) {
      fail_tool(o.labels_input + ": " + std::to_string(labels.items) + " labels for " + std::to_string(in.idx.items) +
                " images");
    }
    for (unsigned char v : labels.values) in.idx_labels.push_back(std::to_string(v));
  }
  progress << "read " << in.idx.items << " items of " << in.idx.width << " values from " << o.input << "\n";
  return in;
}

// The head of a delimited table: its first row, and whether that row is a
// header (auto: it holds more text fields than the row after it).
input_layout read_table_head(const convert_options& o, const std::string& format) {
  input_layout in;
  in.separator = format == "csv" ? ',' : format == "tsv" ? '\t' : ' ';
  byte_source source(o.input, "input file");
  row_reader rows(source, in.separator);
  rows.skip_lines(o.skip_lines);
  text_row first, second;
  if (!rows.next(first)) fail_tool(o.input + ": no data rows");
  if (first.field_count > most_columns) {
    fail_tool(o.input + ":" + std::to_string(first.line) + ": more than " + std::to_string(most_columns) +
              " fields: not a table this tool reads");
  }
  in.header = o.header == "yes";
  if (o.header == "auto") {
    auto text_fields = [](const text_row& r) {
      return std::count_if(r.fields.begin(), r.fields.end(), [](const std::string& f) { return !is_number(f); });
    };
    const long next = rows.next(second, first.field_count) ? text_fields(second) : 0;
    in.header = text_fields(first) > next;
  }
  in.first_line = first.line;
  if (in.header) {
    in.names = first.fields;
    in.named = true;
  } else {
    for (size_t c = 1; c <= first.field_count; ++c) in.names.push_back("column" + std::to_string(c));
  }
  return in;
}

// One pass over the input's data rows, in file order, up to --limit rows.
class data_rows {
 public:
  data_rows(const convert_options& o, const input_layout& in) : o_(o), in_(in) {
    if (in.is_idx) return;
    source_.emplace(o.input, "input file");
    reader_.emplace(*source_, in.separator);
    reader_->skip_lines(o.skip_lines);
    if (in.header) reader_->next(row_, 0);
  }

  // The next data row; false after the last.
  bool next() {
    const size_t following = started_ ? index_ + 1 : 0;
    if (o_.limit > 0 && following >= static_cast<size_t>(o_.limit)) return false;
    if (in_.is_idx) {
      if (following >= in_.idx.items) return false;
    } else {
      if (!reader_->next(row_, in_.columns() + 1)) return false;
      if (row_.field_count != in_.columns()) {
        fail_tool(o_.input + ":" + std::to_string(row_.line) + ": " + std::to_string(row_.field_count) +
                  " fields, but " + std::to_string(in_.columns()) + " columns are expected (as on line " +
                  std::to_string(in_.first_line) + ")");
      }
    }
    started_ = true;
    index_ = following;
    return true;
  }

  size_t index() const { return index_; }  // 0-based among the data rows
  // The row's place after the input's name: its line (":17") or its item (": item 17").
  std::string place() const {
    return in_.is_idx ? ": item " + std::to_string(index_ + 1) : ":" + std::to_string(row_.line);
  }

  // Column c as a finite number; anything else fails with its position.
  double value(int c) const {
    if (in_.is_idx) return in_.idx.values[index_ * in_.idx.width + static_cast<size_t>(c)];
    const std::string& text = row_.fields[c];
    double v;
    if (!parse_double(text, v) || !std::isfinite(v)) {
      fail_tool(at(o_.input, row_.line, row_.columns[c]) +
                (text.empty() ? "empty field" : "not a number `" + text + "`") + " in column " + std::to_string(c + 1) +
                " (" + in_.names[c] + ")");
    }
    return v;
  }

  const std::string& field(int c) const { return row_.fields[c]; }
  const std::string& label(int label_column) const {
    return in_.is_idx ? in_.idx_labels[index_] : row_.fields[label_column];
  }
  // Where the label of this row stands, for a message.
  std::string label_place(int label_column) const {
    return in_.is_idx ? o_.labels_input + ": item " + std::to_string(index_ + 1) + ": "
                      : at(o_.input, row_.line, row_.columns[label_column]);
  }

 private:
  const convert_options& o_;
  const input_layout& in_;
  std::optional<byte_source> source_;
  std::optional<row_reader> reader_;
  text_row row_;
  bool started_ = false;
  size_t index_ = 0;
};

// The input's column names for a message: every one for a table of a few
// dozen columns, the first ones and the count for a wider one.
std::string column_list(const input_layout& t) {
  constexpr size_t shown = 30;
  std::string list;
  for (size_t c = 0; c < t.names.size() && c < shown; ++c) list += (c ? ", " : "") + t.names[c];
  if (t.names.size() > shown) list += ", ... (" + std::to_string(t.names.size()) + " columns)";
  return list;
}

// 0-based column of a name or a 1-based index.
int column_of(const input_layout& t, const std::string& column, const char* what) {
  long index;
  if (parse_int(column, index)) {
    if (index < 1 || index > static_cast<long>(t.names.size())) {
      fail_tool(std::string(what) + " column " + column + " is outside 1.." + std::to_string(t.names.size()));
    }
    return static_cast<int>(index - 1);
  }
  for (size_t c = 0; c < t.names.size(); ++c) {
    if (t.names[c] == column) return static_cast<int>(c);
  }
  fail_tool(std::string(what) + " column `" + column + "` is not a column name" +
            (t.named
                 ? "; the columns are " + column_list(t)
                 : " (the input has no header: use 1-based column numbers 1.." + std::to_string(t.names.size()) + ")"));
}

std::vector<int> parse_range(const input_layout& t, const std::string& ranges, int label_column) {
  std::vector<int> columns;
  for (const std::string& item : split(ranges, ',')) {
    if (item.empty()) fail_tool("modality `" + ranges + "`: an empty range");
    size_t dash = item.find(':');
    if (dash == std::string::npos) {
      long dummy;
      const size_t d = item.find('-', 1);
      if (d != std::string::npos && parse_int(item.substr(0, d), dummy)) dash = d;
    }
    int first, last;
    if (dash == std::string::npos) {
      first = last = column_of(t, item, "modality");
    } else {
      first = column_of(t, item.substr(0, dash), "modality");
      last = column_of(t, item.substr(dash + 1), "modality");
    }
    if (last < first) fail_tool("modality `" + ranges + "`: range `" + item + "` runs backwards");
    for (int c = first; c <= last; ++c) {
      if (c == label_column) fail_tool("modality `" + ranges + "` includes the label column " + t.names[c]);
      columns.push_back(c);
    }
  }
  return columns;
}

struct scaling {
  std::vector<double> low, high;
};

}  // namespace

scaling_ranges read_scaling(const std::string& path) {
  scaling_ranges s;
  for_each_csv_row(path, "scaling file", "column", 3, [&](const text_row& row) {
    double low, high;
    if (row.field_count != 3 || !parse_double(row.fields[1], low) || !parse_double(row.fields[2], high)) {
      fail_tool(path + ":" + std::to_string(row.line) + ": expected `column,min,max`");
    }
    s.low.push_back(low);
    s.high.push_back(high);
  });
  return s;
}

namespace {

// The columns a conversion takes.
struct column_choice {
  int label_column = -1;  // -1: none; -2: the idx label file
  bool labelled = false;
  int id_column = -1;                        // -1: none
  std::vector<std::vector<int>> modalities;  // feature columns of every modality
  std::vector<int> features;                 // every feature column in modality order
};

column_choice choose_columns(const convert_options& o, const input_layout& t) {
  const int total_columns = static_cast<int>(t.columns());
  column_choice choice;
  if (o.label == "last")
    choice.label_column = t.is_idx ? -2 : total_columns - 1;
  else if (o.label == "first")
    choice.label_column = t.is_idx ? -2 : 0;
  else if (o.label != "none")
    choice.label_column = t.is_idx ? -2 : column_of(t, o.label, "label");
  choice.labelled = o.label != "none";
  if (!o.id.empty()) {
    if (t.is_idx) fail_tool("an idx input has no id column: its rows.csv numbers the items");
    choice.id_column = column_of(t, o.id, "id");
    if (choice.id_column == choice.label_column) fail_tool("the id column " + o.id + " is also the label column");
  }

  for (const std::string& ranges : o.modalities) {
    choice.modalities.push_back(parse_range(t, ranges, choice.label_column));
  }
  if (choice.modalities.empty()) {
    std::vector<int> all;
    for (int c = 0; c < total_columns; ++c) {
      if (c != choice.label_column && c != choice.id_column) all.push_back(c);
    }
    choice.modalities.push_back(all);
  }
  for (const auto& m : choice.modalities) {
    if (m.empty()) fail_tool("a modality has no columns");
    if (std::find(m.begin(), m.end(), choice.id_column) != m.end()) {
      fail_tool("a modality includes the id column " + t.names[choice.id_column]);
    }
    choice.features.insert(choice.features.end(), m.begin(), m.end());
  }
  return choice;
}

// The data rows and their classes 1..C, by the given label map or by a new
// one (numeric labels in numeric order, others in text order).
struct class_labels {
  size_t rows = 0;
  label_map map;
  std::vector<int> classes;  // per row; empty when unlabelled
};

// A label column taken by its place (--label last or first) that holds
// numbers with a fraction, or more distinct values than a tenth of the rows
// (and more than ten), is a feature, not class labels: it is refused with the
// way to name the label column.
void refuse_feature_as_label(const convert_options& o, const input_layout& in, int label_column,
                             const std::vector<std::string>& distinct, size_t rows) {
  if (in.is_idx || (o.label != "last" && o.label != "first")) return;
  const auto fractional = std::find_if(distinct.begin(), distinct.end(), [](const std::string& text) {
    double v;
    return parse_double(text, v) && std::fabs(v - std::round(v)) > 0;
  });
  std::string why;
  if (fractional != distinct.end()) {
    why = "holds numbers with a fraction (such as " + *fractional + ")";
  } else if (distinct.size() > 10 && distinct.size() * 10 > rows) {
    why = "holds " + std::to_string(distinct.size()) + " distinct values in " + std::to_string(rows) + " rows";
  } else {
    return;
  }
  const std::string column = std::to_string(label_column + 1) + (in.named ? " (" + in.names[label_column] + ")" : "");
  fail_tool("the label column, taken by --label " + o.label + ", is column " + column + ", which " + why +
            ": a feature rather than class labels. Name the label column with --label " +
            (in.named
                 ? "NAME; the columns are " + column_list(in)
                 : "N (its 1-based number; the input has no header and " + std::to_string(in.columns()) + " columns)"));
}

// The first pass: every feature value checked with its position, every label
// mapped. Holds a class number per row, never the values.
class_labels read_labels(const convert_options& o, const input_layout& in, const column_choice& columns) {
  class_labels result;
  std::unordered_map<std::string, int> index;  // a label's class in the given map, or its place among distinct
  std::vector<std::string> distinct;
  if (columns.labelled && !o.label_map.empty()) {
    result.map = read_label_map(o.label_map);
    for (int c = 1; c <= result.map.size(); ++c) index.emplace(result.map.name_of(c), c);
  }
  data_rows rows(o, in);
  while (rows.next()) {
    for (int c : columns.features) rows.value(c);
    if (++result.rows > most_rows) {
      fail_tool(o.input + rows.place() + ": more than " + std::to_string(most_rows) +
                " data rows, the most a conversion holds; convert a part with --limit, or split the input");
    }
    if (!columns.labelled) continue;
    const std::string& raw = rows.label(columns.label_column);
    auto found = index.find(raw);
    if (found == index.end()) {
      if (!o.label_map.empty()) {
        fail_tool(rows.label_place(columns.label_column) + "label `" + raw + "` is not in " + o.label_map);
      }
      if (distinct.size() == most_classes) {
        fail_tool(rows.label_place(columns.label_column) + "label `" + raw + "` is the label number " +
                  std::to_string(most_classes + 1) + ", more than the " + std::to_string(most_classes) +
                  " classes a conversion holds: is the label column " + std::to_string(columns.label_column + 1) +
                  " a feature?");
      }
      found = index.emplace(raw, static_cast<int>(distinct.size())).first;
      distinct.push_back(raw);
    }
    result.classes.push_back(found->second);
  }
  if (result.rows == 0) fail_tool(o.input + ": no data rows");
  if (!columns.labelled || !o.label_map.empty()) return result;
  refuse_feature_as_label(o, in, columns.label_column, distinct, result.rows);

  std::vector<int> order(distinct.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
  const bool numeric = std::all_of(distinct.begin(), distinct.end(), [](const std::string& s) { return is_number(s); });
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    if (!numeric) return distinct[a] < distinct[b];
    double x, y;
    parse_double(distinct[a], x);
    parse_double(distinct[b], y);
    return x < y;
  });
  std::vector<int> class_of_distinct(distinct.size());
  for (size_t rank = 0; rank < order.size(); ++rank) {
    class_of_distinct[order[rank]] = static_cast<int>(rank) + 1;
    result.map.labels.push_back(distinct[order[rank]]);
  }
  for (int& c : result.classes) c = class_of_distinct[c];
  if (result.map.size() < 2) fail_tool("the label column holds a single class: nothing to classify");
  return result;
}

// Which set each row goes to: with a test fraction, a split stratified by
// class (every class in both sets); otherwise every row trains.
struct row_sets {
  std::vector<char> in_test;  // per row
  size_t training = 0, test = 0;
};

row_sets split_rows(const convert_options& o, const class_labels& labels, bool labelled) {
  row_sets sets;
  sets.in_test.assign(labels.rows, 0);
  sets.training = labels.rows;
  if (o.test_fraction <= 0) return sets;
  if (!labelled) fail_tool("a train/test split needs labels (--label)");
  std::mt19937_64 generator(o.seed);
  for (int c = 1; c <= labels.map.size(); ++c) {
    std::vector<size_t> members;
    for (size_t r = 0; r < labels.rows; ++r) {
      if (labels.classes[r] == c) members.push_back(r);
    }
    if (members.size() < 2) {
      fail_tool("class " + std::to_string(c) + " (" + labels.map.name_of(c) + ") has " +
                std::to_string(members.size()) + " sample(s): both sets need every class");
    }
    for (size_t i = members.size() - 1; i > 0; --i) std::swap(members[i], members[generator() % (i + 1)]);
    size_t n_test = static_cast<size_t>(std::llround(static_cast<double>(members.size()) * o.test_fraction));
    n_test = std::clamp<size_t>(n_test, 1, members.size() - 1);
    for (size_t k = 0; k < n_test; ++k) sets.in_test[members[k]] = 1;
    sets.test += n_test;
  }
  sets.training = labels.rows - sets.test;
  return sets;
}

// Per-feature scaling to [0, 1], fitted on the training rows (a second pass)
// or read back from --apply-scaling; nothing without either. text receives
// the scaling.csv to save when one was fitted. Without scaling, warns when the
// features' sizes differ so much that the programs' per-row rescaling would
// flatten the small ones.
std::optional<scaling> choose_scaling(const convert_options& o, const input_layout& in, const column_choice& columns,
                                      const row_sets& sets, std::string& text, std::ostream& progress) {
  const size_t F = columns.features.size();
  if (!o.apply_scaling.empty()) {
    scaling_ranges read = read_scaling(o.apply_scaling);
    if (read.low.size() != F) {
      fail_tool(o.apply_scaling + ": scales " + std::to_string(read.low.size()) + " features, the conversion has " +
                std::to_string(F));
    }
    return scaling{std::move(read.low), std::move(read.high)};
  }
  const bool fit = o.scale == "minmax";
  if (!fit && F < 2) return std::nullopt;
  scaling s{std::vector<double>(F, INFINITY), std::vector<double>(F, -INFINITY)};
  std::vector<double> largest(F, 0.0);
  data_rows rows(o, in);
  while (rows.next()) {
    if (sets.in_test[rows.index()]) continue;
    for (size_t f = 0; f < F; ++f) {
      const double v = rows.value(columns.features[f]);
      s.low[f] = std::min(s.low[f], v);
      s.high[f] = std::max(s.high[f], v);
      largest[f] = std::max(largest[f], std::fabs(v));
    }
  }
  if (fit) {
    text = "column,min,max\n";
    for (size_t f = 0; f < F; ++f) {
      text += csv_field(in.names[columns.features[f]]) + "," + shortest(s.low[f]) + "," + shortest(s.high[f]) + "\n";
    }
    return s;
  }
  double smallest_size = INFINITY, largest_size = 0;
  for (double m : largest) {
    if (m > 0) smallest_size = std::min(smallest_size, m), largest_size = std::max(largest_size, m);
  }
  if (largest_size > 100 * smallest_size) {
    progress << "warning: the features' sizes differ by a factor of "
             << shortest(std::round(largest_size / smallest_size))
             << "; every sample is rescaled by its own minimum and maximum, so the small features end up near 0: "
                "consider --scale minmax\n";
  }
  return std::nullopt;
}

// The files of one conversion, written into a hidden folder inside the
// output folder and moved into place only once every one of them is complete:
// a conversion that fails part way leaves the earlier files as they were.
class staged_files {
 public:
  explicit staged_files(const std::string& out_dir) : out_dir_(out_dir) {
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (!fs::is_directory(out_dir)) fail_tool("output directory " + out_dir + " can not be created");
    // The folders of conversions that ended without cleaning up (killed,
    // or stopped by a file-size limit) go first.
    const std::string prefix = ".convert.partial.";
    for (const auto& entry : fs::directory_iterator(out_dir, ec)) {
      const std::string name = entry.path().filename().string();
      long pid = 0;
      const auto [end, error] =
          std::from_chars(name.data() + std::min(name.size(), prefix.size()), name.data() + name.size(), pid);
      if (name.starts_with(prefix) && error == std::errc() && end == name.data() + name.size() &&
          !process_is_running(pid)) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
      }
    }
    staging_ = fs::path(out_dir) / (prefix + std::to_string(getpid()));
    fs::remove_all(staging_, ec);
    if (!fs::create_directory(staging_, ec)) fail_tool("output directory " + out_dir + " can not be written");
  }
  ~staged_files() {
    for (file& f : files_) {
      if (f.stream != nullptr) std::fclose(f.stream);
    }
    std::error_code ec;
    fs::remove_all(staging_, ec);
  }
  staged_files(const staged_files&) = delete;
  staged_files& operator=(const staged_files&) = delete;

  // A new file of the set; the files appear in the order they were added.
  std::FILE* add(const std::string& name) {
    std::FILE* stream = std::fopen((staging_ / name).c_str(), "wb");
    if (stream == nullptr) fail_tool(final_path(name) + " can not be written");
    files_.push_back({name, stream});
    return stream;
  }

  // Completes every file, then moves them into the output folder in order.
  // An earlier file of the last one's name is removed first, so that a move
  // cut short never shows it beside the new files (the label map, added last,
  // is what init and check read the set by).
  std::vector<std::string> publish() {
    for (file& f : files_) {
      const bool written = std::fflush(f.stream) == 0 && std::ferror(f.stream) == 0 && fsync(fileno(f.stream)) == 0;
      const bool closed = std::fclose(f.stream) == 0;
      f.stream = nullptr;
      if (!written || !closed) fail_tool(final_path(f.name) + " can not be written (is the disk full?)");
    }
    std::error_code ec;
    if (!files_.empty()) fs::remove(final_path(files_.back().name), ec);
    std::vector<std::string> paths;
    for (const file& f : files_) {
      fs::rename(staging_ / f.name, final_path(f.name), ec);
      if (ec) fail_tool(final_path(f.name) + " can not be written: " + ec.message());
      paths.push_back(final_path(f.name));
    }
    return paths;
  }

 private:
  struct file {
    std::string name;
    std::FILE* stream = nullptr;
  };
  std::string final_path(const std::string& name) const { return (fs::path(out_dir_) / name).string(); }

  std::string out_dir_;
  fs::path staging_;
  std::vector<file> files_;
};

void put(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

// The last pass: the sample files of every modality and the label file of
// each set, then the new scaling and the new label map (last); returns the
// paths written, in order.
std::vector<std::string> write_files(const convert_options& o, const input_layout& in, const column_choice& columns,
                                     const class_labels& labels, const row_sets& sets,
                                     const std::optional<scaling>& scale, const std::string& scaling_text,
                                     const std::string& record_text) {
  const int C = columns.labelled ? labels.map.size() : 0;
  staged_files files(o.out_dir);
  struct set_files {
    std::vector<std::FILE*> modalities;
    std::FILE* labels = nullptr;
    std::FILE* rows = nullptr;  // sample number, original row (and id) of every sample
    size_t written = 0;
  };
  auto open_set = [&](const std::string& prefix, size_t count) {
    set_files set;
    for (size_t m = 0; m < columns.modalities.size(); ++m) {
      set.modalities.push_back(files.add(sample_file_name(prefix, static_cast<int>(m + 1))));
      put(set.modalities.back(), sample_file_header(count, columns.modalities[m].size(), C));
    }
    if (columns.labelled) {
      set.labels = files.add(label_file_name(prefix));
      put(set.labels, label_file_header(count, C));
    }
    set.rows = files.add(prefix + "_rows.csv");
    put(set.rows,
        columns.id_column < 0 ? "sample,row\n" : "sample,row," + csv_field(in.names[columns.id_column]) + "\n");
    return set;
  };
  const bool split = o.test_fraction > 0;
  set_files training = open_set(split ? "train" : o.name, sets.training);
  set_files test = split ? open_set("test", sets.test) : set_files{};

  data_rows rows(o, in);
  std::string line;
  while (rows.next()) {
    const size_t r = rows.index();
    set_files& set = sets.in_test[r] ? test : training;
    const std::string label = columns.labelled ? " " + std::to_string(labels.classes[r]) : "";
    size_t f = 0;  // the feature's place in modality order
    for (size_t m = 0; m < columns.modalities.size(); ++m) {
      line.clear();
      for (size_t k = 0; k < columns.modalities[m].size(); ++k, ++f) {
        double v = rows.value(columns.modalities[m][k]);
        if (scale) v = scaled_to_range(v, scale->low[f], scale->high[f]);
        if (k) line += ' ';
        line += shortest(v);
      }
      line += label;
      line += '\n';
      put(set.modalities[m], line);
    }
    if (set.labels != nullptr) put(set.labels, std::to_string(labels.classes[r]) + "\n");
    put(set.rows, std::to_string(++set.written) + "," + std::to_string(r + 1) +
                      (columns.id_column < 0 ? "" : "," + csv_field(rows.field(columns.id_column))) + "\n");
  }
  if (!scaling_text.empty()) put(files.add("scaling.csv"), scaling_text);
  put(files.add(conversion_record_name), record_text);
  if (columns.labelled && o.label_map.empty()) put(files.add("label_map.csv"), format_label_map(labels.map));
  return files.publish();
}

// What the conversion did, for new rows to be converted the same way.
std::string record_text(const convert_options& o, const std::string& format, const input_layout& in,
                        const column_choice& columns, const class_labels& labels, const std::optional<scaling>& scale) {
  conversion_record r;
  r.source = o.input;
  r.format = format;
  r.header = in.header;
  r.skip_lines = in.is_idx ? 0 : o.skip_lines;
  r.names = in.names;
  r.label_column = std::max(columns.label_column, -1);
  r.id_column = columns.id_column;
  r.modalities = columns.modalities;
  if (scale) {
    r.scaled = true;
    r.low = scale->low;
    r.high = scale->high;
  }
  if (columns.labelled) r.classes = labels.map;
  const size_t features = r.features().size();
  if (!o.image_shape.empty()) {
    const size_t x = o.image_shape.find_first_of("xX");
    long height = 0, width = 0;
    if (x == std::string::npos || !parse_int(o.image_shape.substr(0, x), height) ||
        !parse_int(o.image_shape.substr(x + 1), width) || height < 1 || width < 1 || height > 100000 ||
        width > 100000) {
      fail_tool("--image-shape " + o.image_shape + ": HxW expected, such as 28x28");
    }
    if (static_cast<size_t>(height) * static_cast<size_t>(width) != features) {
      fail_tool("--image-shape " + o.image_shape + ": images of " + std::to_string(height * width) +
                " pixels, but the modalities take " + std::to_string(features) + " columns");
    }
    r.image_height = static_cast<int>(height);
    r.image_width = static_cast<int>(width);
  } else if (in.is_idx && in.idx.image_rows * in.idx.image_columns == features) {
    r.image_height = static_cast<int>(in.idx.image_rows);
    r.image_width = static_cast<int>(in.idx.image_columns);
  }
  return format_conversion_record(r);
}

void print_summary(const convert_options& o, const column_choice& columns, const class_labels& labels,
                   const row_sets& sets, const std::vector<std::string>& written, std::ostream& out) {
  out << "samples: " << labels.rows;
  if (o.test_fraction > 0) out << " (" << sets.training << " training, " << sets.test << " test)";
  out << "\nmodalities:";
  for (const auto& m : columns.modalities) out << " " << m.size();
  out << " values\n";
  if (columns.labelled) {
    out << "classes: " << labels.map.size() << "\n";
    for (int c = 1; c <= labels.map.size(); ++c) {
      const long n = std::count(labels.classes.begin(), labels.classes.end(), c);
      out << "  class " << c << " = label " << labels.map.name_of(c) << ": " << n << " samples\n";
    }
  }
  out << "written:\n";
  for (const std::string& path : written) out << "  " << path << "\n";
}

}  // namespace

int run_convert(const convert_options& o, std::ostream& out, std::ostream& progress) {
  if (holds_white_space(o.out_dir)) {
    fail_tool("output directory " + shell_quote(o.out_dir) +
              " holds white space: the architecture file and the run configuration that will name these files "
              "separate their fields by white space; choose a directory without white space");
  }
  if (o.input == "-") fail_tool("convert reads its input more than once: give it a file, not standard input");
  const std::string format = detect_format(o);
  const input_layout in = format == "idx" ? read_idx_input(o, progress) : read_table_head(o, format);
  const column_choice columns = choose_columns(o, in);
  const class_labels labels = read_labels(o, in, columns);
  if (!in.is_idx) {
    progress << "read " << labels.rows << " rows of " << in.columns() << " columns from " << o.input
             << (in.header ? " (with a header)" : " (no header)") << "\n";
  }
  const row_sets sets = split_rows(o, labels, columns.labelled);
  std::string scaling_text;
  const std::optional<scaling> scale = choose_scaling(o, in, columns, sets, scaling_text, progress);
  const std::vector<std::string> written = write_files(o, in, columns, labels, sets, scale, scaling_text,
                                                       record_text(o, format, in, columns, labels, scale));
  print_summary(o, columns, labels, sets, written, out);
  return 0;
}

}  // namespace zornak::tool
