#include "zornak/predict.h"

#include <algorithm>
#include <fstream>
#include <ostream>
#include <span>
#include <sstream>

#include "learning/inference/prediction.h"
#include "learning/input/architecture_file.h"
#include "learning/input/sample_files.h"
#include "learning/model/error.h"
#include "learning/model/layout.h"
#include "learning/model/parameter_file.h"
#include "learning/model/thread_team.h"
#include "zornak/common.h"
#include "zornak/label_map.h"

namespace zornak::tool {

int run_predict(const predict_options& options, std::ostream& out, std::ostream& summary, std::ostream& progress) {
  architecture arch;
  try {
    arch = read_architecture_file(options.architecture);
    check_hidden_architecture_for_MDDBM_CrossCov(arch);
  } catch (const fatal_error& e) {
    fail_tool("architecture file " + options.architecture + ": " + std::string(e.what()));
  }
  const int M = arch.modalities;

  std::vector<std::string> paths = options.samples;
  if (paths.empty()) {
    for (const std::string& p : arch.test_file) paths.push_back(resolve_from(options.run_directory, p));
  }
  if (static_cast<int>(paths.size()) != M) {
    fail_tool("the architecture has " + std::to_string(M) + " modalities, but " + std::to_string(paths.size()) +
              " sample files were given (one per modality, in modality order)");
  }
  std::vector<sample_file> tables;
  for (int m = 0; m < M; ++m) {
    try {
      tables.push_back(read_sample_file(paths[m], m + 1, label_column::optional));
    } catch (const fatal_error& e) {
      fail_tool(e);
    }
    const sample_file& t = tables.back();
    if (t.values != arch.visible_nodes[m]) {
      fail_tool(paths[m] + ":1: " + std::to_string(t.values) + " values per sample, but modality " +
                std::to_string(m + 1) + " of the architecture has " + std::to_string(arch.visible_nodes[m]));
    }
    if (t.samples != tables[0].samples) {
      fail_tool(paths[m] + ":1: " + std::to_string(t.samples) + " samples, but " + paths[0] + " has " +
                std::to_string(tables[0].samples));
    }
    progress << "read " << t.samples << " samples of modality " << m + 1 << " from " << paths[m] << "\n";
  }
  const int C = options.classes > 0 ? options.classes : tables[0].classes;
  if (C <= 0) fail_tool(paths[0] + ":1: the header gives no class count; give it with --classes");
  const bool labelled = tables[0].labelled;
  if (labelled) {
    for (int i = 0; i < tables[0].samples; ++i) {
      if (tables[0].labels[i] > C) {
        fail_tool(paths[0] + ": label " + std::to_string(tables[0].labels[i]) + " of sample " + std::to_string(i + 1) +
                  " is outside 1.." + std::to_string(C));
      }
    }
  }
  label_map names;
  if (!options.label_map.empty()) names = read_label_map(options.label_map);

  // The file holds the model's values, mean_count and up to MAXEPOCH epoch
  // energies; a file that ends early or holds more belongs to another
  // architecture or class count.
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

  // The same per-row rescaling as the learning program applies to its sets.
  const int S = tables[0].samples;
  modality_rows rows(arch, S);
  for (int m = 0; m < M; ++m) std::copy(tables[m].rows.begin(), tables[m].rows.end(), rows.blocks[m].begin());
  std::ostringstream normalization;
  try {
    normalize_input_images(rows, normalization, arch.visible_type);
  } catch (const fatal_error& e) {
    fail_tool(std::string("normalization: ") + e.what());
  }

  // Every sample classified as the learning program classifies its sets:
  // blocks of samples on every core (ZORNAK_THREADS), the same numbers.
  std::ostringstream pass_messages;
  sample_classes classified;
  try {
    classified = classify_samples(rows, params, arch, C, threads_from_environment(), pass_messages);
  } catch (const fatal_error& e) {
    fail_tool(std::string("classification: ") + e.what());
  }
  std::vector<std::vector<int>> by_probability(static_cast<size_t>(C), std::vector<int>(static_cast<size_t>(C))),
      by_energy = by_probability;
  int correct_probability = 0, correct_energy = 0;

  std::string text = "sample";
  if (labelled) text += ",label";
  text += ",predicted_by_probability,predicted_by_energy";
  if (!names.empty()) text += ",predicted_name_by_probability,predicted_name_by_energy";
  for (int c = 1; c <= C; ++c) text += ",probability_" + std::to_string(c);
  for (int c = 1; c <= C; ++c) text += ",energy_" + std::to_string(c);
  text += "\n";
  for (int i = 0; i < S; ++i) {
    const std::span<const double> probabilities(classified.probabilities.data() + static_cast<size_t>(i) * C,
                                                static_cast<size_t>(C));
    const std::span<const double> energies(classified.energies.data() + static_cast<size_t>(i) * C,
                                           static_cast<size_t>(C));
    const int p = obtain_classlabel_with_maxProbability(probabilities);
    const int e = obtain_classlabel_with_minFreeEnergy(energies);
    text += std::to_string(i + 1);
    if (labelled) {
      const int truth = tables[0].labels[i] - 1;
      text += "," + std::to_string(truth + 1);
      ++by_probability[truth][p];
      ++by_energy[truth][e];
      correct_probability += p == truth;
      correct_energy += e == truth;
    }
    text += "," + std::to_string(p + 1) + "," + std::to_string(e + 1);
    if (!names.empty()) text += "," + csv_field(names.name_of(p + 1)) + "," + csv_field(names.name_of(e + 1));
    for (double v : probabilities) text += "," + fixed6(v);
    for (double v : energies) text += "," + fixed6(v);
    text += "\n";
  }
  out << text << std::flush;
  if (!out) fail_tool("the predictions can not be written (" + options.output + ")");

  const std::string black = normalization.str();
  if (!black.empty()) progress << "warning: some samples are all zero and stay zero after rescaling\n";
  if (labelled) {
    auto percent = [&](int correct) { return fixed6(correct * 100.0 / S); };
    summary << "samples: " << S << "\n";
    summary << "accuracy by probability: " << percent(correct_probability) << " % (" << correct_probability << " of "
            << S << ")\n";
    summary << "accuracy by energy:      " << percent(correct_energy) << " % (" << correct_energy << " of " << S
            << ")\n";
    for (int rule = 0; rule < 2; ++rule) {
      const auto& matrix = rule == 0 ? by_probability : by_energy;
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
  return 0;
}

}  // namespace zornak::tool
