// `zornak predict`: classifies new samples with a trained parameter file.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "inference/absent_modalities.h"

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
  // Modalities (1-based) absent from every sample: the model infers their
  // visible values instead of reading them. No sample file is needed for
  // them (with one per modality, theirs is not read by the model).
  std::vector<int> missing;
  // A modality (1-based; 0: none) to complete: absent for the model, its
  // inferred values written in the sample-file format instead of the
  // predictions, and scored against the given values where there are any.
  int generate = 0;
  // A hidden layer ("joint<j>", "top<m>") whose values are written as CSV
  // instead of the predictions.
  std::string features;
  // The alternating passes of absent modalities stop after this many cycles,
  // or once no absent value moves by more than the tolerance.
  int most_cycles = settling{}.most_cycles;
  double tolerance = settling{}.tolerance;
};

// Writes one CSV line per sample (probabilities, energies, both predicted
// labels), or the generated modality or the features; with labels also
// prints accuracy and confusion matrices on `summary` (and the generated
// values' mean squared error). Progress goes to `progress`.
int run_predict(const predict_options& options, std::ostream& out, std::ostream& summary, std::ostream& progress);

}  // namespace zornak::tool
