#include "zornak/report.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <sstream>

#include "learning/inference/validation.h"
#include "learning/model/error.h"
#include "learning/model/text_io.h"
#include "run_files/run_configuration.h"
#include "zornak/common.h"
#include "zornak/run_files.h"

namespace zornak::tool {

namespace fs = std::filesystem;

std::string html_escape(const std::string& text) {
  std::string e;
  for (char c : text) {
    switch (c) {
      case '&': e += "&amp;"; break;
      case '<': e += "&lt;"; break;
      case '>': e += "&gt;"; break;
      case '"': e += "&quot;"; break;
      default: e += c;
    }
  }
  return e;
}

namespace {

std::string num(double v, int decimals = 1) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(decimals);
  s << v;
  return s.str();
}

// A "nice" step for about `count` ticks over span.
double tick_step(double span, int count) {
  const double raw = span / count;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= m * magnitude) return m * magnitude;
  }
  return 10 * magnitude;
}

}  // namespace

std::string line_chart(const std::string& title, const std::string& y_label, const std::vector<series>& lines,
                       double y_min, double y_max) {
  const double W = 720, H = 360, left = 64, right = 180, top = 36, bottom = 48;
  double x_min = INFINITY, x_max = -INFINITY;
  for (const series& s : lines) {
    for (const auto& [x, y] : s.points) {
      x_min = std::min(x_min, x);
      x_max = std::max(x_max, x);
      if (std::isnan(y_min)) y_min = y;
      if (std::isnan(y_max)) y_max = y;
    }
  }
  for (const series& s : lines) {
    for (const auto& [x, y] : s.points) {
      y_min = std::min(y_min, y);
      y_max = std::max(y_max, y);
    }
  }
  if (!(x_max > x_min)) x_max = x_min + 1;
  if (!(y_max > y_min)) y_max = y_min + 1;
  const double ys = tick_step(y_max - y_min, 5);
  y_min = std::floor(y_min / ys) * ys;
  y_max = std::ceil(y_max / ys) * ys;
  const double xs = tick_step(x_max - x_min, 10);
  auto px = [&](double x) { return left + (x - x_min) / (x_max - x_min) * (W - left - right); };
  auto py = [&](double y) { return H - bottom - (y - y_min) / (y_max - y_min) * (H - top - bottom); };

  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W << "\" height=\"" << H << "\" viewBox=\"0 0 " << W
      << " " << H << "\" role=\"img\" aria-label=\"" << html_escape(title) << "\">\n";
  svg << "<rect x=\"0\" y=\"0\" width=\"" << W << "\" height=\"" << H << "\" fill=\"#ffffff\"/>\n";
  svg << "<text x=\"" << W / 2 - right / 2
      << "\" y=\"22\" text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\">" << html_escape(title)
      << "</text>\n";
  const int decimals = ys >= 1 ? 0 : ys >= 0.1 ? 1 : 2;
  for (double y = y_min; y <= y_max + ys / 2; y += ys) {
    svg << "<line x1=\"" << left << "\" y1=\"" << num(py(y)) << "\" x2=\"" << W - right << "\" y2=\"" << num(py(y))
        << "\" stroke=\"#dddddd\"/>\n";
    svg << "<text x=\"" << left - 6 << "\" y=\"" << num(py(y) + 4) << "\" text-anchor=\"end\" font-size=\"11\">"
        << num(y, decimals) << "</text>\n";
  }
  for (double x = std::ceil(x_min / xs) * xs; x <= x_max + xs / 2; x += xs) {
    svg << "<line x1=\"" << num(px(x)) << "\" y1=\"" << H - bottom << "\" x2=\"" << num(px(x)) << "\" y2=\""
        << H - bottom + 4 << "\" stroke=\"#333333\"/>\n";
    svg << "<text x=\"" << num(px(x)) << "\" y=\"" << H - bottom + 17 << "\" text-anchor=\"middle\" font-size=\"11\">"
        << num(x, 0) << "</text>\n";
  }
  svg << "<line x1=\"" << left << "\" y1=\"" << H - bottom << "\" x2=\"" << W - right << "\" y2=\"" << H - bottom
      << "\" stroke=\"#333333\"/>\n";
  svg << "<line x1=\"" << left << "\" y1=\"" << top << "\" x2=\"" << left << "\" y2=\"" << H - bottom
      << "\" stroke=\"#333333\"/>\n";
  svg << "<text x=\"" << (left + W - right) / 2 << "\" y=\"" << H - 10
      << "\" text-anchor=\"middle\" font-size=\"12\">epoch</text>\n";
  svg << "<text x=\"16\" y=\"" << (top + H - bottom) / 2
      << "\" text-anchor=\"middle\" font-size=\"12\" transform=\"rotate(-90 16 " << (top + H - bottom) / 2 << ")\">"
      << html_escape(y_label) << "</text>\n";
  int k = 0;
  for (const series& s : lines) {
    svg << "<polyline fill=\"none\" stroke=\"" << s.color << "\" stroke-width=\"2\""
        << (s.dashed ? " stroke-dasharray=\"6 4\"" : "") << " points=\"";
    for (const auto& [x, y] : s.points) svg << num(px(x)) << "," << num(py(y)) << " ";
    svg << "\"/>\n";
    if (s.points.size() == 1) {
      svg << "<circle cx=\"" << num(px(s.points[0].first)) << "\" cy=\"" << num(py(s.points[0].second))
          << "\" r=\"3\" fill=\"" << s.color << "\"/>\n";
    }
    const double ly = top + 10 + 22 * k++;
    svg << "<line x1=\"" << W - right + 12 << "\" y1=\"" << ly << "\" x2=\"" << W - right + 40 << "\" y2=\"" << ly
        << "\" stroke=\"" << s.color << "\" stroke-width=\"2\"" << (s.dashed ? " stroke-dasharray=\"6 4\"" : "")
        << "/>\n";
    svg << "<text x=\"" << W - right + 46 << "\" y=\"" << ly + 4 << "\" font-size=\"12\">" << html_escape(s.name)
        << "</text>\n";
  }
  svg << "</svg>\n";
  return svg.str();
}

namespace {

std::string confusion_table(const std::string& title, const std::vector<int>& truth, const std::vector<int>& predicted,
                            int C) {
  std::vector<std::vector<int>> m(static_cast<size_t>(C), std::vector<int>(static_cast<size_t>(C)));
  int largest = 1;
  for (size_t i = 0; i < truth.size(); ++i) {
    if (truth[i] >= 1 && truth[i] <= C && predicted[i] >= 1 && predicted[i] <= C) {
      largest = std::max(largest, ++m[truth[i] - 1][predicted[i] - 1]);
    }
  }
  std::ostringstream t;
  t << "<table class=\"confusion\"><caption>" << html_escape(title) << "</caption>\n<tr><th>true \\ predicted</th>";
  for (int c = 1; c <= C; ++c) t << "<th>" << c << "</th>";
  t << "</tr>\n";
  for (int r = 0; r < C; ++r) {
    t << "<tr><th>" << r + 1 << "</th>";
    for (int c = 0; c < C; ++c) {
      const double share = static_cast<double>(m[r][c]) / largest;
      const int shade = static_cast<int>(std::lround(255 - 155 * share));
      t << "<td style=\"background:rgb(" << shade << "," << shade << ",255)\">" << m[r][c] << "</td>";
    }
    t << "</tr>\n";
  }
  t << "</table>\n";
  return t.str();
}

}  // namespace

int run_report(const report_options& o, std::ostream& out) {
  std::error_code ec;
  if (!fs::is_directory(o.output_dir, ec)) fail_tool("output directory " + o.output_dir + " does not exist");
  const fs::path dir = o.output_dir;
  const accuracy_report report = read_accuracy_report((dir / accuracy_report_name).string());
  if (report.lines.empty())
    fail_tool((dir / accuracy_report_name).string() + " is missing or empty: no epoch has been evaluated yet");

  // Epoch energies: from the final parameters, else from the newest checkpoint.
  std::vector<double> energies;
  std::string energy_source;
  if (fs::exists(dir / final_parameters_name)) {
    energy_source = (dir / final_parameters_name).string();
  } else {
    const std::vector<checkpoint> checkpoints = complete_checkpoints(o.output_dir);
    if (!checkpoints.empty()) {
      energy_source = (dir / ("parameters_epoch" + std::to_string(checkpoints.back().epoch) + ".csv")).string();
    }
  }
  if (!energy_source.empty()) energies = read_epoch_energies(energy_source);

  // True test labels for the confusion matrices.
  std::string labels_path = o.test_labels;
  if (labels_path.empty() && !o.configuration.empty()) {
    std::ostringstream echo;
    try {
      const run_configuration r = process_input_file(o.configuration, echo);
      labels_path = resolve_from(o.run_dir, r.test_label_file);
    } catch (const fatal_error& e) {
      fail_tool("run configuration " + o.configuration + ": " + std::string(e.what()));
    }
  }
  std::vector<int> truth;
  if (!labels_path.empty()) truth = read_true_labels(labels_path);
  const std::vector<int> by_probability = read_last_label_line((dir / "predicted_test_prob_labels.txt").string());
  const std::vector<int> by_energy = read_last_label_line((dir / "predicted_test_energy_labels.txt").string());
  int C = 0;
  for (int l : truth) C = std::max(C, l);
  for (int l : by_probability) C = std::max(C, l);
  for (int l : by_energy) C = std::max(C, l);
  const bool confusion = !truth.empty() && truth.size() == by_probability.size() && truth.size() == by_energy.size();

  // Best epochs (test set) and last accuracies.
  const best_test_lines best = find_best_test_lines(report);
  const accuracy_line* best_p = best.by_probability;
  const accuracy_line* best_e = best.by_energy;
  const accuracy_line& last = report.lines.back();
  std::ostringstream summary;
  summary << "epochs evaluated: " << report.lines.front().epoch << " to " << last.epoch;
  if (report.training_time_ms) {
    summary << "; training time " << num(static_cast<double>(*report.training_time_ms) / 1000.0) << " s";
  }
  summary << "\n";
  summary << "best test accuracy by probability: " << fixed6(best_p->test_probability) << " % at epoch "
          << best_p->epoch << "\n";
  summary << "best test accuracy by energy:      " << fixed6(best_e->test_energy) << " % at epoch " << best_e->epoch
          << "\n";
  summary << "last epoch " << last.epoch << " (training / test):\n";
  summary << "  by probability: " << fixed6(last.train_probability) << " % / " << fixed6(last.test_probability)
          << " %\n";
  summary << "  by energy:      " << fixed6(last.train_energy) << " % / " << fixed6(last.test_energy) << " %\n";

  // The validation share, when the run has one: its accuracy per epoch and
  // the epoch whose parameters best_parameters.csv holds.
  const std::vector<validation_record> validation = read_validation_report((dir / "validation.ods").string());
  const std::optional<validation_record> best_validation = best_validation_record(validation);
  if (best_validation) {
    const validation_record& v = validation.back();
    summary << "best validation epoch " << best_validation->epoch << ": "
            << fixed6(best_validation->accuracy_by_probability()) << " % by probability ("
            << (dir / "best_parameters.csv").string() << ")\n";
    summary << "validation, epoch " << v.epoch << ": " << fixed6(v.accuracy_by_probability()) << " % by probability, "
            << fixed6(v.accuracy_by_energy()) << " % by energy\n";
  }

  std::vector<series> accuracy = {
      {"test, probability", "#1f77b4", false, {}},
      {"test, energy", "#d62728", false, {}},
      {"training, probability", "#1f77b4", true, {}},
      {"training, energy", "#d62728", true, {}},
  };
  for (const accuracy_line& a : report.lines) {
    accuracy[0].points.push_back({a.epoch, a.test_probability});
    accuracy[1].points.push_back({a.epoch, a.test_energy});
    accuracy[2].points.push_back({a.epoch, a.train_probability});
    accuracy[3].points.push_back({a.epoch, a.train_energy});
  }

  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Run report: "
       << html_escape(o.output_dir) << "</title>\n<style>\n"
       << "body{font-family:sans-serif;margin:24px;color:#222;background:#fff}\n"
       << "h1{font-size:22px}h2{font-size:18px;margin-top:28px}\n"
       << "pre{background:#f4f4f4;padding:10px}\n"
       << "table.confusion{border-collapse:collapse;margin:12px 24px 12px 0;display:inline-table}\n"
       << "table.confusion td,table.confusion th{border:1px solid #999;padding:4px 10px;text-align:right}\n"
       << "caption{font-weight:bold;padding:4px}\n</style>\n</head>\n<body>\n";
  html << "<h1>Run report: " << html_escape(o.output_dir) << "</h1>\n";
  html << "<h2>Summary</h2>\n<pre>" << html_escape(summary.str()) << "</pre>\n";
  html << "<h2>Accuracy per epoch</h2>\n" << line_chart("Accuracy per epoch", "accuracy (%)", accuracy, 0, 100);
  if (best_validation) {
    std::vector<series> lines = {
        {"validation, probability", "#9467bd", false, {}},
        {"validation, energy", "#ff7f0e", false, {}},
        {"best epoch " + std::to_string(best_validation->epoch), "#2ca02c", false, {}},
    };
    for (const validation_record& v : validation) {
      lines[0].points.push_back({v.epoch, v.accuracy_by_probability()});
      lines[1].points.push_back({v.epoch, v.accuracy_by_energy()});
    }
    lines[2].points.push_back({best_validation->epoch, best_validation->accuracy_by_probability()});
    html << "<h2>Validation accuracy per epoch</h2>\n"
         << line_chart("Validation accuracy per epoch", "accuracy (%)", lines, NAN, 100);
    html << "<p>The best epoch by probability is " << best_validation->epoch
         << "; best_parameters.csv holds its parameters. The test set chose nothing.</p>\n";
  }
  html << "<h2>Mean energy per epoch</h2>\n";
  if (energies.empty()) {
    html << "<p>No epoch energies yet (they are stored in the checkpoints and in final_parameters.csv).</p>\n";
  } else {
    series e{"mean energy", "#2ca02c", false, {}};
    for (size_t k = 0; k < energies.size(); ++k) e.points.push_back({static_cast<double>(k + 1), energies[k]});
    html << line_chart("Mean energy of the clamped training states", "energy", {e}, NAN, NAN);
    html << "<p>From " << html_escape(energy_source) << ".</p>\n";
  }
  html << "<h2>Confusion matrices of the test set, epoch " << last.epoch << "</h2>\n";
  if (confusion) {
    html << confusion_table("by largest probability", truth, by_probability, C);
    html << confusion_table("by smallest energy", truth, by_energy, C);
  } else if (truth.empty()) {
    html << "<p>No true labels given (use --config or --test-labels).</p>\n";
  } else {
    html << "<p>The label file holds " << truth.size() << " labels, the prediction files " << by_probability.size()
         << ".</p>\n";
  }
  html << "</body>\n</html>\n";

  const std::string html_path = o.html.empty() ? (dir / "report.html").string() : o.html;
  if (!write_file_atomically(html_path, html.str())) fail_tool(html_path + " can not be written");
  out << summary.str();
  if (!confusion && !truth.empty()) out << "note: the true labels do not match the prediction files in count\n";
  out << "report: " << html_path << "\n";
  return 0;
}

}  // namespace zornak::tool
