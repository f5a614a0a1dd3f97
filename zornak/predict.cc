#include "zornak/predict.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <span>
#include <sstream>

#include "core/error.h"
#include "core/layout.h"
#include "formats/architecture_file.h"
#include "formats/parameter_file.h"
#include "formats/sample_files.h"
#include "inference/prediction.h"
#include "model/thread_team.h"
#include "training/batch_rule.h"
#include "zornak/common.h"
#include "zornak/conversion_record.h"
#include "zornak/label_map.h"
#include "zornak/predict_rows.h"
#include "zornak/table.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

// The samples to classify: the architecture, and its sample files read and
// checked against it.
struct prediction_input {
  architecture arch;
  std::vector<std::string> paths;  // one sample file per modality
  std::vector<sample_file> tables;
  int samples() const { return tables[0].samples; }
  bool labelled() const { return tables[0].labelled; }
};

// Where each sample came from: the <set>_rows.csv that `zornak convert`
// writes beside the set's sample files ("train_modality1.txt" goes with
// "train_rows.csv"), when it lists these samples, or the rows of a table.
// Its last column (the identifier, or else the original row) goes first in
// the predictions.
struct sample_origins {
  std::string name;  // the column's name; empty when there is no such file
  std::vector<std::string> values;
};

// The converted modalities' sizes against the architecture's.
void check_converted_sizes(const prediction_input& in) {
  const int M = in.arch.modalities;
  if (static_cast<int>(in.tables.size()) != M) {
    fail_tool("the architecture has " + std::to_string(M) + " modalities, but the conversion makes " +
              std::to_string(in.tables.size()));
  }
  for (int m = 0; m < M; ++m) {
    const int values = in.tables[static_cast<size_t>(m)].values;
    if (values != in.arch.visible_nodes[m]) {
      fail_tool("the conversion gives modality " + std::to_string(m + 1) + " " + std::to_string(values) +
                " values per sample, but the architecture has " + std::to_string(in.arch.visible_nodes[m]));
    }
  }
}

architecture read_checked_architecture(const predict_options& options) {
  try {
    architecture arch = read_architecture_file(options.architecture);
    check_hidden_architecture_for_MDDBM_CrossCov(arch);
    return arch;
  } catch (const fatal_error& e) {
    fail_tool("architecture file " + options.architecture + ": " + std::string(e.what()));
  }
}

// Raw rows converted by the data folder's record: the samples, where they
// came from and the class names.
prediction_input read_rows(const predict_options& options, sample_origins& origins, label_map& names,
                           std::ostream& progress) {
  prediction_input in;
  in.arch = read_checked_architecture(options);
  const std::string record_path = (fs::path(options.data_dir) / conversion_record_name).string();
  std::error_code missing;
  if (!fs::exists(record_path, missing)) {
    fail_tool(record_path +
              " is missing: the data folder is not one that `zornak convert` wrote (or was written "
              "before conversions were recorded: convert the data again)");
  }
  const conversion_record record = read_conversion_record(record_path);
  converted_rows rows = convert_rows(record, options.csv);
  in.tables = std::move(rows.tables);
  check_converted_sizes(in);
  in.paths.assign(in.tables.size(), options.csv == "-" ? "standard input" : options.csv);
  origins = {rows.origin_name, std::move(rows.origins)};
  names = record.classes;
  progress << "converted " << in.samples() << " rows of " << (options.csv == "-" ? "standard input" : options.csv)
           << " by " << record_path << "\n";
  return in;
}

prediction_input read_input(const predict_options& options, std::ostream& progress) {
  prediction_input in;
  in.arch = read_checked_architecture(options);
  const int M = in.arch.modalities;
  in.paths = options.samples;
  if (in.paths.empty()) {
    for (const std::string& p : in.arch.test_file) in.paths.push_back(resolve_from(options.run_directory, p));
  }
  if (static_cast<int>(in.paths.size()) != M) {
    fail_tool("the architecture has " + std::to_string(M) + " modalities, but " + std::to_string(in.paths.size()) +
              " sample files were given (one per modality, in modality order)");
  }
  for (int m = 0; m < M; ++m) {
    try {
      in.tables.push_back(read_sample_file(in.paths[m], m + 1, label_column::optional));
    } catch (const fatal_error& e) {
      fail_tool(sample_file_error(e));
    }
    const sample_file& t = in.tables.back();
    if (t.values != in.arch.visible_nodes[m]) {
      fail_tool(in.paths[m] + ":1: " + std::to_string(t.values) + " values per sample, but modality " +
                std::to_string(m + 1) + " of the architecture has " + std::to_string(in.arch.visible_nodes[m]));
    }
    if (t.samples != in.samples()) {
      fail_tool(in.paths[m] + ":1: " + std::to_string(t.samples) + " samples, but " + in.paths[0] + " has " +
                std::to_string(in.samples()));
    }
    progress << "read " << t.samples << " samples of modality " << m + 1 << " from " << in.paths[m] << "\n";
  }
  return in;
}

// The class count: --classes, else the sample files' header, else the label
// map's classes; every label must be one of them.
int class_count(const predict_options& options, const prediction_input& in, const label_map& names) {
  int C = options.classes > 0 ? options.classes : in.tables[0].classes;
  if (C <= 0) C = names.size();
  if (C <= 0) fail_tool(in.paths[0] + ":1: the header gives no class count; give it with --classes or --label-map");
  if (in.labelled()) {
    for (int i = 0; i < in.samples(); ++i) {
      if (in.tables[0].labels[i] > C) {
        fail_tool(in.paths[0] + ": label " + std::to_string(in.tables[0].labels[i]) + " of sample " +
                  std::to_string(i + 1) + " is outside 1.." + std::to_string(C));
      }
    }
  }
  return C;
}

// The parameter file, which holds the model's values, mean_count and up to
// MAXEPOCH epoch energies: a file that ends early or holds more belongs to
// another architecture or class count.
parameter_set read_parameters(const predict_options& options, const architecture& arch, int C, std::ostream& progress) {
  // The file's shape first: an architecture that claims more than the file
  // holds is refused before its arrays are allocated.
  if (const std::string misfit = parameter_file_misfit(options.parameters, arch, C); !misfit.empty()) {
    fail_tool("parameter file " + options.parameters + " does not fit the architecture " + options.architecture +
              " with " + std::to_string(C) + " classes: " + misfit + " (is it from another run?)");
  }
  parameter_set params(arch, C);
  std::vector<double> epoch_energies(MAXEPOCH);
  const std::string mismatch = "is it from another run or another number of classes?";
  std::ostringstream info;
  size_t energy_count = 0;
  try {
    energy_count = read_parameters_and_energies(options.parameters, arch, params, epoch_energies, info);
  } catch (const fatal_error& e) {
    if (e.place().number == 11)
      fail_tool("parameter file " + options.parameters + " can not be opened (missing or not readable)");
    const bool misfit = e.place().number == 53 || e.place().number == 54;
    fail_tool("parameter file " + options.parameters + ": " + std::string(e.what()) + (misfit ? mismatch : ""));
  }
  if (energy_count > epoch_energies.size()) {
    fail_tool("parameter file " + options.parameters + " holds " + std::to_string(energy_count) +
              " values after mean_count, but at most " + std::to_string(epoch_energies.size()) +
              " epoch energies follow it for the architecture with " + std::to_string(C) + " classes: " + mismatch);
  }
  progress << "read parameters from " << options.parameters << "\n";
  return params;
}

// Every sample rescaled and classified as the learning program classifies
// its sets: blocks of samples on every core (ZORNAK_THREADS), the same numbers.
sample_classes classify(const prediction_input& in, const parameter_set& params, int C, product_kernels products,
                        std::ostream& progress) {
  modality_rows rows(in.arch, in.samples());
  for (int m = 0; m < in.arch.modalities; ++m) {
    std::copy(in.tables[m].rows.begin(), in.tables[m].rows.end(), rows.blocks[m].begin());
  }
  std::ostringstream normalization;
  try {
    normalize_input_images(rows, normalization, in.arch.visible_type);
  } catch (const fatal_error& e) {
    fail_tool(std::string("normalization: ") + e.what());
  }
  if (!normalization.str().empty()) progress << "warning: some samples are all zero and stay zero after rescaling\n";
  std::ostringstream pass_messages;
  try {
    return classify_samples(rows, params, in.arch, C, threads_from_environment(), pass_messages, products);
  } catch (const fatal_error& e) {
    fail_tool(std::string("classification: ") + e.what());
  }
}

sample_origins read_origins(const prediction_input& in) {
  const fs::path first(in.paths[0]);
  const std::string stem = first.stem().string();
  const size_t cut = stem.rfind("_modality");
  sample_origins origins;
  if (cut == std::string::npos) return origins;
  const fs::path path = first.parent_path() / (stem.substr(0, cut) + "_rows.csv");
  std::error_code missing;
  if (!fs::is_regular_file(path, missing)) return origins;
  byte_source source(path.string(), "rows file");
  row_reader rows(source, ',');
  text_row row;
  if (!rows.next(row, 3) || row.fields[0] != "sample" || row.field_count < 2) return origins;
  const size_t column = row.field_count - 1;
  const std::string name = row.fields[column];
  while (rows.next(row, 3)) {
    if (row.field_count != column + 1)
      fail_tool(path.string() + ":" + std::to_string(row.line) + ": a row of " + std::to_string(row.field_count) +
                " fields under " + std::to_string(column + 1) + " names");
    origins.values.push_back(row.fields[column]);
  }
  if (static_cast<int>(origins.values.size()) != in.samples()) {
    fail_tool(path.string() + " lists " + std::to_string(origins.values.size()) + " samples, " + in.paths[0] +
              " holds " + std::to_string(in.samples()) + ": the files are not of one conversion");
  }
  origins.name = name;
  return origins;
}

// Counts of true against predicted classes, by each rule.
struct confusion {
  explicit confusion(int C)
      : by_probability(static_cast<size_t>(C), std::vector<int>(static_cast<size_t>(C))), by_energy(by_probability) {}
  std::vector<std::vector<int>> by_probability, by_energy;
  int correct_probability = 0, correct_energy = 0;
};

// The predictions as CSV: one line per sample.
std::string prediction_text(const prediction_input& in, const sample_classes& classified, int C, const label_map& names,
                            const sample_origins& origins, confusion& counts) {
  std::string text = origins.name.empty() ? "sample" : csv_field(origins.name) + ",sample";
  if (in.labelled()) text += ",label";
  text += ",predicted_by_probability,predicted_by_energy";
  if (!names.empty()) text += ",predicted_name_by_probability,predicted_name_by_energy";
  for (int c = 1; c <= C; ++c) text += ",probability_" + std::to_string(c);
  for (int c = 1; c <= C; ++c) text += ",energy_" + std::to_string(c);
  text += "\n";
  for (int i = 0; i < in.samples(); ++i) {
    const std::span<const double> probabilities(classified.probabilities.data() + static_cast<size_t>(i) * C,
                                                static_cast<size_t>(C));
    const std::span<const double> energies(classified.energies.data() + static_cast<size_t>(i) * C,
                                           static_cast<size_t>(C));
    const int p = obtain_classlabel_with_maxProbability(probabilities);
    const int e = obtain_classlabel_with_minFreeEnergy(energies);
    if (!origins.name.empty()) text += csv_field(origins.values[static_cast<size_t>(i)]) + ",";
    text += std::to_string(i + 1);
    if (in.labelled()) {
      const int truth = in.tables[0].labels[i] - 1;
      text += "," + std::to_string(truth + 1);
      ++counts.by_probability[truth][p];
      ++counts.by_energy[truth][e];
      counts.correct_probability += p == truth;
      counts.correct_energy += e == truth;
    }
    text += "," + std::to_string(p + 1) + "," + std::to_string(e + 1);
    if (!names.empty()) text += "," + csv_field(names.name_of(p + 1)) + "," + csv_field(names.name_of(e + 1));
    for (double v : probabilities) text += "," + fixed6(v);
    for (double v : energies) text += "," + fixed6(v);
    text += "\n";
  }
  return text;
}

void print_accuracy(int S, int C, const label_map& names, const confusion& counts, std::ostream& summary) {
  auto percent = [&](int correct) { return fixed6(correct * 100.0 / S); };
  summary << "samples: " << S << "\n";
  summary << "accuracy by probability: " << percent(counts.correct_probability) << " % (" << counts.correct_probability
          << " of " << S << ")\n";
  summary << "accuracy by energy:      " << percent(counts.correct_energy) << " % (" << counts.correct_energy << " of "
          << S << ")\n";
  for (int rule = 0; rule < 2; ++rule) {
    const auto& matrix = rule == 0 ? counts.by_probability : counts.by_energy;
    summary << "\nconfusion matrix by " << (rule == 0 ? "probability" : "energy")
            << " (rows: true class, columns: predicted class)\n";
    summary << "true\\pred";
    for (int c = 1; c <= C; ++c) summary << "\t" << c;
    summary << "\n";
    for (int t = 0; t < C; ++t) {
      summary << t + 1;
      if (!names.empty()) summary << " (" << names.name_of(t + 1) << ")";
      for (int c = 0; c < C; ++c) summary << "\t" << matrix[t][c];
      summary << "\n";
    }
  }
}

}  // namespace

int run_predict(const predict_options& options, std::ostream& out, std::ostream& summary, std::ostream& progress) {
  sample_origins origins;
  label_map names;
  const prediction_input in =
      options.csv.empty() ? read_input(options, progress) : read_rows(options, origins, names, progress);
  if (!options.label_map.empty()) names = read_label_map(options.label_map);
  if (options.csv.empty()) origins = read_origins(in);
  const int C = class_count(options, in, names);
  const parameter_set params = read_parameters(options, in.arch, C, progress);
  const sample_classes classified = classify(
      in, params, C, products_of(training_rule_named(options.rule).value_or(training_rule::sampled)), progress);
  confusion counts(C);
  out << prediction_text(in, classified, C, names, origins, counts) << std::flush;
  if (!out) fail_tool("the predictions can not be written (" + options.output + ")");
  if (in.labelled()) print_accuracy(in.samples(), C, names, counts, summary);
  return 0;
}

}  // namespace zornak::tool
