// `zornak report`: an HTML page with SVG charts of a run and a plain-text
// summary.
#pragma once

#include <iosfwd>
#include <string>

namespace zornak::tool {

struct report_options {
  std::string output_dir;
  std::string html;           // default: <output_dir>/report.html
  std::string test_labels;    // label file or sample file of the test set, for the confusion matrix
  std::string configuration;  // instead: its test_label_file, taken from run_dir
  std::string run_dir = ".";
};

int run_report(const report_options& options, std::ostream& out);

}  // namespace zornak::tool
