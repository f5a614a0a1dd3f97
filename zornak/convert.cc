#include "zornak/convert.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <set>

#include "learning/model/text_io.h"
#include "zornak/common.h"
#include "zornak/label_map.h"
#include "zornak/table.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

// The input as columns of text or numbers, whatever its format.
struct input_table {
  std::vector<std::string> names;  // column names (generated when there is no header)
  bool named = false;              // the names came from a header
  std::vector<text_row> rows;      // text inputs
  idx_data idx;                    // idx inputs
  std::vector<std::string> idx_labels;
  bool is_idx = false;
  size_t row_count() const { return is_idx ? static_cast<size_t>(idx.items) : rows.size(); }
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

input_table load_input(const convert_options& o, std::ostream& progress) {
  input_table table;
  const std::string format = detect_format(o);
  if (format == "idx") {
    table.is_idx = true;
    table.idx = read_idx(o.input);
    for (int c = 1; c <= table.idx.width; ++c) table.names.push_back("pixel" + std::to_string(c));
    if (o.label != "none") {
      if (o.labels_input.empty())
        fail_tool("an idx image file needs its label file: --idx-labels FILE (or --label none)");
      const idx_data labels = read_idx(o.labels_input);
      if (labels.width != 1 || labels.items != table.idx.items) {
        fail_tool(o.labels_input + ": " + std::to_string(labels.items) + " labels for " +
                  std::to_string(table.idx.items) + " images");
      }
      for (double v : labels.values) table.idx_labels.push_back(std::to_string(static_cast<int>(v)));
    }
    progress << "read " << table.idx.items << " items of " << table.idx.width << " values from " << o.input << "\n";
    return table;
  }
  std::string content = read_maybe_gzipped(o.input);
  int skipped = 0;
  size_t start = 0;
  while (skipped < o.skip_lines && start < content.size()) {
    const size_t end = content.find('\n', start);
    start = end == std::string::npos ? content.size() : end + 1;
    ++skipped;
  }
  // Empty lines in place of the skipped ones keep the file's line numbers.
  content = std::string(static_cast<size_t>(skipped), '\n') + content.substr(start);
  const char separator = format == "csv" ? ',' : format == "tsv" ? '\t' : ' ';
  table.rows = parse_delimited(content, separator, o.input);
  if (table.rows.empty()) fail_tool(o.input + ": no data rows");
  bool header = o.header == "yes";
  if (o.header == "auto") {
    auto text_fields = [](const text_row& r) {
      return std::count_if(r.fields.begin(), r.fields.end(), [](const std::string& f) { return !is_number(f); });
    };
    const long first = text_fields(table.rows[0]);
    const long second = table.rows.size() > 1 ? text_fields(table.rows[1]) : 0;
    header = first > second;
  }
  const size_t columns = table.rows[0].fields.size();
  const int first_line = table.rows[0].line;
  if (header) {
    table.names = table.rows[0].fields;
    table.named = true;
    table.rows.erase(table.rows.begin());
  } else {
    for (size_t c = 1; c <= columns; ++c) table.names.push_back("column" + std::to_string(c));
  }
  for (const text_row& r : table.rows) {
    if (r.fields.size() != columns) {
      fail_tool(o.input + ":" + std::to_string(r.line) + ": " + std::to_string(r.fields.size()) + " fields, but " +
                std::to_string(columns) + " columns are expected (as on line " + std::to_string(first_line) + ")");
    }
  }
  progress << "read " << table.rows.size() << " rows of " << columns << " columns from " << o.input
           << (header ? " (with a header)" : " (no header)") << "\n";
  return table;
}

// 0-based column of a name or a 1-based index.
int column_of(const input_table& t, const std::string& column, const char* what) {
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
            (t.named ? "" : " (the input has no header: use 1-based column numbers)"));
}

std::vector<int> parse_range(const input_table& t, const std::string& ranges, int label_column) {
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

scaling read_scaling(const std::string& path, size_t features) {
  const std::vector<text_row> rows = parse_delimited(read_file_or_fail(path, "scaling file"), ',', path);
  scaling s;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r == 0 && rows[r].fields[0] == "column") continue;
    double low, high;
    if (rows[r].fields.size() != 3 || !parse_double(rows[r].fields[1], low) || !parse_double(rows[r].fields[2], high)) {
      fail_tool(path + ":" + std::to_string(rows[r].line) + ": expected `column,min,max`");
    }
    s.low.push_back(low);
    s.high.push_back(high);
  }
  if (s.low.size() != features) {
    fail_tool(path + ": scales " + std::to_string(s.low.size()) + " features, the conversion has " +
              std::to_string(features));
  }
  return s;
}

void write_or_fail(const std::string& path, const std::string& text) {
  if (!write_file_atomically(path, text)) fail_tool(path + " can not be written");
}

// The columns a conversion takes.
struct column_choice {
  int label_column = -1;  // -1: none; -2: the idx label file
  bool labelled = false;
  std::vector<std::vector<int>> modalities;  // feature columns of every modality
  std::vector<int> features;                 // every feature column in modality order
};

column_choice choose_columns(const convert_options& o, const input_table& t) {
  const int total_columns = static_cast<int>(t.names.size());
  column_choice choice;
  if (o.label == "last")
    choice.label_column = t.is_idx ? -2 : total_columns - 1;
  else if (o.label == "first")
    choice.label_column = t.is_idx ? -2 : 0;
  else if (o.label != "none")
    choice.label_column = t.is_idx ? -2 : column_of(t, o.label, "label");
  choice.labelled = o.label != "none";

  for (const std::string& ranges : o.modalities)
    choice.modalities.push_back(parse_range(t, ranges, choice.label_column));
  if (choice.modalities.empty()) {
    std::vector<int> all;
    for (int c = 0; c < total_columns; ++c) {
      if (c != choice.label_column) all.push_back(c);
    }
    choice.modalities.push_back(all);
  }
  for (const auto& m : choice.modalities) {
    if (m.empty()) fail_tool("a modality has no columns");
    choice.features.insert(choice.features.end(), m.begin(), m.end());
  }
  return choice;
}

// The feature values of the first rows, row by row, checked with their position.
std::vector<double> read_values(const convert_options& o, const input_table& t, const std::vector<int>& features,
                                size_t rows) {
  std::vector<double> values(rows * features.size());
  for (size_t r = 0; r < rows; ++r) {
    for (size_t f = 0; f < features.size(); ++f) {
      const int c = features[f];
      double v;
      if (t.is_idx) {
        v = t.idx.values[r * static_cast<size_t>(t.idx.width) + static_cast<size_t>(c)];
      } else {
        const std::string& text = t.rows[r].fields[c];
        if (!parse_double(text, v) || !std::isfinite(v)) {
          fail_tool(at(o.input, t.rows[r].line, t.rows[r].columns[c]) +
                    (text.empty() ? "empty field" : "not a number `" + text + "`") + " in column " +
                    std::to_string(c + 1) + " (" + t.names[c] + ")");
        }
      }
      values[r * features.size() + f] = v;
    }
  }
  return values;
}

// The labels of the first rows mapped to 1..C, by the given label map or by a
// new one (numeric labels in numeric order, others in text order).
struct class_labels {
  label_map map;
  std::vector<int> classes;  // per row
};

class_labels map_labels(const convert_options& o, const input_table& t, int label_column, size_t rows) {
  class_labels result;
  std::vector<std::string> raw(rows);
  for (size_t r = 0; r < rows; ++r) raw[r] = t.is_idx ? t.idx_labels[r] : t.rows[r].fields[label_column];
  label_map& map = result.map;
  if (!o.label_map.empty()) {
    map = read_label_map(o.label_map);
  } else {
    std::set<std::string> distinct(raw.begin(), raw.end());
    std::vector<std::string> sorted(distinct.begin(), distinct.end());
    const bool numeric = std::all_of(sorted.begin(), sorted.end(), [](const std::string& s) { return is_number(s); });
    if (numeric) {
      std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        double x, y;
        parse_double(a, x);
        parse_double(b, y);
        return x < y;
      });
    }
    map.labels = sorted;
  }
  result.classes.assign(rows, 0);
  for (size_t r = 0; r < rows; ++r) {
    result.classes[r] = map.class_of(raw[r]);
    if (result.classes[r] == 0) {
      const std::string where = t.is_idx ? o.labels_input + ": item " + std::to_string(r + 1) + ": "
                                         : at(o.input, t.rows[r].line, t.rows[r].columns[label_column]);
      fail_tool(where + "label `" + raw[r] + "` is not in " + o.label_map);
    }
  }
  if (map.size() < 2 && o.label_map.empty()) fail_tool("the label column holds a single class: nothing to classify");
  return result;
}

// The rows of each set, in file order: with a test fraction, a split
// stratified by class (every class in both sets); otherwise every row trains.
struct row_sets {
  std::vector<size_t> train, test;
};

row_sets split_rows(const convert_options& o, const class_labels& labels, bool labelled, size_t rows) {
  row_sets sets;
  if (o.test_fraction <= 0) {
    for (size_t r = 0; r < rows; ++r) sets.train.push_back(r);
    return sets;
  }
  if (!labelled) fail_tool("a train/test split needs labels (--label)");
  std::mt19937_64 generator(o.seed);
  for (int c = 1; c <= labels.map.size(); ++c) {
    std::vector<size_t> members;
    for (size_t r = 0; r < rows; ++r) {
      if (labels.classes[r] == c) members.push_back(r);
    }
    if (members.size() < 2) {
      fail_tool("class " + std::to_string(c) + " (" + labels.map.name_of(c) + ") has " +
                std::to_string(members.size()) + " sample(s): both sets need every class");
    }
    for (size_t i = members.size() - 1; i > 0; --i) std::swap(members[i], members[generator() % (i + 1)]);
    size_t n_test = static_cast<size_t>(std::llround(static_cast<double>(members.size()) * o.test_fraction));
    n_test = std::clamp<size_t>(n_test, 1, members.size() - 1);
    sets.test.insert(sets.test.end(), members.begin(), members.begin() + static_cast<long>(n_test));
    sets.train.insert(sets.train.end(), members.begin() + static_cast<long>(n_test), members.end());
  }
  std::sort(sets.train.begin(), sets.train.end());
  std::sort(sets.test.begin(), sets.test.end());
  return sets;
}

// Per-feature scaling to [0, 1], fitted on the training rows or read back
// from --apply-scaling. Returns the text of the scaling.csv to save (empty when
// nothing new was fitted). Without scaling, warns when the features' sizes
// differ so much that the programs' per-row rescaling would flatten the small ones.
std::string scale_values(const convert_options& o, const input_table& t, const std::vector<int>& features,
                         const std::vector<size_t>& train, std::vector<double>& values, std::ostream& progress) {
  const size_t F = features.size();
  const size_t rows = values.size() / F;
  std::string scaling_text;
  if (!o.apply_scaling.empty() || o.scale == "minmax") {
    scaling s;
    if (!o.apply_scaling.empty()) {
      s = read_scaling(o.apply_scaling, F);
    } else {
      s.low.assign(F, INFINITY);
      s.high.assign(F, -INFINITY);
      for (size_t r : train) {
        for (size_t f = 0; f < F; ++f) {
          s.low[f] = std::min(s.low[f], values[r * F + f]);
          s.high[f] = std::max(s.high[f], values[r * F + f]);
        }
      }
      scaling_text = "column,min,max\n";
      for (size_t f = 0; f < F; ++f) {
        scaling_text += csv_field(t.names[features[f]]) + "," + shortest(s.low[f]) + "," + shortest(s.high[f]) + "\n";
      }
    }
    for (size_t r = 0; r < rows; ++r) {
      for (size_t f = 0; f < F; ++f) {
        const double span = s.high[f] - s.low[f];
        double& v = values[r * F + f];
        v = span > 0 ? (v - s.low[f]) / span : 0.0;
      }
    }
  } else if (F > 1) {
    // Every row is rescaled by its own minimum and maximum later: features of
    // very different sizes leave the small ones near zero.
    double smallest = INFINITY, largest = 0;
    for (size_t f = 0; f < F; ++f) {
      double m = 0;
      for (size_t r : train) m = std::max(m, std::fabs(values[r * F + f]));
      if (m > 0) smallest = std::min(smallest, m), largest = std::max(largest, m);
    }
    if (largest > 100 * smallest) {
      progress << "warning: the features' sizes differ by a factor of " << shortest(std::round(largest / smallest))
               << "; every sample is rescaled by its own minimum and maximum, so the small features end up near 0: "
                  "consider --scale minmax\n";
    }
  }
  return scaling_text;
}

// Writes the sample files of every modality and the label file of each set,
// then the new label map and scaling; returns the paths written, in order.
std::vector<std::string> write_files(const convert_options& o, const column_choice& columns, const class_labels& labels,
                                     const row_sets& sets, const std::vector<double>& values,
                                     const std::string& scaling_text) {
  std::error_code ec;
  fs::create_directories(o.out_dir, ec);
  if (!fs::is_directory(o.out_dir)) fail_tool("output directory " + o.out_dir + " can not be created");
  const size_t F = columns.features.size();
  const int C = columns.labelled ? labels.map.size() : 0;
  std::vector<std::string> written;
  auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = (fs::path(o.out_dir) / name).string();
    write_or_fail(path, text);
    written.push_back(path);
  };
  auto write_set = [&](const std::string& prefix, const std::vector<size_t>& members) {
    size_t offset = 0;
    for (size_t m = 0; m < columns.modalities.size(); ++m) {
      const size_t width = columns.modalities[m].size();
      text_writer w;
      w.put(std::to_string(members.size()) + " " + std::to_string(width) + " " + std::to_string(C) + "\n");
      for (size_t r : members) {
        for (size_t k = 0; k < width; ++k) {
          if (k) w.put(' ');
          w.put(shortest(values[r * F + offset + k]));
        }
        if (columns.labelled) w.put(" " + std::to_string(labels.classes[r]));
        w.put('\n');
      }
      write(prefix + "_modality" + std::to_string(m + 1) + ".txt", w.text());
      offset += width;
    }
    if (columns.labelled) {
      std::string text = std::to_string(members.size()) + " " + std::to_string(C) + "\n";
      for (size_t r : members) text += std::to_string(labels.classes[r]) + "\n";
      write(prefix + "_labels.txt", text);
    }
  };
  if (o.test_fraction > 0) {
    write_set("train", sets.train);
    write_set("test", sets.test);
  } else {
    write_set(o.name, sets.train);
  }
  if (columns.labelled && o.label_map.empty()) write("label_map.csv", format_label_map(labels.map));
  if (!scaling_text.empty()) write("scaling.csv", scaling_text);
  return written;
}

void print_summary(const convert_options& o, const column_choice& columns, const class_labels& labels,
                   const row_sets& sets, const std::vector<std::string>& written, std::ostream& out) {
  out << "samples: " << sets.train.size() + sets.test.size();
  if (o.test_fraction > 0) out << " (" << sets.train.size() << " training, " << sets.test.size() << " test)";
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
  const input_table t = load_input(o, progress);
  const column_choice columns = choose_columns(o, t);
  size_t rows = t.row_count();
  if (o.limit > 0) rows = std::min(rows, static_cast<size_t>(o.limit));
  if (rows == 0) fail_tool(o.input + ": no data rows");

  std::vector<double> values = read_values(o, t, columns.features, rows);
  const class_labels labels = columns.labelled ? map_labels(o, t, columns.label_column, rows) : class_labels{};
  const row_sets sets = split_rows(o, labels, columns.labelled, rows);
  const std::string scaling_text = scale_values(o, t, columns.features, sets.train, values, progress);
  const std::vector<std::string> written = write_files(o, columns, labels, sets, values, scaling_text);
  print_summary(o, columns, labels, sets, written, out);
  return 0;
}

}  // namespace zornak::tool
