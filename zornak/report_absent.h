// What the report shows of the chosen model with modalities absent: its test
// accuracy by both rules with each pattern of absent modalities, and test
// items whose absent modality it filled in.
#pragma once

#include <string>
#include <vector>

namespace zornak::tool {

struct absent_evaluation_inputs {
  std::string parameters;    // the chosen model's parameter file
  std::string architecture;  // the run's architecture file
  std::string run_dir = ".";
  std::string rule = "specified";  // the run's training rule: its products give the run's numbers
  int classes = 0;
  std::vector<int> truth;  // the test labels (1-based); empty: the test sample files' own
  int picture_items = 0;   // test items whose absent modality is filled in (0: none)
};

// The test set classified with the modalities `absent` (1-based) absent
// from every sample; none absent: the complete case.
struct absent_accuracy {
  std::vector<int> absent;
  int by_probability = 0;  // samples classified right
  int by_energy = 0;
};

struct absent_evaluation {
  int samples = 0;
  int modalities = 0;
  std::vector<absent_accuracy> patterns;  // the complete case first
  // The items pictured (0-based samples), and per modality m (0-based) and
  // item k the values of m as the model reads them (truth) and as it
  // inferred them with m absent alone (generated).
  std::vector<int> items;
  std::vector<std::vector<std::vector<double>>> truth, generated;
};

// The patterns of absent modalities the report shows for M modalities:
// every non-empty proper subset when M <= 3, else each modality alone.
[[nodiscard]] std::vector<std::vector<int>> absent_patterns(int M);

// Reads the model and the architecture's test files and classifies the test
// set with every pattern, through the inference of `zornak predict
// --missing`; fails (tool_error) when a file does not fit.
[[nodiscard]] absent_evaluation evaluate_absent(const absent_evaluation_inputs& in);

}  // namespace zornak::tool
