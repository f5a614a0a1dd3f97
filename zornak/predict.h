// `zornak predict`: classifies new samples with a trained parameter file.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zornak::tool {

struct predict_options {
  std::string parameters;            // final_parameters.csv or parameters_epoch<e>.csv
  std::string architecture;          // the architecture file of the run
  std::vector<std::string> samples;  // one sample file per modality; empty: the architecture's test files
  std::string run_directory = ".";   // where the architecture's relative paths start
  int classes = 0;                   // 0: from the sample files' header
  std::string output = "-";          // CSV; "-" for standard output
  std::string label_map;             // optional label_map.csv of `zornak convert`
  std::string rule = "sampled";      // the run's training rule: "specified" or "sampled"
  // Raw rows instead of sample files: a table ("-": standard input) converted
  // as the conversion.txt of data_dir records.
  std::string csv;
  std::string data_dir;
};

// Writes one CSV line per sample (probabilities, energies, both predicted
// labels); with labels also prints accuracy and confusion matrices on
// `summary`. Progress goes to `progress`.
int run_predict(const predict_options& options, std::ostream& out, std::ostream& summary, std::ostream& progress);

}  // namespace zornak::tool
