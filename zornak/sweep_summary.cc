// `zornak sweep summary`: one table of every combination (text on standard
// output, CSV, and an HTML page with every run's accuracy chart side by side).
#include <algorithm>
#include <cassert>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "core/text_io.h"
#include "formats/accuracy_report.h"
#include "formats/output_directory.h"
#include "runs/run_reader.h"
#include "zornak/common.h"
#include "zornak/report.h"
#include "zornak/run_text.h"
#include "zornak/sweep.h"
#include "zornak/sweep_internal.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

// Reads each combination of a sweep and shows the results as text, CSV and an HTML page.
// run_sweep_summary goes through the manifest once, adding a table row and a rank for each entry,
// and a chart where a run has accuracy lines. Ranks belong to rows by index, so the rows are put
// in order only after that loop. All three outputs then come from the same ordered table, while
// the charts keep the manifest's order. A run that has not got far still has its row, with the
// cells it can not fill left empty.
std::string fixed(double value, int decimals) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(decimals) << value;
  return s.str();
}

// Quotes a field only when it holds a comma, a quote or a line feed, and doubles the quotes
// inside: `a"b` becomes `"a""b"`.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string q = "\"";
  for (char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// Hours, minutes and seconds, with the hours unpadded: 3725 gives `1:02:05`. Zero or less gives an
// empty cell, as no time is known.
std::string wall_text(double seconds) {
  if (seconds <= 0) return "";
  // Rounding comes before the split, so 59.6 seconds carries over to `0:01:00` and never shows as
  // 60 seconds.
  const long s = std::lround(seconds);
  std::ostringstream t;
  // The fill character stays set on the stream, but the width holds for one value only and so is
  // given again for the seconds.
  t << s / 3600 << ":" << std::setw(2) << std::setfill('0') << (s % 3600) / 60 << ":" << std::setw(2) << s % 60;
  return t.str();
}

// A table whose cells are set by their column's name (the last column of
// that name) or place; a cell never set is empty.
class named_table {
 public:
  // The columns are fixed from here on; each row gets exactly as many cells.
  explicit named_table(std::vector<std::string> columns) : columns_(std::move(columns)) {}
  const std::vector<std::string>& columns() const { return columns_; }
  const std::vector<std::vector<std::string>>& rows() const { return rows_; }

  // A new row, every cell empty; its index.
  size_t add_row() {
    // Makes a row of columns_.size() empty strings, which lets the output methods index every row
    // by column without a check.
    rows_.emplace_back(columns_.size());
    return rows_.size() - 1;
  }
  void set(size_t row, std::string_view column, std::string value) {
    // Searches from the back, so that a result column wins over a sweep key of the same name. The
    // name has to be one of the table's columns.
    const auto place = std::find(columns_.rbegin(), columns_.rend(), column);
    assert(place != columns_.rend() && "a column of the table");
    // Turns the distance from the back into an index: with 5 columns, a match in the last one has
    // distance 0 and gives 4, a match in the first has distance 4 and gives 0.
    set_at(row, columns_.size() - 1 - static_cast<size_t>(place - columns_.rbegin()), std::move(value));
  }
  // Reaches a column that set can not, namely a key whose name comes again further right. Both
  // indices must be in range.
  void set_at(size_t row, size_t column, std::string value) { rows_[row][column] = std::move(value); }
  // The rows in this order of their indices.
  void reorder(const std::vector<size_t>& order) {
    // Rows are moved out, so `order` must name each index exactly once: a repeated one would find
    // its row already emptied, and one left out would lose its row.
    std::vector<std::vector<std::string>> ordered;
    for (size_t k : order) ordered.push_back(std::move(rows_[k]));
    rows_ = std::move(ordered);
  }

  // Aligned columns, two spaces apart, no white space at the ends of the lines.
  std::string text() const {
    std::vector<size_t> width(columns_.size());
    for (size_t c = 0; c < columns_.size(); ++c) {
      // A column is as wide as its longest cell or its heading, counted in bytes.
      width[c] = columns_[c].size();
      for (const auto& row : rows_) width[c] = std::max(width[c], row[c].size());
    }
    const auto line_of = [&](const std::vector<std::string>& row) {
      std::string line;
      for (size_t c = 0; c < row.size(); ++c) {
        std::string cell = row[c];
        // The last cell is not padded, but empty cells at the end of a row still leave padding
        // behind, which the loop below takes off.
        if (c + 1 < row.size()) cell.resize(width[c], ' ');
        line += (c == 0 ? "" : "  ") + cell;
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      return line + "\n";
    };
    std::string text = line_of(columns_);
    for (const auto& row : rows_) text += line_of(row);
    return text;
  }

  std::string csv() const {
    // Unlike the text form, this keeps empty cells at the end as bare commas, so every line has
    // the same number of fields.
    const auto line_of = [](const std::vector<std::string>& row) {
      std::string line;
      for (size_t c = 0; c < row.size(); ++c) line += (c ? "," : "") + csv_field(row[c]);
      return line + "\n";
    };
    std::string csv = line_of(columns_);
    for (const auto& row : rows_) csv += line_of(row);
    return csv;
  }

  // "<table>" and its rows, the header first.
  std::string html() const {
    std::ostringstream html;
    html << "<table>\n<tr>";
    // Headings include the sweep's keys and cells include its values, so both are escaped before
    // they enter the page.
    for (const std::string& h : columns_) html << "<th>" << html_escape(h) << "</th>";
    html << "</tr>\n";
    for (const auto& row : rows_) {
      html << "<tr>";
      for (const std::string& cell : row) html << "<td>" << html_escape(cell) << "</td>";
      html << "</tr>\n";
    }
    html << "</table>\n";
    return html.str();
  }

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<std::string>> rows_;
};

// The columns: the folder, the sweep's keys, then what each run did (set by
// name: they come after the keys, which may share a name with one).
named_table summary_table(const sweep_manifest& m) {
  // The folder comes first and key k has place 1 + k; run_sweep_summary fills those columns by
  // place and relies on this order.
  std::vector<std::string> columns = {"folder"};
  columns.insert(columns.end(), m.keys.begin(), m.keys.end());
  // These names are repeated in the calls of set, so a renamed column has to be changed there too.
  for (const char* name :
       {"status", "criterion", "chosen_epoch", "validation_value", "chosen_test_probability", "chosen_test_energy",
        "best_test_probability", "best_epoch_probability", "best_test_energy", "best_epoch_energy", "last_epoch",
        "last_test_probability", "last_test_energy", "wall_time"}) {
    columns.emplace_back(name);
  }
  return named_table(std::move(columns));
}

// A row's place in the ranking: the combinations with a validation share
// first, best first by their criterion (a lower cross-entropy, a higher
// accuracy); then the others, in the manifest's order.
struct rank {
  // Stays false for a run without a chosen epoch or without a validation record for it; `key` then
  // has no meaning and is not compared.
  bool validated = false;
  double key = 0;  // lower is better
};

// The model the run chose on its validation share, and its test accuracy.
rank show_chosen_epoch(const run_reading& run, named_table& table, size_t row) {
  // The row's criterion and choice stay empty, and the default rank puts it after the validated
  // ones.
  if (!run.chosen) return {};
  const chosen_epoch& chosen = *run.chosen;
  table.set(row, "criterion", criterion_name(chosen.criterion));
  table.set(row, "chosen_epoch", std::to_string(chosen.epoch));
  rank place;
  if (const std::optional<validation_record>& record = chosen.record) {
    // Cross-entropy is used only if it is the criterion and the record has a value for it;
    // otherwise the accuracy by probability takes its place, in the key and in the cell alike.
    const bool by_cross_entropy = chosen.criterion == validation_criterion::cross_entropy && record->cross_entropy;
    // Accuracy is negated so that a smaller key is better for both criteria: 98.1 becomes -98.1
    // and sorts before -97.4.
    place = {true, by_cross_entropy ? *record->cross_entropy : -record->accuracy_by_probability()};
    table.set(row, "validation_value",
              by_cross_entropy ? fixed(*record->cross_entropy, 6) : fixed(record->accuracy_by_probability(), 2));
  }
  // The test accuracy is looked up by epoch number, and the first matching line is taken. If the
  // report has no line for that epoch, both cells stay empty.
  for (const accuracy_line& line : run.accuracy.lines) {
    if (line.epoch != chosen.epoch) continue;
    table.set(row, "chosen_test_probability", fixed(line.test_probability, 2));
    table.set(row, "chosen_test_energy", fixed(line.test_energy, 2));
    break;
  }
  return place;
}

// The highest test accuracies in hindsight and the last epoch's.
void show_test_accuracy(const accuracy_report& r, named_table& table, size_t row) {
  // Without a line there is neither a best nor a last one to read, so this has to come before both
  // are used.
  if (r.lines.empty()) return;
  // The best by probability and the best by energy are found separately and may lie in different
  // epochs, so each has its own epoch column.
  const best_test_lines best = find_best_test_lines(r);
  const accuracy_line& last = r.lines.back();
  table.set(row, "best_test_probability", fixed(best.by_probability->test_probability, 2));
  table.set(row, "best_epoch_probability", std::to_string(best.by_probability->epoch));
  table.set(row, "best_test_energy", fixed(best.by_energy->test_energy, 2));
  table.set(row, "best_epoch_energy", std::to_string(best.by_energy->epoch));
  table.set(row, "last_epoch", std::to_string(last.epoch));
  table.set(row, "last_test_probability", fixed(last.test_probability, 2));
  table.set(row, "last_test_energy", fixed(last.test_energy, 2));
}

// Every run's test accuracy per epoch, on one scale from the lowest value
// shown to 100.
struct accuracy_charts {
  std::vector<std::pair<std::string, std::vector<series>>> charts;
  // Shared by all charts and lowered by each add. It begins at the top of the scale, so the first
  // value below 100 replaces it.
  double lowest = 100;

  void add(const std::string& title, const accuracy_report& r) {
    // A run without accuracy lines gets no chart, so there can be fewer charts than table rows.
    if (r.lines.empty()) return;
    std::vector<series> lines = {{"probability", "#1f77b4", false, {}}, {"energy", "#d62728", false, {}}};
    for (const accuracy_line& a : r.lines) {
      lines[0].points.push_back({a.epoch, a.test_probability});
      lines[1].points.push_back({a.epoch, a.test_energy});
      lowest = std::min({lowest, a.test_probability, a.test_energy});
    }
    charts.push_back({title, std::move(lines)});
  }
  // Call this after the last add, since every chart uses the final lowest value. That value is
  // rounded down to a multiple of ten: 87.3 makes all the charts start at 80.
  std::string html() const {
    std::string html;
    for (const auto& [title, lines] : charts)
      html +=
          "<figure>" + line_chart(title, "test accuracy (%)", lines, std::floor(lowest / 10) * 10, 100) + "</figure>\n";
    return html;
  }
};

// The style rules are part of the page. They align cells to the right for the numbers, except the
// first column, which holds folder names.
std::string summary_page(const std::string& sweep_dir, const named_table& table, const accuracy_charts& charts) {
  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Sweep: "
       << html_escape(sweep_dir) << "</title>\n<style>\n"
       << "body{font-family:sans-serif;margin:24px;color:#222;background:#fff}\n"
       << "h1{font-size:22px}h2{font-size:18px;margin-top:28px}\n"
       << "table{border-collapse:collapse}td,th{border:1px solid #999;padding:4px 8px;text-align:right}\n"
       << "td:first-child{text-align:left}\n"
       << ".charts{display:flex;flex-wrap:wrap;gap:12px}.charts figure{margin:0}\n"
       << ".charts svg{width:480px;height:auto}\n</style>\n</head>\n<body>\n";
  html << "<h1>Sweep: " << html_escape(sweep_dir) << "</h1>\n" << table.html();
  html << "<h2>Test accuracy per epoch (probability and energy)</h2>\n<div class=\"charts\">\n" << charts.html();
  html << "</div>\n</body>\n</html>\n";
  return html.str();
}

}  // namespace

int run_sweep_summary(const sweep_summary_options& o, std::ostream& out) {
  const sweep_manifest m = read_manifest(o.sweep_dir);
  const fs::path dir = o.sweep_dir;
  named_table table = summary_table(m);
  std::vector<rank> ranks;
  accuracy_charts charts;
  for (const sweep_manifest::entry& e : m.entries) {
    const fs::path folder = dir / e.folder;
    const run_reading run = read_combination(folder.string());
    const size_t row = table.add_row();
    table.set_at(row, 0, e.folder);
    // Stops at the shorter of the two lists, so an entry with fewer values than keys leaves its
    // last key cells empty.
    for (size_t k = 0; k < m.keys.size() && k < e.values.size(); ++k) table.set_at(row, 1 + k, e.values[k]);
    // Uses the reading already made, so the status and the accuracies of a row describe the same
    // moment of a run that is still writing.
    const combination_state s = state_of(run);
    table.set(row, "status", state_text(s));
    ranks.push_back(show_chosen_epoch(run, table, row));
    show_test_accuracy(run.accuracy, table, row);
    charts.add(e.folder, run.accuracy);
    table.set(row, "wall_time", wall_text(s.wall_seconds));
  }
  // Sorts indices rather than rows, because the ranks are kept outside the table and have to stay
  // matched to their rows.
  std::vector<size_t> order(ranks.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Two rows without validation compare as equal, as do two with the same key, and the stable sort
  // then leaves them in manifest order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (ranks[a].validated != ranks[b].validated) return ranks[a].validated;
    return ranks[a].validated && ranks[a].key < ranks[b].key;
  });
  table.reorder(order);

  // The default files go into the sweep directory; a path given by option is used as it is, so a
  // relative one starts at the current directory.
  const std::string csv_path = o.csv.empty() ? (dir / "summary.csv").string() : o.csv;
  const std::string html_path = o.html.empty() ? (dir / "summary.html").string() : o.html;
  for (const std::string& path : {csv_path, html_path}) remove_stale_partials(path);  // what a killed summary left
  // The CSV is written first and stays if the page then fails. The table is printed only after
  // both files are in place.
  if (!write_file_atomically(csv_path, table.csv())) fail_tool(csv_path + " can not be written");
  if (!write_file_atomically(html_path, summary_page(o.sweep_dir, table, charts))) {
    fail_tool(html_path + " can not be written");
  }
  out << "ranked by the model each run chose on its validation share (lowest cross-entropy or highest accuracy "
         "first; runs without one last)\n"
      << table.text() << "written: " << csv_path << ", " << html_path << "\n";
  return 0;
}

}  // namespace zornak::tool
