// `zornak sweep summary`: one table of every combination (text on standard
// output, CSV, and an HTML page with every run's accuracy chart side by side).
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "core/text_io.h"
#include "formats/accuracy_report.h"
#include "formats/output_directory.h"
#include "formats/result_files.h"
#include "inference/validation.h"
#include "zornak/common.h"
#include "zornak/report.h"
#include "zornak/sweep.h"
#include "zornak/sweep_internal.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

std::string fixed(double value, int decimals) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(decimals) << value;
  return s.str();
}

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string q = "\"";
  for (char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string wall_text(double seconds) {
  if (seconds <= 0) return "";
  const long s = std::lround(seconds);
  std::ostringstream t;
  t << s / 3600 << ":" << std::setw(2) << std::setfill('0') << (s % 3600) / 60 << ":" << std::setw(2) << s % 60;
  return t.str();
}

}  // namespace

int run_sweep_summary(const sweep_summary_options& o, std::ostream& out) {
  const sweep_manifest m = read_manifest(o.sweep_dir);
  const fs::path dir = o.sweep_dir;

  std::vector<std::string> header = {"folder"};
  header.insert(header.end(), m.keys.begin(), m.keys.end());
  for (const char* h : {"status", "criterion", "chosen_epoch", "validation_value", "chosen_test_probability",
                        "chosen_test_energy", "best_test_probability", "best_epoch_probability", "best_test_energy",
                        "best_epoch_energy", "last_epoch", "last_test_probability", "last_test_energy", "wall_time"}) {
    header.emplace_back(h);
  }
  std::vector<std::vector<std::string>> rows;
  // Each row's place in the ranking: the combinations with a validation
  // share first, best first by their criterion (a lower cross-entropy, a
  // higher accuracy); then the others, in the manifest's order.
  struct rank {
    bool validated = false;
    double key = 0;  // lower is better
    size_t order = 0;
  };
  std::vector<rank> ranks;
  // The charts share one accuracy scale, from the lowest value shown to 100.
  std::vector<std::pair<std::string, std::vector<series>>> chart_series;
  double lowest = 100;
  for (const sweep_manifest::entry& e : m.entries) {
    const fs::path folder = dir / e.folder;
    const combination_state s = state_of(folder.string());
    const accuracy_report r = read_accuracy_report((folder / "output" / accuracy_report_name).string());
    std::vector<std::string> row = {e.folder};
    row.insert(row.end(), e.values.begin(), e.values.end());
    row.push_back(state_text(s));
    // The model the run chose on its validation share, and its test accuracy.
    rank place{false, 0, rows.size()};
    const fs::path output = folder / "output";
    const validation_criterion criterion = read_best_criterion((output / best_epoch_name).string());
    const std::optional<validation_record> chosen =
        best_validation_record(read_validation_report((output / validation_report_name).string()), criterion);
    if (chosen) {
      const bool by_cross_entropy = criterion == validation_criterion::cross_entropy && chosen->cross_entropy;
      place = {true, by_cross_entropy ? *chosen->cross_entropy : -chosen->accuracy_by_probability(), rows.size()};
      row.insert(row.end(),
                 {criterion_name(criterion), std::to_string(chosen->epoch),
                  by_cross_entropy ? fixed(*chosen->cross_entropy, 6) : fixed(chosen->accuracy_by_probability(), 2)});
      const auto line = std::find_if(r.lines.begin(), r.lines.end(),
                                     [&](const accuracy_line& a) { return a.epoch == chosen->epoch; });
      if (line != r.lines.end()) {
        row.insert(row.end(), {fixed(line->test_probability, 2), fixed(line->test_energy, 2)});
      } else {
        row.insert(row.end(), 2, "");
      }
    } else {
      row.insert(row.end(), 5, "");
    }
    ranks.push_back(place);
    if (r.lines.empty()) {
      row.insert(row.end(), 7, "");
    } else {
      const best_test_lines best = find_best_test_lines(r);
      const accuracy_line* best_p = best.by_probability;
      const accuracy_line* best_e = best.by_energy;
      const accuracy_line& last = r.lines.back();
      row.insert(row.end(), {fixed(best_p->test_probability, 2), std::to_string(best_p->epoch),
                             fixed(best_e->test_energy, 2), std::to_string(best_e->epoch), std::to_string(last.epoch),
                             fixed(last.test_probability, 2), fixed(last.test_energy, 2)});
      std::vector<series> lines = {{"probability", "#1f77b4", false, {}}, {"energy", "#d62728", false, {}}};
      for (const accuracy_line& a : r.lines) {
        lines[0].points.push_back({a.epoch, a.test_probability});
        lines[1].points.push_back({a.epoch, a.test_energy});
        lowest = std::min({lowest, a.test_probability, a.test_energy});
      }
      chart_series.push_back({e.folder, std::move(lines)});
    }
    row.push_back(wall_text(s.wall_seconds));
    rows.push_back(std::move(row));
  }
  std::vector<size_t> order(rows.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (ranks[a].validated != ranks[b].validated) return ranks[a].validated;
    return ranks[a].validated && ranks[a].key < ranks[b].key;
  });
  std::vector<std::vector<std::string>> ranked;
  for (size_t k : order) ranked.push_back(std::move(rows[k]));
  rows = std::move(ranked);

  // Text: aligned columns.
  std::vector<size_t> width(header.size());
  for (size_t c = 0; c < header.size(); ++c) {
    width[c] = header[c].size();
    for (const auto& row : rows) width[c] = std::max(width[c], row[c].size());
  }
  auto text_line = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      std::string cell = row[c];
      if (c + 1 < row.size()) cell.resize(width[c], ' ');
      line += (c == 0 ? "" : "  ") + cell;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line + "\n";
  };
  std::string text =
      "ranked by the model each run chose on its validation share (lowest cross-entropy or highest accuracy "
      "first; runs without one last)\n" +
      text_line(header);
  for (const auto& row : rows) text += text_line(row);

  std::string csv;
  for (const auto* row : {&header}) {
    for (size_t c = 0; c < row->size(); ++c) csv += (c ? "," : "") + csv_field((*row)[c]);
    csv += "\n";
  }
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) csv += (c ? "," : "") + csv_field(row[c]);
    csv += "\n";
  }

  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Sweep: "
       << html_escape(o.sweep_dir) << "</title>\n<style>\n"
       << "body{font-family:sans-serif;margin:24px;color:#222;background:#fff}\n"
       << "h1{font-size:22px}h2{font-size:18px;margin-top:28px}\n"
       << "table{border-collapse:collapse}td,th{border:1px solid #999;padding:4px 8px;text-align:right}\n"
       << "td:first-child{text-align:left}\n"
       << ".charts{display:flex;flex-wrap:wrap;gap:12px}.charts figure{margin:0}\n"
       << ".charts svg{width:480px;height:auto}\n</style>\n</head>\n<body>\n";
  html << "<h1>Sweep: " << html_escape(o.sweep_dir) << "</h1>\n<table>\n<tr>";
  for (const std::string& h : header) html << "<th>" << html_escape(h) << "</th>";
  html << "</tr>\n";
  for (const auto& row : rows) {
    html << "<tr>";
    for (const std::string& cell : row) html << "<td>" << html_escape(cell) << "</td>";
    html << "</tr>\n";
  }
  html << "</table>\n<h2>Test accuracy per epoch (probability and energy)</h2>\n<div class=\"charts\">\n";
  for (const auto& [title, lines] : chart_series)
    html << "<figure>" << line_chart(title, "test accuracy (%)", lines, std::floor(lowest / 10) * 10, 100)
         << "</figure>\n";
  html << "</div>\n</body>\n</html>\n";

  const std::string csv_path = o.csv.empty() ? (dir / "summary.csv").string() : o.csv;
  const std::string html_path = o.html.empty() ? (dir / "summary.html").string() : o.html;
  for (const std::string& path : {csv_path, html_path}) remove_stale_partials(path);  // what a killed summary left
  if (!write_file_atomically(csv_path, csv)) fail_tool(csv_path + " can not be written");
  if (!write_file_atomically(html_path, html.str())) fail_tool(html_path + " can not be written");
  out << text << "written: " << csv_path << ", " << html_path << "\n";
  return 0;
}

}  // namespace zornak::tool
