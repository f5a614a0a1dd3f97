/*
 * Converts new data rows, from a table or an idx image file, into per-modality blocks with the
 * scaling, column places and classes of a recorded conversion. The constructor tells the two kinds
 * apart by the first byte; for a table it also reads the first row and derives the row_layout that
 * later rows must fit. next_block then pulls rows through next_row and passes each to
 * convert_table_row or convert_item, and both finish in close_block_row, which makes the row count
 * as a sample. Bad input ends in fail_tool, and the code after such a call relies on it not
 * returning.
 */
#include "zornak/predict_rows.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <ostream>

#include "zornak/common.h"
#include "zornak/convert.h"

namespace zornak::tool {

namespace {

// A list of names for a message: all of a few dozen, the first ones and the
// count of more.
std::string name_list(const std::vector<std::string>& names) {
  constexpr size_t shown = 30;
  std::string list;
  for (size_t k = 0; k < names.size() && k < shown; ++k) list += (list.empty() ? "" : ", ") + names[k];
  // The number is the total, not the count left out: 31 names give the first 30 and then `, ...
  // (31 in all)`.
  if (names.size() > shown) list += ", ... (" + std::to_string(names.size()) + " in all)";
  return list;
}

// Rows much longer than a row of the recorded columns are refused: a row of
// numbers takes a few dozen bytes a field.
size_t longest_row(const conversion_record& r) { return (size_t{1} << 20) + 256 * r.names.size(); }

// The name of the label column of pixel rows, for a record of idx images.
constexpr const char* pixel_label_name = "label";

// Where the rows hold the recorded columns.
struct row_layout {
  size_t width = 0;         // fields per row
  std::vector<int> fields;  // per recorded column: its field in these rows, -1 when left out
  int label = -1;           // the label's field; -1: none
  // `column` must be a real index into the recorded names. A record without a label or id column
  // holds a negative index, so callers test for that first; the cast would turn -1 into a huge
  // subscript.
  int field(int column) const { return fields[static_cast<size_t>(column)]; }
};

// Rows of every recorded column in order, but those of `left_out`.
row_layout layout_without(const conversion_record& r, const std::vector<bool>& left_out) {
  row_layout layout;
  for (size_t k = 0; k < r.names.size(); ++k) {
    // Fields are numbered by the columns kept so far. With three columns and the second left out,
    // fields becomes {0, -1, 1} and width 2.
    layout.fields.push_back(left_out[k] ? -1 : static_cast<int>(layout.width));
    if (!left_out[k]) ++layout.width;
  }
  // Gives -1 when the label column itself is among those left out, which labelled() later reads as
  // rows without labels.
  if (r.label_column >= 0) layout.label = layout.field(r.label_column);
  return layout;
}

// One exact match is enough to make the row a header. Both layout_of and the constructor ask this
// question about the first row and must pass the same pixel_labels; otherwise a header could be
// converted as data, or a data row dropped as a header.
bool names_any_column(const conversion_record& r, const text_row& first, bool pixel_labels) {
  for (const std::string& field : first.fields) {
    if (std::find(r.names.begin(), r.names.end(), field) != r.names.end()) return true;
    if (pixel_labels && field == pixel_label_name) return true;
  }
  return false;
}

// A header: the recorded columns by name, in any order.
row_layout layout_by_name(const conversion_record& r, const text_row& header, const std::string& where,
                          bool pixel_labels, std::ostream& notes) {
  std::map<std::string, int> recorded;
  // emplace keeps an entry that is already there, so if the record repeats a name, the first
  // column of that name is the one matched.
  for (size_t k = 0; k < r.names.size(); ++k) recorded.emplace(r.names[k], static_cast<int>(k));
  row_layout layout;
  // Ignored columns count in the width too: data rows are checked against everything the header
  // names, not just against the columns used.
  layout.width = header.field_count;
  layout.fields.assign(r.names.size(), -1);
  std::vector<std::string> extra;
  for (size_t f = 0; f < header.field_count; ++f) {
    const std::string& name = header.fields[f];
    const auto found = recorded.find(name);
    // A recorded column named `label` takes precedence; only when the record has none is the name
    // read as the extra label of pixel rows.
    if (found == recorded.end() && pixel_labels && name == pixel_label_name) {
      if (layout.label >= 0) fail_tool(where + ":" + std::to_string(header.line) + ": the header names `label` twice");
      layout.label = static_cast<int>(f);
      continue;
    }
    if (found == recorded.end()) {
      extra.push_back(name.empty() ? "(an empty name)" : name);
      continue;
    }
    // The reference into the layout doubles as the duplicate test: -1 means not seen yet, and any
    // other value is the earlier field. Fields 0 and 2 are reported as columns 1 and 3.
    int& field = layout.fields[static_cast<size_t>(found->second)];
    if (field >= 0) {
      fail_tool(at(where, header.line, header.columns[f]) + "the header names the column `" + name +
                "` twice (as column " + std::to_string(field + 1) + " and " + std::to_string(f + 1) + ")");
    }
    field = static_cast<int>(f);
  }
  // Without a recorded label column, a `label` field found in the loop above stays in place.
  if (r.label_column >= 0) layout.label = layout.field(r.label_column);
  size_t modalities_given = 0;
  for (size_t m = 0; m < r.modalities.size(); ++m) {
    const std::vector<int>& columns = r.modalities[m];
    // `gap` is the first column of the modality that the header lacks, `none` tells that it lacks
    // them all. For columns {0, 1, 2} with only 1 lacking, gap points to 1 and none is false, so
    // the header is refused. convert_table_row depends on this all-or-none rule.
    const auto gap = std::find_if(columns.begin(), columns.end(), [&](int c) { return layout.field(c) < 0; });
    const bool none = std::all_of(columns.begin(), columns.end(), [&](int c) { return layout.field(c) < 0; });
    if (!none && gap != columns.end()) {
      fail_tool(where + ":" + std::to_string(header.line) + ": the header has no column `" +
                r.names[static_cast<size_t>(*gap)] + "` of modality " + std::to_string(m + 1) +
                ": give all of the modality's columns, or none of them for an absent modality");
    }
    modalities_given += none ? 0 : 1;
  }
  if (modalities_given == 0) {
    fail_tool(where + ":" + std::to_string(header.line) +
              ": the header names none of the modalities' columns; the conversion's columns are " + name_list(r.names));
  }
  if (!extra.empty()) {
    notes << "note: " << where << ": ignoring " << extra.size() << (extra.size() == 1 ? " column" : " columns")
          << " the conversion did not have: " << name_list(extra) << "\n";
  }
  return layout;
}

// Which layout the first row (a header, or the first data row) shows;
// anything else is refused.
row_layout layout_of(const conversion_record& r, const text_row& first, const std::string& where, std::ostream& notes) {
  const size_t N = r.names.size();
  const bool pixel_labels = r.format == "idx" && !r.classes.empty();
  // Names are looked for before the record's own header flag is consulted, so a header is also
  // accepted for data that were converted without one.
  if (names_any_column(r, first, pixel_labels)) return layout_by_name(r, first, where, pixel_labels, notes);
  if (r.header) {
    fail_tool(where + ":" + std::to_string(first.line) +
              ": no header: the first row names none of the conversion's columns, and the data were converted "
              "with a header; the first row must name the columns (in any order; the label column, the id column "
              "and a whole modality may be left out, other columns are ignored): " +
              name_list(r.names));
  }
  const bool labelled = r.label_column >= 0;
  std::vector<bool> left_out(N, false);
  if (first.field_count == N) return layout_without(r, left_out);
  // One field fewer can only mean that the label column is gone. With 5 columns and label column
  // 2, the fields become {0, 1, -1, 2, 3} and the width 4.
  if (labelled && first.field_count == N - 1) {
    left_out[static_cast<size_t>(r.label_column)] = true;
    row_layout layout = layout_without(r, left_out);
    layout.label = -1;
    return layout;
  }
  // The extra label comes after all N pixels, so the pixels keep their places and the label's
  // field is N: for 784 pixels, field 784 of a row 785 wide.
  if (pixel_labels && first.field_count == N + 1) {
    row_layout layout = layout_without(r, left_out);
    layout.label = static_cast<int>(N);
    layout.width = N + 1;
    return layout;
  }
  const std::string shapes =
      std::to_string(N) + " columns" +
      (labelled       ? " (or " + std::to_string(N - 1) + " without the label column " + r.names[r.label_column] + ")"
       : pixel_labels ? " (or " + std::to_string(N + 1) + " with a label at the end)"
                      : "");
  fail_tool(where + ":" + std::to_string(first.line) + ": " + std::to_string(first.field_count) +
            " fields, but the conversion had " + shapes);
}

}  // namespace

// Everything a stream keeps between blocks. Table input uses `reader`, `layout` and `row`; idx
// input uses `items`, `width` and `item`.
struct row_stream::state {
  // A reference, not a copy: the record must outlive the stream.
  const conversion_record& r;
  std::vector<bool> missing;
  std::string where;
  byte_source source;
  // Empty for idx input, which is read straight from `source`. The reader is built on `source`, so
  // it is declared after it and therefore destroyed before it.
  std::optional<row_reader> reader;
  row_layout layout;
  text_row row;
  bool pending = false;  // `row` holds a data row not yet converted
  // next_block raises this before it converts a row, so messages and origins count from 1. In
  // next_row it still tells how many rows came before.
  size_t number = 0;     // data rows converted
  // An idx input: its items' width, and the items its header announces.
  bool idx = false;
  size_t items = 0, width = 0;
  // One buffer, overwritten by each item.
  std::vector<unsigned char> item;

  // Only the name shown in messages is changed for "-"; the source gets the input as given.
  state(const conversion_record& record, const std::string& input, const std::vector<bool>& flags)
      : r(record), missing(flags), where(input == "-" ? "standard input" : input), source(input, "input file") {}

  // A modality beyond the end of the flags is not missing, so an empty vector means that none is.
  bool is_missing(size_t m) const { return m < missing.size() && missing[m]; }

  void read_idx_header();
  bool next_row();
  void convert_table_row(converted_rows& out);
  void convert_item(converted_rows& out);
  void close_block_row(converted_rows& out, size_t present, const std::string& origin);
};

// The idx header of images the size of the recorded ones; the items are
// read one at a time.
void row_stream::state::read_idx_header() {
  if (r.format != "idx") {
    fail_tool(where + " is an idx file, but the data folder was converted from a table (" + r.format +
              "): give rows of its columns");
  }
  unsigned char head[16];
  // The first four bytes are two zeros, the value type and the number of dimensions.
  if (source.read(head, 4) < 4 || head[0] != 0 || head[1] != 0)
    fail_tool(where + ": not an idx file (bad magic number)");
  if (head[2] != 0x08) fail_tool(where + ": only idx files of unsigned bytes (type 0x08) are read");
  const int dims = head[3];
  // This check has to come before the sizes are read: three dimensions need 4 + 4 * 3 = 16 bytes,
  // exactly what `head` holds.
  if (dims < 2 || dims > 3) {
    fail_tool(where + ": an idx file of " + std::to_string(dims) + " dimensions is not one of images");
  }
  const size_t offset = 4 + 4 * static_cast<size_t>(dims);
  if (source.read(head + 4, offset - 4) < offset - 4) fail_tool(where + ": the idx header is cut short");
  std::vector<size_t> sizes;
  for (size_t k = 4; k < offset; k += 4) {
    // Sizes are stored with the highest byte first. Bytes 0, 0, 3, 232 give 3 * 256 + 232 = 1000.
    // Widening to size_t before the shift keeps a high first byte from overflowing an int.
    sizes.push_back((size_t{head[k]} << 24) | (size_t{head[k + 1]} << 16) | (size_t{head[k + 2]} << 8) | head[k + 3]);
  }
  size_t values = 1;
  std::string shape;
  for (size_t d = 1; d < sizes.size(); ++d) {
    // A size above the recorded count is replaced by count + 1, which keeps the product small and
    // still unequal. For 784 recorded values, 28 x 28 gives 784, while 1000 x 28 gives 785 * 28
    // and is refused below.
    values = sizes[d] > r.names.size() ? r.names.size() + 1 : values * sizes[d];
    shape += (d == 1 ? "" : " x ") + std::to_string(sizes[d]);
  }
  if (values != r.names.size()) {
    fail_tool(where + ": images of " + shape + " values, but the data folder was converted from images of " +
              std::to_string(r.names.size()) + " values");
  }
  if (sizes[0] == 0) fail_tool(where + ": the idx header says no items");
  // Set only after all checks have passed. From here on next_row and next_block take the idx path,
  // and the source stands at the first byte of the first item.
  idx = true;
  items = sizes[0];
  width = values;
  item.resize(width);
}

// Puts the next row into `row` or `item` and returns false at the end of the input. It does not
// count the row; next_block does.
bool row_stream::state::next_row() {
  if (idx) {
    // All announced items have been read, so one more byte means that the header and the file
    // disagree.
    if (number == items) {
      if (source.peek() >= 0) {
        fail_tool(where + ": the idx file holds more than the " + std::to_string(items) + " items its header says");
      }
      return false;
    }
    const size_t got = source.read(item.data(), width);
    if (got < width) {
      fail_tool(where + ": the idx file holds " + std::to_string(number) + " whole items, its header says " +
                std::to_string(items));
    }
    return true;
  }
  return reader->next(row, layout.width + 1);
}

// The row's label, its presence check of modalities and its origin.
void row_stream::state::close_block_row(converted_rows& out, size_t present, const std::string& origin) {
  // `present` counts the modalities the model may use. A block that was given but is flagged
  // missing does not count, so a full row can still be refused here.
  if (present == 0) {
    fail_tool(where + ":" + std::to_string(row.line) + ": row " + std::to_string(number) +
              " has no modality to predict from: every modality is absent" +
              (missing.empty() ? "" : " or missing (--missing)"));
  }
  // samples() is the number of origins, so this step comes last, after the row's values, flags and
  // label are in place.
  out.origins.push_back(origin);
}

// Appends one row to every table of `out`: its values, two flags per modality, its label if there
// is one, and its origin.
void row_stream::state::convert_table_row(converted_rows& out) {
  const size_t M = r.modalities.size();
  if (row.field_count != layout.width) {
    fail_tool(where + ":" + std::to_string(row.line) + ": row " + std::to_string(number) + " has " +
              std::to_string(row.field_count) + " fields, but " + std::to_string(layout.width) +
              " columns are expected");
  }
  // r.low and r.high are indexed by this running place, not by the column, so it must advance for
  // absent blocks as well.
  size_t f = 0;  // the feature's place in modality order
  size_t present = 0;
  for (size_t m = 0; m < M; ++m) {
    // The first column speaks for the whole modality below: layout_by_name refuses partly named
    // modalities, and layout_without drops nothing but the label column. A modality needs at least
    // one column.
    const std::vector<int>& columns = r.modalities[m];
    // A block of the row: every field of the modality, or none (left out by
    // the header, or every field empty).
    const bool left_out = layout.field(columns[0]) < 0;
    size_t empty = 0;
    if (!left_out) {
      for (int column : columns) empty += row.fields[static_cast<size_t>(layout.field(column))].empty();
    }
    // For a modality of 4 columns, 0 empty fields make a given block, 4 an absent one, and 1 to 3
    // an error.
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
        // The finite test is needed besides the parse, so that an infinity or a NaN spelled out in
        // the text is refused as well.
        if (!parse_double(text, v) || !std::isfinite(v)) {
          fail_tool(at(where, row.line, row.columns[k]) + "row " + std::to_string(number) + ", column " +
                    r.names[static_cast<size_t>(column)] + ": " +
                    (text.empty() ? "an empty field" : "not a number `" + text + "`"));
        }
        if (r.scaled) v = scaled_to_range(v, r.low[f], r.high[f]);
      }
      // Absent blocks are filled with placeholders too, so that each sample takes the same number
      // of values in its table.
      out.tables[m].rows.push_back(v);
      ++f;
    }
    out.given.push_back(has_block ? 1 : 0);
    // A block that is present but flagged missing gets given 1 and absent 1; one that is not in
    // the row gets given 0 and absent 1.
    out.absent.push_back(has_block && !is_missing(m) ? 0 : 1);
    present += out.absent.back() == 0;
  }
  if (layout.label >= 0) {
    const size_t k = static_cast<size_t>(layout.label);
    const int c = r.classes.class_of(row.fields[k]);
    // class_of answers 0 for a label the record does not know; real classes start at 1.
    if (c == 0) {
      const std::string name = r.label_column >= 0 ? r.names[static_cast<size_t>(r.label_column)] : pixel_label_name;
      fail_tool(at(where, row.line, row.columns[k]) + "row " + std::to_string(number) + ", column " + name +
                ": label `" + row.fields[k] + "` is none of the conversion's classes (" + name_list(r.classes.labels) +
                ")");
    }
    // Labels are gathered in the first table alone; next_block copies them to the others once the
    // block is complete.
    out.tables[0].labels.push_back(c);
  }
  // The header may leave out the id column, and then the row's number serves as its origin.
  const int id = r.id_column >= 0 ? layout.field(r.id_column) : -1;
  close_block_row(out, present, id >= 0 ? row.fields[static_cast<size_t>(id)] : std::to_string(number));
}

void row_stream::state::convert_item(converted_rows& out) {
  size_t f = 0;
  size_t present = 0;
  for (size_t m = 0; m < r.modalities.size(); ++m) {
    for (int column : r.modalities[m]) {
      // The item's bytes lie in recorded column order, so the column picks the byte, while `f`
      // picks the scaling range in modality order.
      double v = item[static_cast<size_t>(column)];
      if (r.scaled) v = scaled_to_range(v, r.low[f], r.high[f]);
      out.tables[m].rows.push_back(v);
      ++f;
    }
    out.given.push_back(1);
    out.absent.push_back(is_missing(m) ? 1 : 0);
    present += out.absent.back() == 0;
  }
  close_block_row(out, present, std::to_string(number));
}

row_stream::row_stream(const conversion_record& record, const std::string& input, const std::vector<bool>& missing,
                       std::ostream& notes)
    : s_(std::make_unique<state>(record, input, missing)) {
  state& s = *s_;
  // An idx file begins with a zero byte, which no table does.
  if (s.source.peek() == 0) {
    s.read_idx_header();
    return;
  }
  s.reader.emplace(s.source, record.separator());
  s.reader->bound_rows(longest_row(record));
  if (!s.reader->next(s.row)) fail_tool(s.where + ": no rows");
  // Evaluated before the next read overwrites s.row. It decides whether that row is a header to
  // move past or the first data row.
  const bool header = names_any_column(record, s.row, record.format == "idx" && !record.classes.empty());
  s.layout = layout_of(record, s.row, s.where, notes);
  // The first data row is read here already, so a file that holds nothing but a header fails at
  // construction.
  if (header && !s.reader->next(s.row, s.layout.width + 1)) fail_tool(s.where + ": no data rows after the header");
  // The row now in s.row is data not yet converted; next_block must take it before it reads
  // another.
  s.pending = true;
}

// Defined here, where `state` is complete, because the unique_ptr of the header can not delete an
// incomplete type.
row_stream::~row_stream() = default;

// Once the input is used up, each call returns a block with no samples but still one table per
// modality.
converted_rows row_stream::next_block(size_t most, bool answer_at_once) {
  state& s = *s_;
  converted_rows out;
  out.tables.resize(s.r.modalities.size());
  while (static_cast<size_t>(out.samples()) < most) {
    // A block ends where the input has no more rows ready: every row read is
    // answered before the program waits for the next.
    if (answer_at_once && out.samples() > 0 && !s.pending && !s.source.ready()) break;
    // A pending row short-circuits the read, so the first data row is not overwritten before it is
    // converted.
    if (!s.pending && !s.next_row()) break;
    s.pending = false;
    ++s.number;
    if (s.idx) {
      s.convert_item(out);
    } else {
      s.convert_table_row(out);
    }
  }
  for (size_t m = 0; m < out.tables.size(); ++m) {
    sample_file& t = out.tables[m];
    // The tables' sizes are filled in after the loop, when the number of samples is known.
    t.samples = out.samples();
    t.values = static_cast<int>(s.r.modalities[m].size());
    t.classes = s.r.classes.size();
    t.labelled = labelled();
    if (t.labelled && m > 0) t.labels = out.tables[0].labels;
  }
  return out;
}

// Idx items carry no labels here, whatever classes the record has.
bool row_stream::labelled() const { return !s_->idx && s_->layout.label >= 0; }
const std::string& row_stream::origin_name() const {
  // The function returns a reference, so the default name needs storage that outlives the call.
  static const std::string row = "row";
  const state& s = *s_;
  // Idx input is ruled out first, since its layout has no fields to look the id column up in.
  if (!s.idx && s.r.id_column >= 0 && s.layout.field(s.r.id_column) >= 0) {
    return s.r.names[static_cast<size_t>(s.r.id_column)];
  }
  return row;
}
const std::string& row_stream::where() const { return s_->where; }
bool row_stream::from_idx() const { return s_->idx; }
// Counts rows handed to conversion; a first row still pending is not among them.
size_t row_stream::rows_read() const { return s_->number; }

}  // namespace zornak::tool
