/*
 * Writes a conversion record as lines of tab-separated fields and reads it back, checking each
 * line as it goes. The reader takes the lines in the fixed order in which format_conversion_record
 * writes them, so a change to one function needs the same change in the other. record_lines holds
 * one line ahead, which lets optional and repeated lines be recognised by their key before they
 * are taken. Columns are 0-based in memory and 1-based in the text, with -1 written as none. A
 * failure ends in a tool_error that names the path and line.
 */
#include "zornak/conversion_record.h"

#include <cmath>

#include "core/text_io.h"

#include "zornak/common.h"

namespace zornak::tool {

namespace {

// Keeps a field on one line and free of tabs, since both separate the record's parts. The
// backslash is doubled too, so that a backslash followed by t in a name is not read back as a tab.
// unescaped is the inverse.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// 0-based columns as 1-based ranges: "1-10,21-30".
std::string ranges_text(const std::vector<int>& columns) {
  std::string text;
  for (size_t k = 0; k < columns.size();) {
    // end moves past the run of consecutive columns that starts at k. Columns 0, 1, 2, 6 give a
    // run of three, written 1-3, and then a single 7, so the text is 1-3,7. The order of the
    // columns is kept, not sorted.
    size_t end = k + 1;
    while (end < columns.size() && columns[end] == columns[end - 1] + 1) ++end;
    text += (text.empty() ? "" : ",") + std::to_string(columns[k] + 1);
    if (end - k > 1) text += "-" + std::to_string(columns[end - 1] + 1);
    k = end;
  }
  return text;
}

// A record's lines: a modality's column ranges for up to a million columns
// is the longest; the record is read line by line, never whole.
constexpr line_bounds conversion_record_bounds{16 << 20, 0};

std::string column_or_none(int column) { return column < 0 ? "none" : std::to_string(column + 1); }

// The lines of a record, read one by one with their numbers, one line ahead.
class record_lines {
 public:
  explicit record_lines(const std::string& path)
      : path_(path), in_(path, "conversion record", conversion_record_bounds) {
    // Fills the line ahead at once, so that at_end and next_is are right before the first take.
    advance();
  }

  // line_ counts the lines taken, not the one read ahead, so checks made on fields after take
  // still report the line those fields came from.
  [[noreturn]] void fail(const std::string& what) const {
    fail_tool(path_ + ":" + std::to_string(line_) + ": " + what +
              " (a conversion record as `zornak convert` writes it is expected)");
  }

  bool at_end() const { return !has_next_; }

  // The next line's fields; its first must be `key` and it must have `fields`
  // fields after the key (0: any number from one).
  std::vector<std::string> take(const std::string& key, size_t fields) {
    if (at_end()) {
      // Counts one past the last line, so the message points at where the absent line should
      // stand.
      ++line_;
      fail("the record ends before `" + key + "`");
    }
    ++line_;
    // A last line without a line end may have been cut off in the middle of a field and still look
    // valid, so it is refused before its fields are used.
    if (!next_ended_) fail("the last line has no line end");
    std::vector<std::string> parts = split(next_, '\t');
    // The fields are already copied out of next_, which this call overwrites. It comes before the
    // checks below, so an error in reading the following line is reported first.
    advance();
    if (parts[0] != key) fail("`" + key + "` expected, found `" + parts[0] + "`");
    if (fields > 0 ? parts.size() != fields + 1 : parts.size() < 2) {
      fail("`" + key + "` takes " + (fields > 0 ? std::to_string(fields) : std::string("one or more")) +
           " tab-separated fields");
    }
    parts.erase(parts.begin());
    // Unescaping has to follow the split: done earlier, a tab inside a name would count as a
    // separator.
    for (std::string& p : parts) p = unescaped(p);
    return parts;
  }

  // Whether the next line has that key.
  bool next_is(const std::string& key) const {
    // The tab after the key is required, so a longer key that merely starts with this one does not
    // match. Nothing is consumed.
    return has_next_ && next_.size() > key.size() && next_.starts_with(key) && next_[key.size()] == '\t';
  }

  long number(const std::string& text, long low, long high) const {
    long value;
    // value is not set before parse_int succeeds; the order of the tests keeps it from being read
    // earlier. Both limits are allowed values.
    if (!parse_int(text, value) || value < low || value > high) {
      fail("`" + text + "` is not a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
  }

  double real(const std::string& text) const {
    double value;
    // Infinities and NaN are refused even where they parse, because a scale needs finite limits.
    if (!parse_double(text, value) || !std::isfinite(value)) fail("`" + text + "` is not a real number");
    return value;
  }

  // A 1-based column, or none (-1).
  int column(const std::string& text, size_t columns) const {
    return text == "none" ? -1 : static_cast<int>(number(text, 1, static_cast<long>(columns))) - 1;
  }

  std::vector<int> ranges(const std::string& text, size_t columns) const {
    std::vector<int> result;
    for (const std::string& item : split(text, ',')) {
      const size_t dash = item.find('-');
      const long first = number(item.substr(0, dash), 1, static_cast<long>(columns));
      // The first column is the lower limit for the last, so a reversed range such as 5-3 fails.
      // The text 1-3,7 gives back 0, 1, 2, 6, the inverse of ranges_text.
      const long last =
          dash == std::string::npos ? first : number(item.substr(dash + 1), first, static_cast<long>(columns));
      for (long c = first; c <= last; ++c) result.push_back(static_cast<int>(c) - 1);
    }
    return result;
  }

 private:
  std::string unescaped(const std::string& text) const {
    std::string out;
    for (size_t k = 0; k < text.size(); ++k) {
      if (text[k] != '\\') {
        out += text[k];
        continue;
      }
      // A backslash at the end of the text yields a null character here, which matches no escape
      // and so fails like an unknown one.
      const char next = k + 1 < text.size() ? text[++k] : '\0';
      if (next == '\\')
        out += '\\';
      else if (next == 't')
        out += '\t';
      else if (next == 'n')
        out += '\n';
      else if (next == 'r')
        out += '\r';
      else
        fail("an unknown escape in `" + text + "`");
    }
    return out;
  }

  void advance() {
    try {
      has_next_ = in_.next(next_);
    } catch (const fatal_error& e) {
      fail_tool(e);
    }
    // Has to be asked right after each read, as it describes the line now held in next_; take
    // checks it when that line's turn comes.
    next_ended_ = in_.line_ended();
  }

  std::string path_;
  line_reader in_;
  std::string next_;  // the line after those taken
  bool has_next_ = false, next_ended_ = false;
  int line_ = 0;
};

}  // namespace

// Joins the modalities in their order, not by column number. low and high are indexed by position
// in this list, so the writer and the reader both go through it for the scale lines.
std::vector<int> conversion_record::features() const {
  std::vector<int> all;
  for (const std::vector<int>& m : modalities) all.insert(all.end(), m.begin(), m.end());
  return all;
}

std::string format_conversion_record(const conversion_record& r) {
  std::string text = "zornak_conversion\t1\n";
  text += "source\t" + escaped(r.source) + "\n";
  text += "format\t" + r.format + "\n";
  text += std::string("header\t") + (r.header ? "yes" : "no") + "\n";
  text += "skip_lines\t" + std::to_string(r.skip_lines) + "\n";
  text += "columns\t" + std::to_string(r.names.size()) + "\n";
  for (size_t c = 0; c < r.names.size(); ++c)
    text += "column\t" + std::to_string(c + 1) + "\t" + escaped(r.names[c]) + "\n";
  text += "label\t" + column_or_none(r.label_column) + "\n";
  text += "id\t" + column_or_none(r.id_column) + "\n";
  for (size_t m = 0; m < r.modalities.size(); ++m) {
    text += "modality\t" + std::to_string(m + 1) + "\t" + ranges_text(r.modalities[m]) + "\n";
  }
  if (r.images()) text += "image\t" + std::to_string(r.image_height) + "\t" + std::to_string(r.image_width) + "\n";
  // Written even without scaling, since the reader decides by this line whether scale lines
  // follow.
  text += std::string("scaling\t") + (r.scaled ? "minmax" : "none") + "\n";
  if (r.scaled) {
    const std::vector<int> features = r.features();
    for (size_t f = 0; f < features.size(); ++f) {
      text +=
          "scale\t" + std::to_string(features[f] + 1) + "\t" + shortest(r.low[f]) + "\t" + shortest(r.high[f]) + "\n";
    }
  }
  for (int c = 1; c <= r.classes.size(); ++c) {
    text += "class\t" + std::to_string(c) + "\t" + escaped(r.classes.name_of(c)) + "\n";
  }
  return text;
}

conversion_record read_conversion_record(const std::string& path) {
  record_lines in(path);
  conversion_record r;
  if (in.take("zornak_conversion", 1)[0] != "1") in.fail("a record of another version");
  r.source = in.take("source", 1)[0];
  r.format = in.take("format", 1)[0];
  if (r.format != "csv" && r.format != "tsv" && r.format != "space" && r.format != "idx") {
    in.fail("format `" + r.format + "` is none of csv, tsv, space, idx");
  }
  const std::string header = in.take("header", 1)[0];
  if (header != "yes" && header != "no") in.fail("header must be yes or no");
  r.header = header == "yes";
  // The upper limit keeps the value within an int, so the cast loses nothing.
  r.skip_lines = static_cast<int>(in.number(in.take("skip_lines", 1)[0], 0, 1000000000));
  const size_t columns = static_cast<size_t>(in.number(in.take("columns", 1)[0], 1, 1000000));
  for (size_t c = 1; c <= columns; ++c) {
    const std::vector<std::string> f = in.take("column", 2);
    // Columns must be numbered 1, 2, 3 without gaps, so that a name's position in names is its
    // column index.
    if (in.number(f[0], 1, static_cast<long>(columns)) != static_cast<long>(c))
      in.fail("column " + std::to_string(c) + " expected");
    r.names.push_back(f[1]);
  }
  r.label_column = in.column(in.take("label", 1)[0], columns);
  r.id_column = in.column(in.take("id", 1)[0], columns);
  if (r.id_column >= 0 && r.id_column == r.label_column) in.fail("the id column is the label column");
  // The body runs before the test, so a record without a modality line fails in take.
  do {
    const std::vector<std::string> f = in.take("modality", 2);
    if (in.number(f[0], 1, 1000000) != static_cast<long>(r.modalities.size()) + 1) {
      in.fail("modality " + std::to_string(r.modalities.size() + 1) + " expected");
    }
    r.modalities.push_back(in.ranges(f[1], columns));
    for (int c : r.modalities.back()) {
      if (c == r.label_column || c == r.id_column) in.fail("a modality takes the label or id column");
    }
  } while (in.next_is("modality"));
  // Records written before images were recorded have no such line.
  if (in.next_is("image")) {
    const std::vector<std::string> f = in.take("image", 2);
    r.image_height = static_cast<int>(in.number(f[0], 1, 100000));
    r.image_width = static_cast<int>(in.number(f[1], 1, 100000));
    // Multiplied as size_t because two sides of 100000 give 10000000000, which does not fit a
    // 32-bit int.
    const size_t pixels = static_cast<size_t>(r.image_height) * static_cast<size_t>(r.image_width);
    if (pixels != r.features().size()) {
      in.fail("images of " + f[0] + " x " + f[1] + " pixels, but the modalities take " +
              std::to_string(r.features().size()) + " columns");
    }
  }
  const std::string scaling = in.take("scaling", 1)[0];
  if (scaling != "minmax" && scaling != "none") in.fail("scaling must be minmax or none");
  r.scaled = scaling == "minmax";
  if (r.scaled) {
    for (int column : r.features()) {
      const std::vector<std::string> f = in.take("scale", 3);
      // Each scale must belong to the next feature in the order of features(), which keeps low and
      // high in step with it. A missing, extra or swapped scale line fails here or in a following
      // take.
      if (in.column(f[0], columns) != column) {
        in.fail("the scale of column " + std::to_string(column + 1) + " (the next feature) expected");
      }
      r.low.push_back(in.real(f[1]));
      r.high.push_back(in.real(f[2]));
    }
  }
  // The classes of a label column (or of an idx label file).
  while (in.next_is("class")) {
    const std::vector<std::string> f = in.take("class", 2);
    if (in.number(f[0], 1, 1000000) != r.classes.size() + 1) {
      in.fail("class " + std::to_string(r.classes.size() + 1) + " expected");
    }
    r.classes.labels.push_back(f[1]);
  }
  // The loop above has stopped, so the next line is not a usable class line; this take is there to
  // fail with the position and what was expected. A label column needs at least one class.
  if (r.label_column >= 0 && r.classes.empty()) in.take("class", 2);
  // Uses take for its error as well: the key is a phrase that the writer never produces, so a
  // leftover line is reported together with the key found in it.
  if (!in.at_end()) in.take("(the end of the record)", 0);
  return r;
}

}  // namespace zornak::tool
