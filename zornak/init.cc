#include "zornak/init.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>

#include "learning/input/label_file.h"
#include "learning/input/sample_files.h"
#include "learning/model/text_io.h"
#include "run_files/run_configuration.h"
#include "zornak/common.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> numbered_files(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> files;
  for (int m = 1;; ++m) {
    const fs::path p = fs::path(dir) / (prefix + "_modality" + std::to_string(m) + ".txt");
    if (!fs::exists(p)) break;
    files.push_back(p.string());
  }
  return files;
}

// The value as the master passes it on ("%lf"): it must not become 0.
void check_six_decimals(double value, const char* option) {
  if (fixed6(value) == "0.000000") {
    fail_tool(std::string(option) + " " + shortest(value) +
              " would reach the learning program as 0.000000 (six decimals) and be refused; use at least 0.000001");
  }
}

fs::path own_directory() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

// The sizes that the data decide.
struct data_sizes {
  int modalities;
  int training_samples;
  int test_samples;
  int classes;
  int fantasy_particles;
};

// The run configuration that init writes; the label paths as seen from the
// run directory.
std::string configuration_text(const init_options& o, const data_sizes& d, double share,
                               const std::string& train_labels, const std::string& test_labels) {
  using rc = run_configuration;
  configuration_writer configuration;
  configuration.set(&rc::Model_type, "discriminative");
  configuration.set(&rc::method, "MF_PMC");
  configuration.set(&rc::number_of_training_samples, std::to_string(d.training_samples));
  configuration.set(&rc::number_of_test_samples, std::to_string(d.test_samples));
  configuration.set(&rc::number_of_classes, std::to_string(d.classes));
  configuration.set(&rc::number_of_generated_samples, "0");
  configuration.set(&rc::number_of_fantasy_particles, std::to_string(d.fantasy_particles));
  configuration.set(&rc::steps, std::to_string(o.steps));
  configuration.set(&rc::number_of_modalities, std::to_string(d.modalities));
  configuration.set(&rc::number_of_hidden_layers, std::to_string(o.layers + 1));
  configuration.set(&rc::number_of_max_modspec_hidden_layers, std::to_string(o.layers));
  configuration.set(&rc::batchwise_class_sample, std::to_string(o.batchwise_class_sample));
  configuration.set(&rc::endepoch, "100");
  configuration.set(&rc::learning_rate, shortest(o.learning_rate));
  configuration.set(&rc::momentum, shortest(o.momentum));
  configuration.set(&rc::weight_decay, fixed6(o.weight_decay));
  configuration.set(&rc::architecture_file, "architecture.txt");
  configuration.set(&rc::train_label_file, train_labels);
  configuration.set(&rc::test_label_file, test_labels);
  configuration.set(&rc::output_path, o.output_path);
  configuration.set(&rc::starting_epoch, "0");
  configuration.set(&rc::pretrain_epoch, std::to_string(o.pretrain_epochs));
  // The training rule, and the seed where a chain or the validation share uses it.
  const bool sampled = o.rule == "sampled";
  configuration.set(&rc::training_rule, o.rule);
  if (sampled || share > 0) configuration.set(&rc::rule_seed, "1");
  if (sampled) {
    configuration.set(&rc::discriminative_weight, shortest(o.discriminative_weight));
    configuration.set(&rc::gibbs_sweeps, "1");
  }
  configuration.set(&rc::validation_share, shortest(share));
  return configuration.text();
}

}  // namespace

int run_init(const init_options& o, std::ostream& out, std::ostream& progress) {
  std::vector<std::string> train = o.train, test = o.test;
  if (train.empty()) train = numbered_files(o.data_dir, "train");
  if (test.empty()) test = numbered_files(o.data_dir, "test");
  if (train.empty()) {
    fail_tool("no training sample files: " + (fs::path(o.data_dir) / "train_modality1.txt").string() +
              " is missing (give --data-dir or --train)");
  }
  if (test.size() != train.size()) {
    fail_tool(std::to_string(train.size()) + " training sample files but " + std::to_string(test.size()) +
              " test sample files: every modality needs both");
  }
  const std::string train_labels =
      o.train_labels.empty() ? (fs::path(o.data_dir) / "train_labels.txt").string() : o.train_labels;
  const std::string test_labels =
      o.test_labels.empty() ? (fs::path(o.data_dir) / "test_labels.txt").string() : o.test_labels;
  check_six_decimals(o.learning_rate, "--learning-rate");
  check_six_decimals(o.momentum, "--momentum");
  check_six_decimals(o.weight_decay, "--weight-decay");
  if (o.rule != "specified" && o.rule != "sampled") fail_tool("--rule must be specified or sampled, not " + o.rule);
  const double share = o.validation_share >= 0 ? o.validation_share : o.rule == "sampled" ? 0.1 : 0.0;
  if (share >= 0.5) fail_tool("--validation-share must be below 0.5, not " + shortest(share));

  // Features that convert scaled to [0, 1] are taken as given: rescaling
  // each row by itself would mix features of different scales.
  std::string visible_type = o.visible_type;
  if (visible_type == "auto") {
    std::error_code missing;
    visible_type = fs::exists(fs::path(o.data_dir) / "scaling.csv", missing) ? scaled_visible_type : "real";
  }
  if (visible_type != "real" && visible_type != scaled_visible_type) {
    fail_tool("--visible-type must be auto, real or scaled, not " + visible_type);
  }

  // Sizes from the sample files.
  const int M = static_cast<int>(train.size());
  std::vector<int> V;
  int S_train = 0, S_test = 0, C = 0;
  for (int m = 0; m < M; ++m) {
    sample_file a, b;
    try {
      a = read_sample_file(train[m], m + 1, label_column::required);
      b = read_sample_file(test[m], m + 1, label_column::required);
    } catch (const fatal_error& e) {
      fail_tool(e);
    }
    if (a.values != b.values) {
      fail_tool("modality " + std::to_string(m + 1) + ": " + train[m] + " has " + std::to_string(a.values) +
                " values per sample, " + test[m] + " has " + std::to_string(b.values));
    }
    if (m == 0) {
      S_train = a.samples;
      S_test = b.samples;
      C = a.classes;
    }
    if (a.samples != S_train || b.samples != S_test)
      fail_tool("modality " + std::to_string(m + 1) + ": the sample counts differ from modality 1's");
    if (a.classes != C || b.classes != C)
      fail_tool("modality " + std::to_string(m + 1) + ": the class counts differ from modality 1's");
    V.push_back(a.values);
    if (visible_type == scaled_visible_type) {
      for (const auto& [table, path] : {std::pair{&a, &train[m]}, std::pair{&b, &test[m]}}) {
        const auto outside =
            std::find_if(table->rows.begin(), table->rows.end(), [](double x) { return !(x >= 0.0 && x <= 1.0); });
        if (outside != table->rows.end()) {
          fail_tool(*path + ": sample " + std::to_string((outside - table->rows.begin()) / table->values + 1) +
                    " holds " + shortest(*outside) +
                    ", outside [0, 1]: visible type scaled takes the values as given (convert --scale minmax "
                    "writes them so); give --visible-type real to rescale every row instead");
        }
      }
    }
  }
  label_file training_labels;
  try {
    training_labels = read_label_file(train_labels, 0, 0);
  } catch (const fatal_error& e) {
    fail_tool(e);
  }
  const std::vector<int>& labels = training_labels.labels;
  const int label_classes = training_labels.classes;
  if (static_cast<int>(labels.size()) != S_train || label_classes != C) {
    fail_tool(train_labels + ":1: header says " + std::to_string(labels.size()) + " samples of " +
              std::to_string(label_classes) + " classes, the sample files " + std::to_string(S_train) + " of " +
              std::to_string(C));
  }
  std::vector<int> per_class(static_cast<size_t>(C), 0);
  for (int label : labels) ++per_class[label - 1];
  for (int c = 0; c < C; ++c) {
    if (per_class[c] == 0) fail_tool(train_labels + ": class " + std::to_string(c + 1) + " has no training sample");
  }

  const int largest_v = *std::max_element(V.begin(), V.end());
  const int hidden = o.hidden > 0 ? o.hidden : std::clamp((largest_v + 7) / 8 * 8, 16, 128);
  const int joint = o.joint > 0 ? o.joint : std::clamp(2 * hidden, 32, 256);
  if (o.batchwise_class_sample < 1) fail_tool("--batchwise-class-sample must be at least 1");
  const int s = o.batchwise_class_sample;
  const int B = C * s;
  const int F = o.fantasy_particles > 0 ? o.fantasy_particles : B;
  const int largest_class = *std::max_element(per_class.begin(), per_class.end());
  const int NB = static_cast<int>(std::ceil(static_cast<double>(largest_class) / s));

  // Every path as seen from the run directory. The architecture file and the
  // run configuration separate their fields by white space: a path holding
  // any can not be written there.
  auto from_run = [&](const std::string& p) {
    const std::string relative = relative_to(p, o.run_dir);
    if (relative.find_first_of(" \t\n\r\v\f") != std::string::npos) {
      fail_tool("the path " + shell_quote(relative) + " (as seen from the run directory " + shell_quote(o.run_dir) +
                ") holds white space, which the architecture file and the run configuration can not hold: their "
                "fields are separated by white space. Move or link the data, or the run directory, to a path "
                "without white space");
    }
    return relative;
  };
  for (const std::string& p : train) from_run(p);
  for (const std::string& p : test) from_run(p);
  from_run(train_labels);
  from_run(test_labels);
  if (o.output_path.find_first_of(" \t\n\r\v\f") != std::string::npos) {
    fail_tool("--output-path " + shell_quote(o.output_path) +
              " holds white space, which the run configuration can not hold");
  }

  std::error_code ec;
  fs::create_directories(o.run_dir, ec);
  if (!fs::is_directory(o.run_dir)) fail_tool("run directory " + o.run_dir + " can not be created");
  const fs::path architecture_path = fs::path(o.run_dir) / "architecture.txt";
  const fs::path configuration_path = fs::path(o.run_dir) / "run_configuration.txt";
  for (const fs::path& p : {architecture_path, configuration_path}) {
    if (fs::exists(p) && !o.force) fail_tool(p.string() + " exists; give --force to replace it");
  }
  const fs::path output = fs::path(o.run_dir) / o.output_path;
  fs::create_directories(output, ec);
  if (!fs::is_directory(output)) fail_tool("output directory " + output.string() + " can not be created");

  std::string arch = "number_of_modalities " + std::to_string(M) + "\n";
  for (int m = 1; m <= M; ++m) {
    const std::string k = std::to_string(m);
    arch += "visible_nodes_in_modality_" + k + " " + std::to_string(V[m - 1]) + "\n";
    arch += "visible_type_modality_" + k + " " + visible_type + "\n";
    arch += "train_file_modality_" + k + " " + from_run(train[m - 1]) + "\n";
    arch += "test_file_modality_" + k + " " + from_run(test[m - 1]) + "\n";
    arch += "hidden_layers_in_modality_" + k + " " + std::to_string(o.layers) + "\n";
    for (int l = 1; l <= o.layers; ++l) {
      arch += "hidden_nodes_in_modality_" + k + "_layer_" + std::to_string(l) + " " + std::to_string(hidden) + "\n";
    }
  }
  arch += "number_of_joint_hidden_layers 1\nnumber_of_joint_hidden_nodes_layer_1 " + std::to_string(joint) + "\n";

  const std::string configuration =
      configuration_text(o, {M, S_train, S_test, C, F}, share, from_run(train_labels), from_run(test_labels));

  if (!write_file_atomically(architecture_path.string(), arch))
    fail_tool(architecture_path.string() + " can not be written");
  if (!write_file_atomically(configuration_path.string(), configuration)) {
    fail_tool(configuration_path.string() + " can not be written");
  }

  if (o.link_programs) {
    const fs::path bin = own_directory();
    for (const char* program : {"master_zornak", "learning_zornak.out", "greedy_layerwise_pretraining.out"}) {
      const fs::path source = bin / program, link = fs::path(o.run_dir) / program;
      if (!fs::exists(source)) fail_tool(std::string(program) + " is not beside zornak (" + bin.string() + ")");
      if (fs::is_symlink(link)) fs::remove(link, ec);
      if (fs::exists(link)) {
        progress << "note: " << link.string() << " exists and is kept\n";
        continue;
      }
      fs::create_symlink(source, link, ec);
      if (ec) fail_tool(link.string() + " can not be created: " + ec.message());
    }
  }

  out << "wrote " << architecture_path.string() << " and " << configuration_path.string() << "\n";
  out << "  " << M << " modalities of";
  for (int v : V) out << " " << v;
  out << " values; " << o.layers << " modality-specific layers of " << hidden << " nodes each, 1 joint layer of "
      << joint << " nodes\n";
  out << "  " << C << " classes; batches of " << B << " (" << s << " per class), " << NB << " batches per epoch; " << F
      << " fantasy particles\n";
  if (o.layers == 1 && std::any_of(V.begin(), V.end(), [&](int v) { return v != hidden; })) {
    out << "  note: with one layer the matrix under a top layer is square only where the visible count equals "
        << hidden << ", so the orthonormalising step skips the other modalities\n";
  }
  out << "  visible type " << visible_type
      << (visible_type == "real" ? ": every sample row is rescaled by its own minimum and maximum\n"
                                 : ": the values (in [0, 1]) are taken as given\n");
  out << "  training rule " << o.rule << "; "
      << (share > 0 ? "validation share " + shortest(share) + " of every class chooses best_parameters.csv\n"
                    : std::string("no validation share\n"));
  out << "  output directory " << output.string() << " (paths are relative to " << o.run_dir << ")\n";
  out << "next:\n  cd " << shell_quote(o.run_dir)
      << " && zornak check run_configuration.txt && ./master_zornak run_configuration.txt\n";
  return 0;
}

}  // namespace zornak::tool
