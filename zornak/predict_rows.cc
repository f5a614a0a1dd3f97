#include "zornak/predict_rows.h"

#include <algorithm>
#include <cmath>

#include "zornak/common.h"
#include "zornak/convert.h"
#include "zornak/table.h"

namespace zornak::tool {

namespace {

std::string name_list(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  return list;
}

// The columns the rows hold: every recorded one, or every one but the label.
struct row_layout {
  bool with_label = false;
  size_t width = 0;
  int label_column = -1;
  // The field of a recorded column in these rows.
  size_t field(int column) const {
    return static_cast<size_t>(with_label || column < label_column ? column : column - 1);
  }
};

// Which of the two layouts the first row (a header, or the first data row)
// has; anything else is refused.
row_layout layout_of(const conversion_record& r, const text_row& first, const std::string& where) {
  const size_t N = r.names.size();
  const bool labelled = r.label_column >= 0;
  std::vector<std::string> without_label = r.names;
  if (labelled) without_label.erase(without_label.begin() + r.label_column);
  row_layout layout{labelled, N, r.label_column};
  const std::string shapes =
      std::to_string(N) + " columns" +
      (labelled ? " (or " + std::to_string(N - 1) + " without the label column " + r.names[r.label_column] + ")" : "");
  if (!r.header) {
    if (first.field_count == N) return layout;
    if (labelled && first.field_count == N - 1) return {false, N - 1, r.label_column};
    fail_tool(where + ":" + std::to_string(first.line) + ": " + std::to_string(first.field_count) +
              " fields, but the conversion had " + shapes);
  }
  const auto fields = std::vector<std::string>(first.fields.begin(), first.fields.end());
  if (first.field_count == N && fields == r.names) return layout;
  if (labelled && first.field_count == N - 1 && fields == without_label) return {false, N - 1, r.label_column};
  // The first difference from the layout of the same width, for the message.
  const std::vector<std::string>& expected = labelled && first.field_count == N - 1 ? without_label : r.names;
  std::string difference;
  if (first.field_count != expected.size()) {
    difference = std::to_string(first.field_count) + " columns, but the conversion had " + shapes;
  } else {
    const auto mismatch = std::mismatch(fields.begin(), fields.end(), expected.begin());
    const size_t k = static_cast<size_t>(mismatch.first - fields.begin());
    difference =
        "column " + std::to_string(k + 1) + " is `" + fields[k] + "`, the conversion had `" + expected[k] + "`";
  }
  fail_tool(where + ":" + std::to_string(first.line) + ": the header does not match the columns of the conversion: " +
            difference + "; the conversion's columns are " + name_list(r.names));
}

}  // namespace

converted_rows convert_rows(const conversion_record& r, const std::string& input) {
  if (r.format == "idx") {
    fail_tool("the data folder was converted from idx files: predicting from a table needs the conversion of a table");
  }
  const std::string where = input == "-" ? "standard input" : input;
  byte_source source(input, "input file");
  row_reader rows(source, r.separator());
  text_row row;
  if (!rows.next(row, r.names.size() + 1)) fail_tool(where + ": no rows");
  const row_layout layout = layout_of(r, row, where);
  if (r.header && !rows.next(row, r.names.size() + 1)) fail_tool(where + ": no data rows after the header");

  const size_t M = r.modalities.size();
  converted_rows out;
  out.tables.resize(M);
  out.origin_name = r.id_column >= 0 ? r.names[static_cast<size_t>(r.id_column)] : "row";
  for (size_t number = 1;; ++number) {
    if (row.field_count != layout.width) {
      fail_tool(where + ":" + std::to_string(row.line) + ": row " + std::to_string(number) + " has " +
                std::to_string(row.field_count) + " fields, but " + std::to_string(layout.width) +
                " columns are expected");
    }
    size_t f = 0;  // the feature's place in modality order
    for (size_t m = 0; m < M; ++m) {
      for (int column : r.modalities[m]) {
        const size_t k = layout.field(column);
        const std::string& text = row.fields[k];
        double v;
        if (!parse_double(text, v) || !std::isfinite(v)) {
          fail_tool(at(where, row.line, row.columns[k]) + "row " + std::to_string(number) + ", column " +
                    r.names[static_cast<size_t>(column)] + ": " +
                    (text.empty() ? "an empty field" : "not a number `" + text + "`"));
        }
        if (r.scaled) v = scaled_to_range(v, r.low[f], r.high[f]);
        out.tables[m].rows.push_back(v);
        ++f;
      }
    }
    if (layout.with_label) {
      const size_t k = layout.field(r.label_column);
      const int c = r.classes.class_of(row.fields[k]);
      if (c == 0) {
        fail_tool(at(where, row.line, row.columns[k]) + "row " + std::to_string(number) + ", column " +
                  r.names[static_cast<size_t>(r.label_column)] + ": label `" + row.fields[k] +
                  "` is none of the conversion's classes (" + name_list(r.classes.labels) + ")");
      }
      out.tables[0].labels.push_back(c);
    }
    out.origins.push_back(r.id_column >= 0 ? row.fields[layout.field(r.id_column)] : std::to_string(number));
    if (!rows.next(row, r.names.size() + 1)) break;
  }
  for (size_t m = 0; m < M; ++m) {
    sample_file& t = out.tables[m];
    t.samples = static_cast<int>(out.origins.size());
    t.values = static_cast<int>(r.modalities[m].size());
    t.classes = r.classes.size();
    t.labelled = layout.with_label;
    if (layout.with_label) t.labels = out.tables[0].labels;
  }
  return out;
}

}  // namespace zornak::tool
