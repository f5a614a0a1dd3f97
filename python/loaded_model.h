// A trained model loaded once for the Python module: its architecture, its
// parameters, the products of its training rule and, where the data were
// converted by `zornak convert`, the record of that conversion. Classifies
// rows of visible values as `zornak predict` and the learning program do.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/layout.h"
#include "inference/absent_modalities.h"
#include "inference/prediction.h"
#include "model/library_products.h"
#include "zornak/conversion_record.h"

namespace zornak::python {

// What load() reads; empty strings and zeros take the defaults below.
struct load_options {
  // A run directory (with run_configuration.txt) or a parameter file.
  std::string source;
  // With a run directory: its run configuration when it is not the
  // directory's run_configuration.txt.
  std::string config;
  // With a run directory: a file of its output path or a path of its own;
  // default best_parameters.csv, else final_parameters.csv.
  std::string parameters;
  // With a parameter file: required. With a run directory: the run's.
  std::string architecture;
  std::string rule;      // specified | sampled; default the run's, or sampled as `zornak predict`
  int classes = 0;       // default the run's, the conversion's classes, or the sample files' header
  std::string data_dir;  // default the folder of the architecture's first training file
};

// One modality's rows: `rows` rows of `width` values, row-major; no values
// for a modality absent from every row.
struct modality_block {
  const double* values = nullptr;
  long rows = 0;
  long width = 0;
  bool absent() const { return values == nullptr; }
};

// Rows as the model reads them, and which modalities they lack.
struct prepared_input {
  modality_rows rows;
  absent_modalities absent;
};

class loaded_model {
 public:
  // Fails with tool_error carrying the message of `zornak predict`.
  explicit loaded_model(const load_options& options);

  const architecture& arch() const { return arch_; }
  int classes() const { return classes_; }
  const std::string& rule() const { return rule_; }
  const std::string& parameters_path() const { return parameters_path_; }
  const std::string& architecture_path() const { return architecture_path_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::optional<tool::conversion_record>& record() const { return record_; }

  // The rows checked against the architecture (one block per modality, every
  // width V[m], equal row counts, finite values; at least one modality
  // given) and rescaled by row where the architecture asks for it, as the
  // programs read their sample files.
  [[nodiscard]] prepared_input prepared_rows(std::span<const modality_block> blocks) const;
  // Probabilities and energies, S rows of C, with the rule's products; the
  // absent modalities inferred as `zornak predict --missing` infers them.
  [[nodiscard]] sample_classes classify(const prepared_input& in) const;
  // The mean-field values of one layer after the class-free passes, as
  // `zornak predict --features` gives them (with absent modalities, the
  // passes that infer them): S rows of the layer's width.
  [[nodiscard]] std::vector<double> layer_values(const prepared_input& in, layer_id layer) const;
  // A data frame's column of feature `feature` (0-based, modality order)
  // scaled as the conversion scaled it.
  void scale_feature(int feature, std::span<double> values) const;

 private:
  [[nodiscard]] inferred_samples inferred(const prepared_input& in, const inference_request& request) const;

  architecture arch_;
  int classes_ = 0;
  std::string rule_;
  product_kernels products_ = product_kernels::library;
  std::string parameters_path_, architecture_path_, data_dir_;
  std::unique_ptr<parameter_set> params_;
  std::optional<tool::conversion_record> record_;
};

}  // namespace zornak::python
