#include "zornak/predict.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>

#include "core/error.h"
#include "core/layout.h"
#include "formats/architecture_file.h"
#include "formats/parameter_file.h"
#include "formats/sample_files.h"
#include "inference/absent_modalities.h"
#include "inference/prediction.h"
#include "model/thread_team.h"
#include "training/batch_rule.h"
#include "zornak/common.h"
#include "zornak/conversion_record.h"
#include "zornak/label_map.h"
#include "zornak/model_files.h"
#include "zornak/predict_rows.h"
#include "zornak/table.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

// The samples to classify: the architecture, and its sample files read and
// checked against it.
struct prediction_input {
  architecture arch;
  std::vector<std::string> paths;    // one sample file per modality; empty for one not given
  std::vector<sample_file> tables;   // for a modality not given, rows of a placeholder
  absent_modalities absent;          // the modalities the model does not read, sample by sample
  std::vector<unsigned char> given;  // S x M: the sample's values of the modality are given
  size_t lead = 0;                   // the first modality given: its header and labels speak for the samples
  int samples() const { return tables[lead].samples; }
  bool labelled() const { return tables[lead].labelled; }
  const std::vector<int>& labels() const { return tables[lead].labels; }
  const std::string& lead_path() const { return paths[lead]; }
  bool is_given(int i, int m) const {
    return given[static_cast<size_t>(i) * static_cast<size_t>(arch.modalities) + static_cast<size_t>(m)] != 0;
  }
};

// The modalities absent from every sample (0-based flags): --missing, and the
// one --generate completes.
std::vector<bool> missing_modalities(const predict_options& options, int M) {
  std::vector<bool> missing(static_cast<size_t>(M), false);
  auto flag = [&](int m, const std::string& option) {
    if (m < 1 || m > M) {
      fail_tool(option + " " + std::to_string(m) + ": the architecture has modalities 1 to " + std::to_string(M));
    }
    missing[static_cast<size_t>(m - 1)] = true;
  };
  for (int m : options.missing) flag(m, "--missing");
  if (options.generate != 0) flag(options.generate, "--generate");
  if (std::all_of(missing.begin(), missing.end(), [](bool b) { return b; })) {
    fail_tool("every modality is missing (--missing, --generate): at least one must be given to predict from");
  }
  return missing;
}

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

// Raw rows converted by the data folder's record: the samples, where they
// came from and the class names.
prediction_input read_rows(const predict_options& options, sample_origins& origins, label_map& names,
                           std::ostream& progress) {
  prediction_input in;
  in.arch = read_checked_architecture(options.architecture);
  const std::string record_path = (fs::path(options.data_dir) / conversion_record_name).string();
  std::error_code missing;
  if (!fs::exists(record_path, missing)) {
    fail_tool(record_path +
              " is missing: the data folder is not one that `zornak convert` wrote (or was written "
              "before conversions were recorded: convert the data again)");
  }
  const conversion_record record = read_conversion_record(record_path);
  converted_rows rows = convert_rows(record, options.csv, missing_modalities(options, in.arch.modalities));
  in.tables = std::move(rows.tables);
  check_converted_sizes(in);
  in.absent = absent_modalities(in.samples(), in.arch.modalities);
  in.absent.flags = std::move(rows.absent);
  in.given = std::move(rows.given);
  in.paths.assign(in.tables.size(), options.csv == "-" ? "standard input" : options.csv);
  origins = {rows.origin_name, std::move(rows.origins)};
  names = record.classes;
  progress << "converted " << in.samples() << " rows of " << (options.csv == "-" ? "standard input" : options.csv)
           << " by " << record_path << "\n";
  return in;
}

prediction_input read_input(const predict_options& options, std::ostream& progress) {
  prediction_input in;
  in.arch = read_checked_architecture(options.architecture);
  const int M = in.arch.modalities;
  const std::vector<bool> missing = missing_modalities(options, M);
  const int missing_count = static_cast<int>(std::count(missing.begin(), missing.end(), true));
  in.paths.assign(static_cast<size_t>(M), "");
  if (options.samples.empty()) {
    // The architecture's test files; a missing modality's only to score its
    // completion.
    for (int m = 0; m < M; ++m) {
      if (!missing[m] || m + 1 == options.generate)
        in.paths[m] = resolve_from(options.run_directory, in.arch.test_file[m]);
    }
  } else if (static_cast<int>(options.samples.size()) == M) {
    // "-" in a modality's place: no file, the modality absent.
    for (int m = 0; m < M; ++m) {
      if (options.samples[m] != "-") in.paths[m] = options.samples[m];
    }
    if (std::all_of(in.paths.begin(), in.paths.end(), [](const std::string& p) { return p.empty(); })) {
      fail_tool("every modality is missing (-i -): at least one must be given to predict from");
    }
  } else if (missing_count > 0 && static_cast<int>(options.samples.size()) == M - missing_count) {
    size_t next = 0;
    for (int m = 0; m < M; ++m) {
      if (!missing[m]) in.paths[m] = options.samples[next++];
    }
  } else {
    fail_tool("the architecture has " + std::to_string(M) + " modalities, but " +
              std::to_string(options.samples.size()) + " sample files were given (one per modality, in modality order" +
              (missing_count > 0 ? ", or one per modality not missing: " + std::to_string(M - missing_count) : "") +
              ")");
  }
  in.lead = static_cast<size_t>(
      std::find_if(in.paths.begin(), in.paths.end(), [](const std::string& p) { return !p.empty(); }) -
      in.paths.begin());
  in.tables.resize(static_cast<size_t>(M));
  for (int m = 0; m < M; ++m) {
    if (in.paths[m].empty()) continue;
    try {
      in.tables[m] = read_sample_file(in.paths[m], m + 1, label_column::optional);
    } catch (const fatal_error& e) {
      fail_tool(sample_file_error(e));
    }
    const sample_file& t = in.tables[m];
    if (t.values != in.arch.visible_nodes[m]) {
      fail_tool(in.paths[m] + ":1: " + std::to_string(t.values) + " values per sample, but modality " +
                std::to_string(m + 1) + " of the architecture has " + std::to_string(in.arch.visible_nodes[m]));
    }
    if (t.samples != in.samples()) {
      fail_tool(in.paths[m] + ":1: " + std::to_string(t.samples) + " samples, but " + in.lead_path() + " has " +
                std::to_string(in.samples()));
    }
    progress << "read " << t.samples << " samples of modality " << m + 1 << " from " << in.paths[m] << "\n";
  }
  const int S = in.samples();
  in.absent = absent_modalities(S, M);
  in.given.assign(static_cast<size_t>(S) * static_cast<size_t>(M), 0);
  for (int m = 0; m < M; ++m) {
    const bool given = !in.paths[m].empty();
    if (!given) {
      sample_file& t = in.tables[m];
      t.samples = S;
      t.values = in.arch.visible_nodes[m];
      t.classes = in.tables[in.lead].classes;
      t.labelled = false;
      t.rows.assign(static_cast<size_t>(S) * static_cast<size_t>(t.values), absent_placeholder);
    }
    for (int i = 0; i < S; ++i) {
      if (missing[m] || !given) in.absent.set(i, m);
      in.given[static_cast<size_t>(i) * M + m] = given ? 1 : 0;
    }
  }
  return in;
}

// The class count: --classes, else the sample files' header, else the label
// map's classes; every label must be one of them.
int class_count(const predict_options& options, const prediction_input& in, const label_map& names) {
  int C = options.classes > 0 ? options.classes : in.tables[in.lead].classes;
  if (C <= 0) C = names.size();
  if (C <= 0) fail_tool(in.lead_path() + ":1: the header gives no class count; give it with --classes or --label-map");
  if (in.labelled()) {
    for (int i = 0; i < in.samples(); ++i) {
      if (in.labels()[i] > C) {
        fail_tool(in.lead_path() + ": label " + std::to_string(in.labels()[i]) + " of sample " + std::to_string(i + 1) +
                  " is outside 1.." + std::to_string(C));
      }
    }
  }
  return C;
}

// The parameter file, which holds the model's values, mean_count and up to
// MAXEPOCH epoch energies: a file that ends early or holds more belongs to
// another architecture or class count.
parameter_set read_parameters(const predict_options& options, const architecture& arch, int C, std::ostream& progress) {
  parameter_set params = read_trained_parameters(options.parameters, options.architecture, arch, C);
  progress << "read parameters from " << options.parameters << "\n";
  return params;
}

// The samples rescaled as the model reads them. An absent modality's given
// values take no part, not even in the rescaling's checks: its rows hold the
// placeholder first, but for the modality `scored` (0: none), whose given
// values score its completion.
modality_rows rescaled_rows(const prediction_input& in, int scored, std::ostream& progress) {
  modality_rows rows(in.arch, in.samples());
  const bool incomplete = in.absent.any();
  for (int m = 0; m < in.arch.modalities; ++m) {
    std::copy(in.tables[m].rows.begin(), in.tables[m].rows.end(), rows.blocks[m].begin());
    if (!incomplete || m + 1 == scored) continue;
    for (int i = 0; i < in.samples(); ++i) {
      if (in.absent.of(i, m)) std::ranges::fill(rows.row(m, i), absent_placeholder);
    }
  }
  std::ostringstream normalization;
  try {
    normalize_input_images(rows, normalization, in.arch.visible_type);
  } catch (const fatal_error& e) {
    fail_tool(std::string("normalization: ") + e.what());
  }
  if (!normalization.str().empty()) progress << "warning: some samples are all zero and stay zero after rescaling\n";
  return rows;
}

// Every sample rescaled and classified as the learning program classifies
// its sets: blocks of samples on every core (ZORNAK_THREADS), the same numbers.
sample_classes classify(const prediction_input& in, const parameter_set& params, int C, product_kernels products,
                        std::ostream& progress) {
  const modality_rows rows = rescaled_rows(in, 0, progress);
  std::ostringstream pass_messages;
  try {
    return classify_samples(rows, params, in.arch, C, threads_from_environment(), pass_messages, products);
  } catch (const fatal_error& e) {
    fail_tool(std::string("classification: ") + e.what());
  }
}

// The samples rescaled as the model reads them, the absent modalities'
// placeholders with them, then classified, completed and described with the
// absent modalities inferred.
struct inference_result {
  modality_rows rows;
  inferred_samples inferred;
};

inference_result infer(const prediction_input& in, const parameter_set& params, int C, product_kernels products,
                       const predict_options& options, std::optional<layer_id> features, std::ostream& progress) {
  modality_rows rows = rescaled_rows(in, options.generate, progress);
  inference_request request;
  request.completion = options.generate != 0;
  request.features = features;
  const settling until{options.most_cycles, options.tolerance};
  std::ostringstream pass_messages;
  try {
    inferred_samples inferred = infer_samples(rows, in.absent, params, in.arch, C, threads_from_environment(),
                                              pass_messages, products, until, request);
    return {std::move(rows), std::move(inferred)};
  } catch (const fatal_error& e) {
    fail_tool(std::string("classification: ") + e.what());
  }
}

// How many samples lacked a modality, and the cycles their passes took.
void report_absent(const prediction_input& in, const inferred_samples& inferred, const settling& until,
                   std::ostream& progress) {
  const int M = in.arch.modalities;
  long incomplete = 0, cycles = 0;
  int most = 0;
  for (int i = 0; i < in.samples(); ++i) {
    bool any = false;
    for (int m = 0; m < M; ++m) any = any || in.absent.of(i, m);
    if (!any) continue;
    ++incomplete;
    cycles += inferred.cycles[static_cast<size_t>(i)];
    most = std::max(most, inferred.cycles[static_cast<size_t>(i)]);
  }
  if (incomplete == 0) return;
  progress << incomplete << " of " << in.samples() << " samples lack a modality: its values inferred in "
           << fixed6(static_cast<double>(cycles) / static_cast<double>(incomplete)) << " cycles on average (at most "
           << most << " of " << until.most_cycles << ", tolerance " << shortest(until.tolerance) << ")\n";
}

// Modality m's values (0-based) as the passes completed them, in the sample
// file format (with the labels where the samples have them).
std::string generated_text(const prediction_input& in, const inferred_samples& inferred, int m, int C) {
  const int S = in.samples();
  const int V = in.arch.visible_nodes[m];
  std::string text = sample_file_header(static_cast<size_t>(S), static_cast<size_t>(V), in.labelled() ? C : 0);
  for (int i = 0; i < S; ++i) {
    std::span<const double> row = inferred.completed.row(m, i);
    for (int v = 0; v < V; ++v) {
      if (v) text += ' ';
      text += shortest(row[static_cast<size_t>(v)]);
    }
    if (in.labelled()) text += " " + std::to_string(in.labels()[static_cast<size_t>(i)]);
    text += '\n';
  }
  return text;
}

// The generated values' mean squared error against the given ones, both as
// the model reads them (rescaled), over the samples whose values are given.
void print_generation_error(const prediction_input& in, const inference_result& result, int m, std::ostream& summary) {
  double sum = 0;
  long scored = 0;
  for (int i = 0; i < in.samples(); ++i) {
    if (!in.is_given(i, m)) continue;
    std::span<const double> made = result.inferred.completed.row(m, i);
    std::span<const double> truth = result.rows.row(m, i);
    for (size_t v = 0; v < made.size(); ++v) sum += (made[v] - truth[v]) * (made[v] - truth[v]);
    ++scored;
  }
  summary << "generated modality " << m + 1 << ": ";
  if (scored == 0) {
    summary << "no given values to compare with\n";
    return;
  }
  summary << "mean squared error " << fixed6(sum / static_cast<double>(scored * in.arch.visible_nodes[m])) << " over "
          << scored << " samples whose values are given (rescaled as the model reads them)\n";
}

// The values of a hidden layer, one CSV line per sample.
std::string feature_text(const prediction_input& in, const inferred_samples& inferred, const std::string& layer,
                         const sample_origins& origins) {
  std::string text = origins.name.empty() ? "sample" : csv_field(origins.name) + ",sample";
  if (in.labelled()) text += ",label";
  const int F = inferred.feature_width;
  for (int u = 1; u <= F; ++u) text += "," + layer + "_" + std::to_string(u);
  text += "\n";
  for (int i = 0; i < in.samples(); ++i) {
    if (!origins.name.empty()) text += csv_field(origins.values[static_cast<size_t>(i)]) + ",";
    text += std::to_string(i + 1);
    if (in.labelled()) text += "," + std::to_string(in.labels()[static_cast<size_t>(i)]);
    for (int u = 0; u < F; ++u) text += "," + fixed6(inferred.features[static_cast<size_t>(i) * F + u]);
    text += "\n";
  }
  return text;
}

sample_origins read_origins(const prediction_input& in) {
  const fs::path first(in.lead_path());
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
    fail_tool(path.string() + " lists " + std::to_string(origins.values.size()) + " samples, " + in.lead_path() +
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
      const int truth = in.labels()[i] - 1;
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
  const product_kernels products = products_of(training_rule_named(options.rule).value_or(training_rule::sampled));
  std::optional<layer_id> features;
  if (!options.features.empty()) {
    features = layer_named(in.arch, options.features);
    if (!features) {
      fail_tool("--features " + options.features + ": no such layer; the layers are joint1 to joint" +
                std::to_string(in.arch.joint_layers) + " and the modalities' top layers top1 to top" +
                std::to_string(in.arch.modalities));
    }
  }
  if (options.most_cycles < 1) fail_tool("--cycles " + std::to_string(options.most_cycles) + ": at least 1");
  if (!(options.tolerance >= 0)) fail_tool("--tolerance " + shortest(options.tolerance) + ": at least 0");
  // With every modality given and nothing but classes asked for, the
  // classification of the learning program, untouched.
  const bool complete = !in.absent.any() && options.generate == 0 && !features;
  std::optional<inference_result> result;
  sample_classes classified;
  if (complete) {
    classified = classify(in, params, C, products, progress);
  } else {
    result = infer(in, params, C, products, options, features, progress);
    report_absent(in, result->inferred, {options.most_cycles, options.tolerance}, progress);
    classified.probabilities = std::move(result->inferred.probabilities);
    classified.energies = std::move(result->inferred.energies);
  }
  confusion counts(C);
  const std::string predictions = prediction_text(in, classified, C, names, origins, counts);
  if (options.generate != 0) {
    out << generated_text(in, result->inferred, options.generate - 1, C) << std::flush;
  } else if (features) {
    out << feature_text(in, result->inferred, options.features, origins) << std::flush;
  } else {
    out << predictions << std::flush;
  }
  if (!out) fail_tool("the predictions can not be written (" + options.output + ")");
  if (in.labelled()) print_accuracy(in.samples(), C, names, counts, summary);
  if (options.generate != 0) print_generation_error(in, *result, options.generate - 1, summary);
  return 0;
}

}  // namespace zornak::tool
