#include "zornak/predict.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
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
  std::string name;                 // the column's name; empty when there is no such file
  std::vector<std::string> values;  // of the samples at hand
};

// The converted modalities' sizes against the architecture's.
void check_converted_sizes(const conversion_record& record, const architecture& arch) {
  const int M = arch.modalities;
  if (static_cast<int>(record.modalities.size()) != M) {
    fail_tool("the architecture has " + std::to_string(M) + " modalities, but the conversion makes " +
              std::to_string(record.modalities.size()));
  }
  for (int m = 0; m < M; ++m) {
    const int values = static_cast<int>(record.modalities[static_cast<size_t>(m)].size());
    if (values != arch.visible_nodes[m]) {
      fail_tool("the conversion gives modality " + std::to_string(m + 1) + " " + std::to_string(values) +
                " values per sample, but the architecture has " + std::to_string(arch.visible_nodes[m]));
    }
  }
}

// A block of rows converted by the data folder's record, as samples.
prediction_input block_input(const architecture& arch, converted_rows rows, const row_stream& stream) {
  prediction_input in;
  in.arch = arch;
  in.tables = std::move(rows.tables);
  in.absent = absent_modalities(rows.samples(), arch.modalities);
  in.absent.flags = std::move(rows.absent);
  in.given = std::move(rows.given);
  in.paths.assign(in.tables.size(), stream.where());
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

// The class count: --classes, else the samples' header (or the record's
// classes), else the label map's classes.
int class_count(const predict_options& options, int header_classes, const label_map& names, const std::string& where) {
  int C = options.classes > 0 ? options.classes : header_classes;
  if (C <= 0) C = names.size();
  if (C <= 0) fail_tool(where + ":1: the header gives no class count; give it with --classes or --label-map");
  return C;
}

// Every label must be one of the classes; `first` is the number of the
// block's first sample.
void check_labels(const prediction_input& in, int C, long first) {
  if (!in.labelled()) return;
  for (int i = 0; i < in.samples(); ++i) {
    if (in.labels()[i] > C) {
      fail_tool(in.lead_path() + ": label " + std::to_string(in.labels()[i]) + " of sample " +
                std::to_string(first + i) + " is outside 1.." + std::to_string(C));
    }
  }
}

// The parameter file, which holds the model's values, mean_count and up to
// MAXEPOCH epoch energies: a file that ends early or holds more belongs to
// another architecture or class count.
parameter_set read_parameters(const predict_options& options, const architecture& arch, int C, std::ostream& progress) {
  parameter_set params = read_trained_parameters(options.parameters, options.architecture, arch, C);
  progress << "read parameters from " << options.parameters << "\n";
  return params;
}

// Counts of true against predicted classes, by each rule.
struct confusion {
  explicit confusion(int C)
      : by_probability(static_cast<size_t>(C), std::vector<int>(static_cast<size_t>(C))), by_energy(by_probability) {}
  std::vector<std::vector<int>> by_probability, by_energy;
  int correct_probability = 0, correct_energy = 0;
};

// What every block of samples is predicted with, and what the summaries
// gather over the blocks.
struct prediction_run {
  const predict_options& options;
  architecture arch;
  parameter_set params;
  int C = 0;
  product_kernels products;
  std::optional<layer_id> features;
  label_map names;
  sample_origins origins;
  class_rule preferred = class_rule::probability;
  std::ostream& progress;

  long samples = 0;  // predicted so far
  bool labelled = false;
  bool all_zero_warned = false;
  confusion counts;
  // Samples that lacked a modality, the cycles their passes took, the most.
  long incomplete = 0, cycles = 0;
  int most_cycles = 0;
  // The generated values' squared errors against the given ones, and the
  // samples compared.
  double squared_error = 0;
  long scored = 0;
  int feature_width = 0;
};

// The samples rescaled as the model reads them. An absent modality's given
// values take no part, not even in the rescaling's checks: its rows hold the
// placeholder first, but for the modality `scored` (0: none), whose given
// values score its completion.
modality_rows rescaled_rows(const prediction_input& in, int scored, prediction_run& run) {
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
    fail_tool(std::string("normalization") +
              (run.samples > 0 ? " (of the block of samples from " + std::to_string(run.samples + 1) + ")" : "") +
              ": " + e.what());
  }
  if (!normalization.str().empty() && !run.all_zero_warned) {
    run.progress << "warning: some samples are all zero and stay zero after rescaling\n";
    run.all_zero_warned = true;
  }
  return rows;
}

// Every sample rescaled and classified as the learning program classifies
// its sets: blocks of samples on every core (ZORNAK_THREADS), the same numbers.
sample_classes classify(const prediction_input& in, prediction_run& run) {
  const modality_rows rows = rescaled_rows(in, 0, run);
  std::ostringstream pass_messages;
  try {
    return classify_samples(rows, run.params, in.arch, run.C, threads_from_environment(), pass_messages, run.products);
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

inference_result infer(const prediction_input& in, prediction_run& run) {
  modality_rows rows = rescaled_rows(in, run.options.generate, run);
  inference_request request;
  request.completion = run.options.generate != 0;
  request.features = run.features;
  const settling until{run.options.most_cycles, run.options.tolerance};
  std::ostringstream pass_messages;
  try {
    inferred_samples inferred = infer_samples(rows, in.absent, run.params, in.arch, run.C, threads_from_environment(),
                                              pass_messages, run.products, until, request);
    return {std::move(rows), std::move(inferred)};
  } catch (const fatal_error& e) {
    fail_tool(std::string("classification: ") + e.what());
  }
}

// Counts the samples that lacked a modality and the cycles their passes took.
void count_absent(const prediction_input& in, const inferred_samples& inferred, prediction_run& run) {
  const int M = in.arch.modalities;
  for (int i = 0; i < in.samples(); ++i) {
    bool any = false;
    for (int m = 0; m < M; ++m) any = any || in.absent.of(i, m);
    if (!any) continue;
    ++run.incomplete;
    run.cycles += inferred.cycles[static_cast<size_t>(i)];
    run.most_cycles = std::max(run.most_cycles, inferred.cycles[static_cast<size_t>(i)]);
  }
}

// How many samples lacked a modality, and the cycles their passes took.
void report_absent(const prediction_run& run) {
  if (run.incomplete == 0) return;
  run.progress << run.incomplete << " of " << run.samples << " samples lack a modality: its values inferred in "
               << fixed6(static_cast<double>(run.cycles) / static_cast<double>(run.incomplete))
               << " cycles on average (at most " << run.most_cycles << " of " << run.options.most_cycles
               << ", tolerance " << shortest(run.options.tolerance) << ")\n";
}

// Modality m's values (0-based) as the passes completed them, lines of the
// sample file format (with the labels where the samples have them).
std::string generated_lines(const prediction_input& in, const inferred_samples& inferred, int m) {
  const int S = in.samples();
  const int V = in.arch.visible_nodes[m];
  std::string text;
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

// Adds the generated values' squared errors against the given ones, both as
// the model reads them (rescaled), over the samples whose values are given.
void count_generation_error(const prediction_input& in, const inference_result& result, int m, prediction_run& run) {
  for (int i = 0; i < in.samples(); ++i) {
    if (!in.is_given(i, m)) continue;
    std::span<const double> made = result.inferred.completed.row(m, i);
    std::span<const double> truth = result.rows.row(m, i);
    for (size_t v = 0; v < made.size(); ++v) run.squared_error += (made[v] - truth[v]) * (made[v] - truth[v]);
    ++run.scored;
  }
}

void print_generation_error(const prediction_run& run, int m, std::ostream& summary) {
  summary << "generated modality " << m + 1 << ": ";
  if (run.scored == 0) {
    summary << "no given values to compare with\n";
    return;
  }
  summary << "mean squared error "
          << fixed6(run.squared_error / static_cast<double>(run.scored * run.arch.visible_nodes[m])) << " over "
          << run.scored << " samples whose values are given (rescaled as the model reads them)\n";
}

// The values of a hidden layer, one CSV line per sample: the header, then
// the lines of a block whose first sample has the number `first`.
std::string feature_header(const prediction_run& run, const std::string& layer) {
  std::string text = run.origins.name.empty() ? "sample" : csv_field(run.origins.name) + ",sample";
  if (run.labelled) text += ",label";
  for (int u = 1; u <= run.feature_width; ++u) text += "," + layer + "_" + std::to_string(u);
  return text + "\n";
}

std::string feature_lines(const prediction_input& in, const inferred_samples& inferred, const prediction_run& run,
                          long first) {
  std::string text;
  const int F = inferred.feature_width;
  for (int i = 0; i < in.samples(); ++i) {
    if (!run.origins.name.empty()) text += csv_field(run.origins.values[static_cast<size_t>(i)]) + ",";
    text += std::to_string(first + i);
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

// The predictions as CSV, one line per sample: the class by the rule the
// validation share prefers (`predicted`), then by each rule, the
// probabilities and the energies.
std::string prediction_header(const prediction_run& run) {
  std::string text = run.origins.name.empty() ? "sample" : csv_field(run.origins.name) + ",sample";
  if (run.labelled) text += ",label";
  text += ",predicted";
  if (!run.names.empty()) text += ",predicted_name";
  text += ",predicted_by_probability,predicted_by_energy";
  if (!run.names.empty()) text += ",predicted_name_by_probability,predicted_name_by_energy";
  for (int c = 1; c <= run.C; ++c) text += ",probability_" + std::to_string(c);
  for (int c = 1; c <= run.C; ++c) text += ",energy_" + std::to_string(c);
  return text + "\n";
}

// The lines of a block whose first sample has the number `first`.
std::string prediction_lines(const prediction_input& in, const sample_classes& classified, prediction_run& run,
                             long first) {
  const int C = run.C;
  std::string text;
  for (int i = 0; i < in.samples(); ++i) {
    const std::span<const double> probabilities(classified.probabilities.data() + static_cast<size_t>(i) * C,
                                                static_cast<size_t>(C));
    const std::span<const double> energies(classified.energies.data() + static_cast<size_t>(i) * C,
                                           static_cast<size_t>(C));
    const int p = obtain_classlabel_with_maxProbability(probabilities);
    const int e = obtain_classlabel_with_minFreeEnergy(energies);
    const int chosen = run.preferred == class_rule::energy ? e : p;
    if (!run.origins.name.empty()) text += csv_field(run.origins.values[static_cast<size_t>(i)]) + ",";
    text += std::to_string(first + i);
    if (in.labelled()) {
      const int truth = in.labels()[i] - 1;
      text += "," + std::to_string(truth + 1);
      ++run.counts.by_probability[truth][p];
      ++run.counts.by_energy[truth][e];
      run.counts.correct_probability += p == truth;
      run.counts.correct_energy += e == truth;
    }
    text += "," + std::to_string(chosen + 1);
    if (!run.names.empty()) text += "," + csv_field(run.names.name_of(chosen + 1));
    text += "," + std::to_string(p + 1) + "," + std::to_string(e + 1);
    if (!run.names.empty()) {
      text += "," + csv_field(run.names.name_of(p + 1)) + "," + csv_field(run.names.name_of(e + 1));
    }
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

[[noreturn]] void fail_unwritten(const predict_options& options) {
  if (options.output == "-") fail_tool("the predictions can not be written to standard output");
  fail_tool("the predictions file " + options.output + " can not be written (is the disk full?)");
}

// Predicts a block of samples whose first has the number `first`: its
// lines (after the header, before the first block) go to `out` at once, or
// with --generate to `held`, as the header counts the samples.
void predict_block(const prediction_input& in, prediction_run& run, long first, std::ostream& out, std::FILE* held) {
  check_labels(in, run.C, first);
  const predict_options& options = run.options;
  // With every modality given and nothing but classes asked for, the
  // classification of the learning program, untouched.
  const bool complete = !in.absent.any() && options.generate == 0 && !run.features;
  std::optional<inference_result> result;
  sample_classes classified;
  if (complete) {
    classified = classify(in, run);
  } else {
    result = infer(in, run);
    count_absent(in, result->inferred, run);
    classified.probabilities = std::move(result->inferred.probabilities);
    classified.energies = std::move(result->inferred.energies);
  }
  const bool first_block = run.samples == 0;
  run.samples += in.samples();
  const std::string predictions = prediction_lines(in, classified, run, first);
  std::string text;
  if (options.generate != 0) {
    count_generation_error(in, *result, options.generate - 1, run);
    const std::string lines = generated_lines(in, result->inferred, options.generate - 1);
    if (held == nullptr) {
      out << lines;
    } else if (std::fwrite(lines.data(), 1, lines.size(), held) != lines.size()) {
      fail_tool("the generated values can not be held in a temporary file (is the disk full?)");
    }
  } else if (run.features) {
    run.feature_width = result->inferred.feature_width;
    if (first_block) text = feature_header(run, options.features);
    out << text << feature_lines(in, result->inferred, run, first);
  } else {
    if (first_block) text = prediction_header(run);
    out << text << predictions;
  }
  out << std::flush;
  if (!out) fail_unwritten(options);
}

// The rows of the block each sample is read in, at most: large enough to
// keep every core busy, small enough that any number of rows streams
// through in little memory, and a multiple of the blocks the model's passes
// classify together.
constexpr size_t rows_per_block = 1024;

}  // namespace

int run_predict(const predict_options& options, std::ostream& out, std::ostream& summary, std::ostream& progress) {
  const architecture arch = read_checked_architecture(options.architecture);
  std::optional<prediction_input> whole;  // the sample files
  std::optional<conversion_record> record;
  std::unique_ptr<row_stream> rows;  // or the rows of a table or idx file, block by block
  label_map names;
  sample_origins origins;
  int header_classes = 0;
  std::string where;
  if (options.csv.empty()) {
    whole = read_input(options, progress);
    header_classes = whole->tables[whole->lead].classes;
    where = whole->lead_path();
  } else {
    const std::string record_path = (fs::path(options.data_dir) / conversion_record_name).string();
    std::error_code missing;
    if (!fs::exists(record_path, missing)) {
      fail_tool(record_path +
                " is missing: the data folder is not one that `zornak convert` wrote (or was written "
                "before conversions were recorded: convert the data again)");
    }
    record = read_conversion_record(record_path);
    check_converted_sizes(*record, arch);
    rows = std::make_unique<row_stream>(*record, options.csv, missing_modalities(options, arch.modalities), progress);
    names = record->classes;
    header_classes = record->classes.size();
    origins.name = rows->origin_name();
    where = rows->where();
  }
  if (!options.label_map.empty()) names = read_label_map(options.label_map);
  if (whole) origins = read_origins(*whole);
  const int C = class_count(options, header_classes, names, where);
  std::optional<layer_id> features;
  if (!options.features.empty()) {
    features = layer_named(arch, options.features);
    if (!features) {
      fail_tool("--features " + options.features + ": no such layer; the layers are joint1 to joint" +
                std::to_string(arch.joint_layers) + " and the modalities' top layers top1 to top" +
                std::to_string(arch.modalities));
    }
  }
  if (options.most_cycles < 1) fail_tool("--cycles " + std::to_string(options.most_cycles) + ": at least 1");
  if (!(options.tolerance >= 0)) fail_tool("--tolerance " + shortest(options.tolerance) + ": at least 0");
  prediction_run run{.options = options,
                     .arch = arch,
                     .params = read_parameters(options, arch, C, progress),
                     .C = C,
                     .products = products_of(training_rule_named(options.rule).value_or(training_rule::sampled)),
                     .features = features,
                     .names = names,
                     .origins = origins,
                     .progress = progress,
                     .counts = confusion(C)};
  if (options.generate == 0 && !features) {
    const rule_preference preference = preferred_rule_of(options.parameters);
    run.preferred = preference.rule;
    progress << "predicted: by " << class_rule_name(preference.rule) << ", as " << preference.reason << "\n";
  }

  if (whole) {
    run.labelled = whole->labelled();
    if (options.generate != 0) {
      out << sample_file_header(static_cast<size_t>(whole->samples()),
                                static_cast<size_t>(arch.visible_nodes[options.generate - 1]),
                                whole->labelled() ? C : 0);
    }
    predict_block(*whole, run, 1, out, nullptr);
  } else {
    run.labelled = rows->labelled();
    // The generated values' header counts the samples: their lines wait in
    // a temporary file until the last.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> held(options.generate != 0 ? std::tmpfile() : nullptr,
                                                         [](std::FILE* f) { return f ? std::fclose(f) : 0; });
    if (options.generate != 0 && !held) fail_tool("no temporary file for the generated values can be made");
    while (true) {
      // Full blocks give the numbers of the rows read at once (the model's
      // passes cut their blocks of samples alike); the lines of a shorter one
      // are not held for rows the writer has not written yet, but the
      // generated values wait for the last row anyway.
      converted_rows block = rows->next_block(rows_per_block, options.generate == 0);
      if (block.samples() == 0) break;
      run.origins.values = std::move(block.origins);
      const prediction_input in = block_input(arch, std::move(block), *rows);
      predict_block(in, run, run.samples + 1, out, held.get());
    }
    progress << "converted " << rows->rows_read() << (rows->from_idx() ? " images of " : " rows of ") << where << " by "
             << (fs::path(options.data_dir) / conversion_record_name).string() << "\n";
    if (options.generate != 0) {
      out << sample_file_header(static_cast<size_t>(run.samples),
                                static_cast<size_t>(arch.visible_nodes[options.generate - 1]), run.labelled ? C : 0);
      std::rewind(held.get());
      std::vector<char> chunk(1 << 16);
      size_t got;
      while ((got = std::fread(chunk.data(), 1, chunk.size(), held.get())) > 0) out.write(chunk.data(), got);
      if (std::ferror(held.get())) fail_tool("the generated values can not be read back from their temporary file");
      out << std::flush;
      if (!out) fail_unwritten(options);
    }
  }
  report_absent(run);
  if (run.labelled) print_accuracy(static_cast<int>(run.samples), C, names, run.counts, summary);
  if (options.generate != 0) print_generation_error(run, options.generate - 1, summary);
  return 0;
}

}  // namespace zornak::tool
