#include "zornak/predict_rows.h"

#include <algorithm>
#include <cmath>
#include <optional>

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

// The columns the rows hold: every recorded one, or some of them left out
// (the label, and whole modalities, by a header).
struct row_layout {
  bool with_label = false;
  size_t width = 0;
  std::vector<int> fields;  // per recorded column: its field in these rows, -1 when left out
  int field(int column) const { return fields[static_cast<size_t>(column)]; }
};

// The layout of rows that hold the recorded columns but those of `left_out`.
row_layout layout_without(const conversion_record& r, const std::vector<bool>& left_out) {
  row_layout layout;
  layout.with_label = r.label_column >= 0 && !left_out[static_cast<size_t>(r.label_column)];
  for (size_t k = 0; k < r.names.size(); ++k) {
    layout.fields.push_back(left_out[k] ? -1 : static_cast<int>(layout.width));
    if (!left_out[k]) ++layout.width;
  }
  return layout;
}

// A header that names the recorded columns in their order, some modalities'
// columns (all of each) and the label column left out: the layout of its
// rows; nullopt for any other header.
std::optional<row_layout> layout_with_absent_modalities(const conversion_record& r, const text_row& header) {
  std::vector<bool> left_out(r.names.size(), true);
  size_t k = 0;
  for (size_t f = 0; f < header.field_count; ++f, ++k) {
    while (k < r.names.size() && r.names[k] != header.fields[f]) ++k;
    if (k == r.names.size()) return std::nullopt;
    left_out[k] = false;
  }
  std::vector<bool> may_leave(r.names.size(), false);
  if (r.label_column >= 0) may_leave[static_cast<size_t>(r.label_column)] = true;
  for (const std::vector<int>& columns : r.modalities) {
    const bool all =
        std::all_of(columns.begin(), columns.end(), [&](int c) { return left_out[static_cast<size_t>(c)]; });
    for (int c : columns) may_leave[static_cast<size_t>(c)] = all;
  }
  for (size_t c = 0; c < r.names.size(); ++c) {
    if (left_out[c] && !may_leave[c]) return std::nullopt;
  }
  return layout_without(r, left_out);
}

// Which of the layouts the first row (a header, or the first data row) has;
// anything else is refused.
row_layout layout_of(const conversion_record& r, const text_row& first, const std::string& where) {
  const size_t N = r.names.size();
  const bool labelled = r.label_column >= 0;
  std::vector<std::string> without_label = r.names;
  if (labelled) without_label.erase(without_label.begin() + r.label_column);
  std::vector<bool> label_left_out(N, false);
  if (labelled) label_left_out[static_cast<size_t>(r.label_column)] = true;
  const row_layout layout = layout_without(r, std::vector<bool>(N, false));
  const std::string shapes =
      std::to_string(N) + " columns" +
      (labelled ? " (or " + std::to_string(N - 1) + " without the label column " + r.names[r.label_column] + ")" : "");
  if (!r.header) {
    if (first.field_count == N) return layout;
    if (labelled && first.field_count == N - 1) return layout_without(r, label_left_out);
    fail_tool(where + ":" + std::to_string(first.line) + ": " + std::to_string(first.field_count) +
              " fields, but the conversion had " + shapes);
  }
  const auto fields = std::vector<std::string>(first.fields.begin(), first.fields.end());
  if (first.field_count == N && fields == r.names) return layout;
  if (labelled && first.field_count == N - 1 && fields == without_label) return layout_without(r, label_left_out);
  if (first.field_count < N) {
    if (std::optional<row_layout> partial = layout_with_absent_modalities(r, first)) return *partial;
  }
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

converted_rows convert_rows(const conversion_record& r, const std::string& input, const std::vector<bool>& missing) {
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
  auto is_missing = [&](size_t m) { return m < missing.size() && missing[m]; };
  converted_rows out;
  out.tables.resize(M);
  out.origin_name = r.id_column >= 0 ? r.names[static_cast<size_t>(r.id_column)] : "row";
  std::vector<unsigned char> absent;  // S x M
  std::vector<unsigned char> given;   // S x M
  for (size_t number = 1;; ++number) {
    if (row.field_count != layout.width) {
      fail_tool(where + ":" + std::to_string(row.line) + ": row " + std::to_string(number) + " has " +
                std::to_string(row.field_count) + " fields, but " + std::to_string(layout.width) +
                " columns are expected");
    }
    size_t f = 0;  // the feature's place in modality order
    size_t present = 0;
    for (size_t m = 0; m < M; ++m) {
      const std::vector<int>& columns = r.modalities[m];
      // A block of the row: every field of the modality, or none (left out by
      // the header, or every field empty).
      const bool left_out = layout.field(columns[0]) < 0;
      size_t empty = 0;
      if (!left_out) {
        for (int column : columns) empty += row.fields[static_cast<size_t>(layout.field(column))].empty();
      }
      const bool has_block = !left_out && empty < columns.size();
      if (has_block && empty > 0) {
        const auto gap = std::find_if(columns.begin(), columns.end(),
                                      [&](int c) { return row.fields[static_cast<size_t>(layout.field(c))].empty(); });
        const size_t k = static_cast<size_t>(layout.field(*gap));
        fail_tool(at(where, row.line, row.columns[k]) + "row " + std::to_string(number) + ", column " +
                  r.names[static_cast<size_t>(*gap)] + ": an empty field in the block of modality " +
                  std::to_string(m + 1) + ", which holds " + std::to_string(columns.size() - empty) +
                  " values: give all of its " + std::to_string(columns.size()) +
                  " fields, or leave them all empty for an absent modality");
      }
      for (int column : columns) {
        double v = 0.5;  // a placeholder where the block is absent: the passes never read it
        if (has_block) {
          const size_t k = static_cast<size_t>(layout.field(column));
          const std::string& text = row.fields[k];
          if (!parse_double(text, v) || !std::isfinite(v)) {
            fail_tool(at(where, row.line, row.columns[k]) + "row " + std::to_string(number) + ", column " +
                      r.names[static_cast<size_t>(column)] + ": " +
                      (text.empty() ? "an empty field" : "not a number `" + text + "`"));
          }
          if (r.scaled) v = scaled_to_range(v, r.low[f], r.high[f]);
        }
        out.tables[m].rows.push_back(v);
        ++f;
      }
      given.push_back(has_block ? 1 : 0);
      absent.push_back(has_block && !is_missing(m) ? 0 : 1);
      present += absent.back() == 0;
    }
    if (present == 0) {
      fail_tool(where + ":" + std::to_string(row.line) + ": row " + std::to_string(number) +
                " has no modality to predict from: every modality is absent" +
                (missing.empty() ? "" : " or missing (--missing)"));
    }
    if (layout.with_label) {
      const size_t k = static_cast<size_t>(layout.field(r.label_column));
      const int c = r.classes.class_of(row.fields[k]);
      if (c == 0) {
        fail_tool(at(where, row.line, row.columns[k]) + "row " + std::to_string(number) + ", column " +
                  r.names[static_cast<size_t>(r.label_column)] + ": label `" + row.fields[k] +
                  "` is none of the conversion's classes (" + name_list(r.classes.labels) + ")");
      }
      out.tables[0].labels.push_back(c);
    }
    out.origins.push_back(r.id_column >= 0 ? row.fields[static_cast<size_t>(layout.field(r.id_column))]
                                           : std::to_string(number));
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
  out.absent = std::move(absent);
  out.given = std::move(given);
  return out;
}

}  // namespace zornak::tool
