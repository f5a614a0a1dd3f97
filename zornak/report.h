// `zornak report`: an HTML page with SVG charts of a run and a plain-text
// summary.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace zornak::tool {

struct report_options {
  std::string output_dir;
  std::string html;           // default: <output_dir>/report.html
  std::string test_labels;    // label file or sample file of the test set, for the confusion matrix
  std::string configuration;  // instead: its test_label_file, taken from run_dir
  std::string run_dir = ".";
  std::string label_map;  // class names; default: the label_map.csv beside the test label file
  // The chosen model's test accuracy with modalities absent (and pictures of
  // completed test items) needs the configuration and costs about as much as
  // classifying the test set once per pattern; skip_absent leaves it out.
  bool skip_absent = false;
};

int run_report(const report_options& options, std::ostream& out);

// One point marked above every line of a chart (drawn last, with a guide
// line down to the axis), and its legend entry.
struct chart_marker {
  std::string name;
  std::string color;
  double x = 0, y = 0;
};

// One line of a chart.
struct series {
  std::string name;
  std::string color;
  bool dashed = false;
  std::vector<std::pair<double, double>> points;
};
// A line chart as inline SVG: axes, grid, ticks, one polyline per series and
// a legend, as wide as the page. A NaN bound is taken from the data.
std::string line_chart(const std::string& title, const std::string& y_label, const std::vector<series>& lines,
                       double y_min, double y_max, const std::vector<chart_marker>& markers = {});
std::string html_escape(const std::string& text);

}  // namespace zornak::tool
