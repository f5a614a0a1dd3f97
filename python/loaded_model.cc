/*
 * Turns a path into a trained model held in memory and answers classification requests on it. The
 * constructor settles each setting from the options, the run configuration, the conversion record
 * or a default, and reads the parameters last because their reader needs the architecture and the
 * class count. Callers then pass their arrays through prepared_rows, which checks, copies and
 * normalizes them, and hand the result to classify or layer_values. These methods are const and
 * share the parameters, architecture and product kernels fixed at construction. Errors of the core
 * library arrive as fatal_error and leave through fail_tool with the failing stage named in front.
 */
#include "python/loaded_model.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/error.h"
#include "formats/architecture_file.h"
#include "formats/parameter_file.h"
#include "formats/run_configuration.h"
#include "formats/sample_files.h"
#include "model/thread_team.h"
#include "training/batch_rule.h"
#include "zornak/common.h"
#include "zornak/convert.h"
#include "zornak/model_files.h"

namespace zornak::python {

namespace fs = std::filesystem;
using tool::fail_tool;

namespace {

// The error_code overload keeps the filesystem library from throwing: a path that can't be
// examined counts as absent, and the caller words the failure.
bool exists(const std::string& path) {
  std::error_code missing;
  return fs::exists(path, missing);
}

// The class count of a sample file's header "S V C"; 0 when it gives none.
int header_classes(const std::string& path) {
  std::ifstream in(path);
  long samples = 0, values = 0, classes = 0;
  // A file that can't be opened fails the first extraction and so also gives 0. The upper bound
  // keeps the cast to int in range. A header "100 8 3" gives 3.
  if (!(in >> samples >> values >> classes) || classes <= 0 || classes > 100000) return 0;
  return static_cast<int>(classes);
}

std::unique_ptr<parameter_set> read_parameters(const std::string& path, const std::string& architecture_path,
                                               const architecture& arch, int C) {
  if (!exists(path)) fail_tool("parameter file " + path + " can not be opened (missing or not readable)");
  return std::make_unique<parameter_set>(tool::read_trained_parameters(path, architecture_path, arch, C));
}

}  // namespace

// Paths and rule come first, then the architecture, the conversion record, the class count and the
// parameters. Each step uses results of the earlier ones, so the order matters.
loaded_model::loaded_model(const load_options& options) {
  // Where relative paths start: the run directory, or (as for `zornak
  // predict`) the working directory.
  fs::path base = ".";
  int run_classes = 0;
  std::error_code error;
  // A source that does not exist is no directory either, so it takes the parameter file branch.
  if (fs::is_directory(options.source, error)) {
    base = options.source;
    const std::string config_path = options.config.empty() ? (base / run_configuration_name).string() : options.config;
    if (options.config.empty() && !exists(config_path)) {
      fail_tool(options.source + " is a directory without " + run_configuration_name +
                ": give a run directory that `zornak init` set up, or a parameter file");
    }
    run_configuration config;
    try {
      // Collects what the configuration reader writes, and is dropped with this block, so that
      // text is not shown.
      std::ostringstream echo;
      config = process_input_file(config_path, echo);
    } catch (const fatal_error& e) {
      fail_tool("run configuration " + config_path + ": " + std::string(e.what()));
    }
    architecture_path_ = tool::resolve_from(base, config.architecture_file);
    run_classes = config.number_of_classes;
    rule_ = config.training_rule.value_or("specified");
    const fs::path output = tool::resolve_from(base, config.output_path);
    if (!options.parameters.empty()) {
      const fs::path in_output = output / options.parameters;
      // A relative name is looked up in the run's output path first: "a.csv" means output/a.csv if
      // that exists, otherwise a.csv as given, relative to the working directory.
      parameters_path_ = fs::path(options.parameters).is_relative() && exists(in_output.string()) ? in_output.string()
                                                                                                  : options.parameters;
    } else {
      parameters_path_ = (output / "best_parameters.csv").string();
      if (!exists(parameters_path_)) {
        const std::string final_path = (output / "final_parameters.csv").string();
        if (!exists(final_path)) {
          fail_tool(options.source + " holds neither " + parameters_path_ + " nor " + final_path +
                    ": the run has not chosen or finished a model yet (give parameters= a checkpoint)");
        }
        parameters_path_ = final_path;
      }
    }
  } else {
    parameters_path_ = options.source;
    if (options.architecture.empty()) {
      fail_tool("a parameter file needs its architecture file (architecture=...), or give the run directory");
    }
    rule_ = "sampled";
  }
  // Explicit options override what either branch chose. Unlike the configuration's architecture
  // path, this one is not resolved against the run directory.
  if (!options.architecture.empty()) architecture_path_ = options.architecture;
  if (!options.rule.empty()) rule_ = options.rule;
  // Must precede the lookup below, whose result is dereferenced without a test.
  if (rule_ != "specified" && rule_ != "sampled") {
    fail_tool("training rule `" + rule_ + "`: the rules are specified and sampled");
  }
  products_ = products_of(*training_rule_named(rule_));

  arch_ = tool::read_checked_architecture(architecture_path_);
  data_dir_ = options.data_dir;
  if (data_dir_.empty()) {
    const fs::path first = tool::resolve_from(base, arch_.train_file[0]);
    // The guessed folder is kept only if it holds a conversion record; otherwise data_dir_ stays
    // empty and the model simply has no record. A missing record is thus an error for a folder
    // named in the options, not for a guessed one.
    if (exists((first.parent_path() / tool::conversion_record_name).string())) data_dir_ = first.parent_path().string();
  }
  if (!data_dir_.empty()) {
    const std::string record_path = (fs::path(data_dir_) / tool::conversion_record_name).string();
    if (!exists(record_path)) {
      fail_tool(record_path +
                " is missing: the data folder is not one that `zornak convert` wrote (or was written "
                "before conversions were recorded: convert the data again)");
    }
    record_ = tool::read_conversion_record(record_path);
  }

  classes_ = options.classes > 0 ? options.classes : run_classes;
  if (classes_ <= 0 && record_) classes_ = record_->classes.size();
  if (classes_ <= 0) {
    // Last resort, test file before training file; the first header with a usable count ends the
    // search.
    for (const std::string& file : {arch_.test_file[0], arch_.train_file[0]}) {
      classes_ = header_classes(tool::resolve_from(base, file));
      if (classes_ > 0) break;
    }
  }
  if (classes_ <= 0) {
    fail_tool(
        "the class count is not known: neither a run configuration, a conversion record nor the sample files' "
        "header gives it; give it with classes=...");
  }
  params_ = read_parameters(parameters_path_, architecture_path_, arch_, classes_);
}

prepared_input loaded_model::prepared_rows(std::span<const modality_block> blocks) const {
  const int M = arch_.modalities;
  if (static_cast<int>(blocks.size()) != M) {
    fail_tool("the architecture has " + std::to_string(M) + " modalities, but " + std::to_string(blocks.size()) +
              " arrays were given (one per modality, in modality order)");
  }
  // The first modality given sets the row count for the rest. With blocks absent, 5 rows and 4
  // rows, the message says modality 3 has 4 samples but modality 2 has 5.
  const auto given = std::ranges::find_if(blocks, [](const modality_block& b) { return !b.absent(); });
  if (given == blocks.end()) fail_tool("every modality is absent (None): give at least one");
  const long S = given->rows;
  const int first_given = static_cast<int>(given - blocks.begin()) + 1;
  for (int m = 0; m < M; ++m) {
    const modality_block& b = blocks[static_cast<size_t>(m)];
    if (b.absent()) continue;
    if (b.width != arch_.visible_nodes[m]) {
      fail_tool("modality " + std::to_string(m + 1) + ": " + std::to_string(b.width) +
                " values per sample, but the architecture has " + std::to_string(arch_.visible_nodes[m]));
    }
    if (b.rows != S) {
      fail_tool("modality " + std::to_string(m + 1) + ": " + std::to_string(b.rows) + " samples, but modality " +
                std::to_string(first_given) + " has " + std::to_string(S));
    }
  }
  // Checked before S is narrowed to int below.
  if (S > 1'000'000'000L) fail_tool("more samples than one call classifies (at most 1000000000)");
  prepared_input in{modality_rows(arch_, static_cast<int>(S)), absent_modalities(static_cast<int>(S), M)};
  modality_rows& rows = in.rows;
  for (int m = 0; m < M; ++m) {
    const modality_block& b = blocks[static_cast<size_t>(m)];
    if (b.absent()) {
      // The placeholder only fills the block; the mask set next, for every row, is what marks the
      // modality as absent and makes classify choose inference.
      std::ranges::fill(rows.blocks[static_cast<size_t>(m)], absent_placeholder);
      for (int i = 0; i < rows.rows; ++i) in.absent.set(i, m);
      continue;
    }
    const size_t count = static_cast<size_t>(b.rows) * static_cast<size_t>(b.width);
    for (size_t k = 0; k < count; ++k) {
      if (!std::isfinite(b.values[k])) {
        const size_t width = static_cast<size_t>(b.width);
        std::ostringstream value;
        value << b.values[k];
        // Recovers the 1-based position from the flat index: with width 4, k = 9 is sample 3,
        // value 2.
        fail_tool("modality " + std::to_string(m + 1) + ", sample " + std::to_string(k / width + 1) + ", value " +
                  std::to_string(k % width + 1) + ": not a finite number (" + value.str() + ")");
      }
    }
    std::copy(b.values, b.values + count, rows.blocks[static_cast<size_t>(m)].begin());
  }
  std::ostringstream normalization;
  try {
    // Works on the copied rows, so the caller's arrays keep their values.
    normalize_input_images(rows, normalization, arch_.visible_type);
  } catch (const fatal_error& e) {
    fail_tool(std::string("normalization: ") + e.what());
  }
  return in;
}

// Shared by classify and layer_values; the request selects what is computed besides the class
// results.
inferred_samples loaded_model::inferred(const prepared_input& in, const inference_request& request) const {
  std::ostringstream pass_messages;
  try {
    return infer_samples(in.rows, in.absent, *params_, arch_, classes_, threads_from_environment(), pass_messages,
                         products_, settling{}, request);
  } catch (const fatal_error& e) {
    fail_tool(std::string("classification: ") + e.what());
  }
}

sample_classes loaded_model::classify(const prepared_input& in) const {
  // A single absent entry sends the whole batch through inference; complete rows take the direct
  // classifier. Both paths use the same parameters and products.
  if (in.absent.any()) {
    inferred_samples found = inferred(in, inference_request{});
    return {std::move(found.probabilities), std::move(found.energies)};
  }
  std::ostringstream pass_messages;
  try {
    return classify_samples(in.rows, *params_, arch_, classes_, threads_from_environment(), pass_messages, products_);
  } catch (const fatal_error& e) {
    fail_tool(std::string("classification: ") + e.what());
  }
}

std::vector<double> loaded_model::layer_values(const prepared_input& in, layer_id layer) const {
  // Goes through inference even when no modality is absent, since the layer's values come back in
  // the features of its result.
  return inferred(in, inference_request{false, false, layer}).features;
}

void loaded_model::scale_feature(int feature, std::span<double> values) const {
  // Without a record, or with one whose data were not scaled, the values stay as they are.
  // Otherwise they are overwritten in place, and feature must be a valid index into the record's
  // low and high.
  if (!record_ || !record_->scaled) return;
  const double low = record_->low[static_cast<size_t>(feature)], high = record_->high[static_cast<size_t>(feature)];
  for (double& v : values) v = tool::scaled_to_range(v, low, high);
}

}  // namespace zornak::python
