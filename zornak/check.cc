#include "zornak/check.h"

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>

#include "learning/input/architecture_file.h"
#include "learning/input/sample_files.h"
#include "learning/input/validation_samples.h"
#include "learning/model/error.h"
#include "learning/model/layout.h"
#include "master/batch_files.h"
#include "master/run_configuration.h"
#include "zornak/common.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

struct key_spec {
  const char* name;
  char type;  // s: text, i: integer, d: real
};

// The 22 keys of a run configuration, in their required order.
constexpr key_spec keys[] = {
    {"Model_type", 's'},
    {"method", 's'},
    {"number_of_training_samples", 'i'},
    {"number_of_test_samples", 'i'},
    {"number_of_classes", 'i'},
    {"number_of_generated_samples", 'i'},
    {"number_of_fantasy_particles", 'i'},
    {"steps", 'i'},
    {"number_of_modalities", 'i'},
    {"number_of_hidden_layers", 'i'},
    {"number_of_max_modspec_hidden_layers", 'i'},
    {"batchwise_class_sample", 'i'},
    {"endepoch", 'i'},
    {"learning_rate", 'd'},
    {"momentum", 'd'},
    {"weight_decay", 'd'},
    {"architecture_file", 's'},
    {"train_label_file", 's'},
    {"test_label_file", 's'},
    {"output_path", 's'},
    {"starting_epoch", 'i'},
    {"pretrain_epoch", 'i'},
};

struct value {
  std::string text;
  long integer = 0;
  double real = 0;
  int line = 0;
};

class findings {
 public:
  explicit findings(std::ostream& out) : out_(out) {}
  void error(const std::string& where, const std::string& what) {
    out_ << where << "error: " << what << "\n";
    ++errors_;
  }
  void warning(const std::string& where, const std::string& what) {
    out_ << where << "warning: " << what << "\n";
    ++warnings_;
  }
  void note(const std::string& what) { out_ << "note: " << what << "\n"; }
  int errors() const { return errors_; }
  int warnings() const { return warnings_; }

 private:
  std::ostream& out_;
  int errors_ = 0;
  int warnings_ = 0;
};

// A learning program's message without its number and trailing dots.
std::string plain(const std::string& message) {
  std::string m = message;
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  while (!m.empty() && m.front() == '\n') m.erase(m.begin());
  return m;
}

// The line of the first token equal to `text` in a file, for pointing at it.
int line_of_token(const std::string& path, const std::string& text) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  for (const token& t : tokenize(read_file_or_fail(path, "file"))) {
    if (t.text == text) return t.line;
  }
  return 0;
}

// Per-modality warnings on the data: constant rows and feature sizes that
// differ by orders of magnitude (every row is rescaled by its own minimum
// and maximum).
void inspect_samples(findings& f, const std::string& path, const sample_table& t) {
  int black = 0, constant = 0, first_constant = 0;
  for (int i = 0; i < t.count; ++i) {
    const double* row = t.row(i);
    const auto [lo, hi] = std::minmax_element(row, row + t.width);
    if (*lo == *hi) {
      if (*lo == 0) {
        ++black;
      } else {
        if (constant++ == 0) first_constant = i + 1;
      }
    }
  }
  if (constant > 0) {
    f.error(path + ": ", std::to_string(constant) + " sample(s) have all values equal and not zero (first: sample " +
                             std::to_string(first_constant) +
                             "); rescaling such a row divides 0 by 0 and the learning program stops with an undefined "
                             "input: drop the samples or scale per feature");
  }
  if (black > 0) {
    f.warning(path + ": ", std::to_string(black) +
                               " sample(s) are all zero; they stay zero and the learning program prints one "
                               "\"Image is black\" line per value");
  }
  if (t.width > 1) {
    double smallest = INFINITY, largest = 0;
    int small_at = 0, large_at = 0;
    for (int v = 0; v < t.width; ++v) {
      double m = 0;
      for (int i = 0; i < t.count; ++i) m = std::max(m, std::fabs(t.row(i)[v]));
      if (m > 0 && m < smallest) smallest = m, small_at = v + 1;
      if (m > largest) largest = m, large_at = v + 1;
    }
    if (largest > 100 * smallest) {
      f.warning(path + ": ", "feature sizes differ by a factor of " + shortest(std::round(largest / smallest)) +
                                 " (value " + std::to_string(large_at) + " up to " + shortest(largest) + ", value " +
                                 std::to_string(small_at) + " up to " + shortest(smallest) +
                                 "); every sample is rescaled by its own minimum and maximum, so the small features "
                                 "end up near 0: scale per feature (zornak convert --scale minmax)");
    }
  }
}

}  // namespace

int run_check(const check_options& o, std::ostream& out) {
  findings f(out);
  const std::string& path = o.configuration;
  const fs::path run_dir = o.run_dir;
  const std::vector<token> tokens = tokenize(read_file_or_fail(path, "run configuration"));
  std::map<std::string, value> v;
  size_t next = 0;
  auto line_at = [&](int line) { return path + ":" + std::to_string(line) + ": "; };
  for (const key_spec& k : keys) {
    if (next >= tokens.size()) {
      f.error(path + ": ",
              "the file ends where key `" + std::string(k.name) + "` is expected (22 keys in a fixed order)");
      break;
    }
    const token& key = tokens[next++];
    if (key.text != k.name) {
      std::string hint;
      for (const key_spec& other : keys) {
        if (key.text == other.name) hint = " (`" + key.text + "` comes elsewhere: the keys have a fixed order)";
      }
      f.error(at(path, key.line, key.column),
              "expected key `" + std::string(k.name) + "`, found `" + key.text + "`" + hint);
      break;
    }
    if (next >= tokens.size()) {
      f.error(at(path, key.line, key.column), "key `" + std::string(k.name) + "` has no value");
      break;
    }
    const token& val = tokens[next++];
    value x;
    x.text = val.text;
    x.line = val.line;
    if (k.type == 'i' && !parse_int(val.text, x.integer)) {
      f.error(at(path, val.line, val.column),
              "`" + std::string(k.name) + "` needs an integer, found `" + val.text + "`");
      break;
    }
    if (k.type == 'd' && !parse_double(val.text, x.real)) {
      f.error(at(path, val.line, val.column), "`" + std::string(k.name) + "` needs a number, found `" + val.text + "`");
      break;
    }
    if (val.text.size() > 299) {
      f.error(at(path, val.line, val.column),
              "the value of `" + std::string(k.name) + "` is longer than 299 characters");
    }
    v[k.name] = x;
  }
  if (f.errors() > 0) {
    out << f.errors() << " error(s), " << f.warnings() << " warning(s)\n";
    return 1;
  }
  // Optional keys after the 22, in any order, each at most once.
  run_configuration optional;
  std::map<std::string, int> optional_lines;
  std::string optional_names;
  for (const optional_key& k : optional_keys())
    optional_names += std::string(optional_names.empty() ? "" : ", ") + k.name;
  while (next < tokens.size()) {
    const token& key = tokens[next++];
    const optional_key* k = find_optional_key(key.text);
    if (k == nullptr) {
      f.error(at(path, key.line, key.column), "unknown key `" + key.text +
                                                  "` after the 22 keys (the master ignores it; the optional keys are " +
                                                  optional_names + ")");
      // Its value, when it has one, is not another key to report.
      if (next < tokens.size() && find_optional_key(tokens[next].text) == nullptr) ++next;
      continue;
    }
    if (!optional_lines.emplace(k->name, key.line).second) {
      f.error(at(path, key.line, key.column), "`" + key.text + "` is given twice");
    }
    if (next >= tokens.size()) {
      f.error(at(path, key.line, key.column), "key `" + key.text + "` has no value");
      break;
    }
    const token& val = tokens[next++];
    if (!take_optional_value(optional, *k, val.text)) {
      f.error(at(path, val.line, val.column), "`" + key.text + "` must be " + k->rule + ", found `" + val.text + "`");
    }
  }
  if (const char* setting = setting_without_sampled_rule(optional)) {
    f.error(line_at(optional_lines[setting]), "`" + std::string(setting) +
                                                  "` is a setting of `training_rule sampled`, but the rule is " +
                                                  optional.training_rule.value_or("specified (the default)"));
  }
  if (optional.rule_seed && !optional.sampled_rule() && optional.share() == 0) {
    f.warning(line_at(optional_lines["rule_seed"]),
              "`rule_seed` seeds the sampled rule and the validation share, and this configuration has neither");
  }
  auto I = [&](const char* k) { return v[k].integer; };
  auto where = [&](const char* k) { return line_at(v[k].line); };

  // The master's rules, then what the learning program adds.
  for (const char* k : {"number_of_training_samples", "number_of_test_samples", "number_of_classes",
                        "number_of_fantasy_particles", "steps", "number_of_modalities", "number_of_hidden_layers",
                        "number_of_max_modspec_hidden_layers", "batchwise_class_sample", "pretrain_epoch"}) {
    if (I(k) <= 0) f.error(where(k), "`" + std::string(k) + "` must be positive, it is " + v[k].text);
  }
  if (I("starting_epoch") < 0 || I("starting_epoch") > 100) {
    f.error(where("starting_epoch"), "`starting_epoch` must be 0 (a fresh run) or a completed epoch 1..100");
  }
  if (I("endepoch") <= 9) {
    f.error(where("endepoch"), "`endepoch` must be at least 10 (it is " + v["endepoch"].text +
                                   "); training always ends after epoch 100 whatever its value");
  }
  if (I("number_of_hidden_layers") <= I("number_of_max_modspec_hidden_layers")) {
    f.error(where("number_of_hidden_layers"), "`number_of_hidden_layers` (" + v["number_of_hidden_layers"].text +
                                                  ") must be greater than `number_of_max_modspec_hidden_layers` (" +
                                                  v["number_of_max_modspec_hidden_layers"].text +
                                                  "): it counts the joint layers too");
  }
  for (const char* k : {"learning_rate", "momentum", "weight_decay"}) {
    const double x = v[k].real;
    if (x == 0.0) {
      f.error(where(k), "`" + std::string(k) + "` must not be 0");
    } else if (fixed6(x) == "0.000000" || fixed6(x) == "-0.000000") {
      f.error(where(k), "`" + std::string(k) + "` " + v[k].text +
                            " reaches the learning program as 0.000000 (the master passes six decimals) and is "
                            "refused there; use at least 0.000001");
    } else if (x < 0) {
      f.warning(where(k), "`" + std::string(k) + "` is negative");
    }
  }
  const std::string model = v["Model_type"].text, method = v["method"].text;
  if (model != "discriminative") {
    std::string lower = model;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    f.warning(where("Model_type"), "`Model_type` is `" + model +
                                       "`, not `discriminative`: the master writes the batch "
                                       "files, trains nothing and ends with status 0" +
                                       (lower == "discriminative" ? " (letter case counts)" : ""));
  }
  if (method != "MF_PMC") {
    f.warning(where("method"),
              "`method` is `" + method + "`, not `MF_PMC`: the master trains nothing and ends with status 0");
  }
  if (I("number_of_fantasy_particles") != I("number_of_classes") * I("batchwise_class_sample")) {
    f.note("number_of_fantasy_particles differs from the batch size " +
           std::to_string(I("number_of_classes") * I("batchwise_class_sample")) +
           ": the particles then start from random classes instead of the first batch's classes");
  }
  fs::path shown = fs::absolute(run_dir).lexically_normal();
  if (shown.filename().empty()) shown = shown.parent_path();
  f.note("relative paths are taken from " + shown.string() +
         ", the directory where master_zornak must run (not the configuration file's directory)");
  // The files can still be checked when the sizes they are read with are usable.
  if (I("number_of_training_samples") <= 0 || I("number_of_test_samples") <= 0 || I("number_of_classes") <= 0 ||
      I("number_of_modalities") <= 0 || I("number_of_max_modspec_hidden_layers") <= 0 ||
      I("number_of_hidden_layers") <= I("number_of_max_modspec_hidden_layers")) {
    out << f.errors() << " error(s), " << f.warnings() << " warning(s)\n";
    return 1;
  }

  const int S_train = static_cast<int>(I("number_of_training_samples"));
  const int S_test = static_cast<int>(I("number_of_test_samples"));
  const int C = static_cast<int>(I("number_of_classes"));
  const int M = static_cast<int>(I("number_of_modalities"));
  const int G = static_cast<int>(I("number_of_max_modspec_hidden_layers"));
  const int J = static_cast<int>(I("number_of_hidden_layers")) - G;

  // The programs that the master starts from its directory.
  for (const char* program : {"learning_zornak.out", "greedy_layerwise_pretraining.out"}) {
    if (std::string(program) == "greedy_layerwise_pretraining.out" && I("starting_epoch") != 0) continue;
    if (::access((run_dir / program).c_str(), X_OK) != 0) {
      f.warning(run_dir.string() + ": ", std::string("./") + program +
                                             " is not there: the master starts it from the directory where it runs "
                                             "(zornak init --link-programs links it)");
    }
  }

  // Output directory.
  const std::string output = resolve_from(run_dir, v["output_path"].text);
  if (v["output_path"].text.size() > 265) {
    f.error(where("output_path"), "`output_path` is longer than 265 characters");
  }
  std::error_code ec;
  if (!fs::is_directory(output, ec)) {
    f.error(where("output_path"),
            "output directory " + output + " does not exist; the programs do not create it (mkdir -p " + output + ")");
  } else if (::access(output.c_str(), W_OK) != 0) {
    f.error(where("output_path"), "output directory " + output + " is not writable");
  } else {
    std::vector<std::string> old;
    for (const fs::directory_entry& e : fs::directory_iterator(output, ec)) {
      const std::string name = e.path().filename().string();
      if (name == "accuracy.ods" || name == "validation.ods" || name.rfind("predicted_", 0) == 0 ||
          name.rfind("final_", 0) == 0 || name.rfind("best_", 0) == 0)
        old.push_back(name);
    }
    std::sort(old.begin(), old.end());
    if (!old.empty() && I("starting_epoch") == 0) {
      f.warning(where("output_path"), "the output directory holds results of an earlier run (" + old.front() +
                                          (old.size() > 1 ? " and " + std::to_string(old.size() - 1) + " more" : "") +
                                          "); accuracy.ods and the prediction files are appended to, not replaced");
    }
    if (I("starting_epoch") > 0) {
      const std::string e = std::to_string(I("starting_epoch"));
      for (const std::string& name : {"parameters_epoch" + e + ".csv", "fantasy_epoch" + e + ".csv"}) {
        if (!fs::exists(fs::path(output) / name)) {
          f.error(where("starting_epoch"), "resuming from epoch " + e + " needs " + (fs::path(output) / name).string() +
                                               ", which is missing (zornak status shows the newest checkpoint)");
        }
      }
    }
  }

  // Training label file (the master's batches).
  const std::string label_path = resolve_from(run_dir, v["train_label_file"].text);
  std::vector<int> batch_labels;
  try {
    int label_classes = 0;
    batch_labels = read_label_file(label_path, &label_classes);
    if (static_cast<int>(batch_labels.size()) != S_train || label_classes != C) {
      f.error(label_path + ":1: ", "header gives " + std::to_string(batch_labels.size()) + " samples and " +
                                       std::to_string(label_classes) + " classes, the configuration " +
                                       std::to_string(S_train) + " and " + std::to_string(C));
    } else {
      bool every_class = true;
      for (int c = 1; c <= C; ++c) {
        if (std::count(batch_labels.begin(), batch_labels.end(), c) == 0) {
          f.error(label_path + ": ", "class " + std::to_string(c) + " has no sample; the batches need every class");
          every_class = false;
        }
      }
      if (every_class && optional.share() > 0) {
        // The master's share, with the batches drawn from the rest.
        std::vector<int> labels = batch_labels, per_class(static_cast<size_t>(C), 0);
        for (int label : labels) ++per_class[label - 1];
        const std::vector<int> held_out = take_validation_share(labels, C, optional.share(), optional.seed());
        if (held_out.empty()) {
          f.error(line_at(optional_lines["validation_share"]),
                  "`validation_share` takes no sample: every class has one training sample");
        } else {
          const int largest = hold_out_samples(labels, per_class, held_out);
          f.note("validation: " + std::to_string(held_out.size()) + " training samples are held out of the batches (" +
                 validation_samples_name + ")");
          if (I("batchwise_class_sample") > largest) {
            f.error(where("batchwise_class_sample"), "`batchwise_class_sample` " + v["batchwise_class_sample"].text +
                                                         " is larger than the largest class left for the batches (" +
                                                         std::to_string(largest) + " samples)");
          }
        }
      }
    }
  } catch (const tool_error& e) {
    f.error(where("train_label_file"), e.what());
  }
  const std::string test_label_path = resolve_from(run_dir, v["test_label_file"].text);
  if (!fs::exists(test_label_path, ec)) {
    f.warning(where("test_label_file"), test_label_path +
                                            " does not exist (the programs do not read it; zornak report "
                                            "uses it for the confusion matrix)");
  }

  // Architecture, as the learning program reads it.
  const std::string arch_path = resolve_from(run_dir, v["architecture_file"].text);
  architecture arch;
  bool arch_ok = false;
  try {
    arch = read_architecture_file(arch_path, M, G, J);
    check_hidden_architecture_for_MDDBM_CrossCov(arch);
    arch_ok = true;
  } catch (const fatal_error& e) {
    // Point at the token the message names, when it has one.
    std::string text = plain(e.what());
    int line = 0;
    const size_t dots = text.rfind("..");
    const size_t space = text.rfind(' ', dots == std::string::npos ? std::string::npos : dots);
    if (space != std::string::npos && dots != std::string::npos && dots > space) {
      line = line_of_token(arch_path, text.substr(space + 1, dots - space - 1));
    }
    f.error(arch_path + (line > 0 ? ":" + std::to_string(line) : "") + ": ",
            text + " (number_of_modalities must be " + std::to_string(M) + ", every layer count at most " +
                std::to_string(G) + ", number_of_joint_hidden_layers " + std::to_string(J) + ")");
  }

  if (arch_ok) {
    for (int m = 0; m < M; ++m) {
      const int top = arch.top(m);
      const int below = arch.modspec_rows(m, top);
      if (below != arch.modspec_nodes[m][top]) {
        f.note("modality " + std::to_string(m + 1) + ": the matrix under the top layer is " + std::to_string(below) +
               " x " + std::to_string(arch.modspec_nodes[m][top]) + ", not square, so it is not orthonormalised");
      }
    }
    // Sample files, as the learning program reads them.
    for (int set = 0; set < 2; ++set) {
      std::vector<std::string> paths;
      for (int m = 0; m < M; ++m) {
        paths.push_back(resolve_from(run_dir, set == 0 ? arch.train_file[m] : arch.test_file[m]));
      }
      sample_set samples(arch, set == 0 ? S_train : S_test);
      std::ostringstream info;
      try {
        read_input_samples(paths, samples, C, info);
      } catch (const fatal_error& e) {
        std::string text = plain(e.what());
        if (text.rfind("23.", 0) == 0) {
          text += std::string(" (the ") + (set == 0 ? "training" : "test") + " set must hold every class 1.." +
                  std::to_string(C) + ")";
        }
        if (text.rfind("22.", 0) == 0) text += " (file count, expected: samples, values, classes)";
        f.error(std::string(set == 0 ? "training" : "test") + " set: ", text);
        continue;
      }
      for (int m = 0; m < M; ++m) {
        try {
          inspect_samples(f, paths[m], read_sample_table(paths[m]));
        } catch (const tool_error& e) {
          f.error("", e.what());
        }
      }
      if (set == 0 && static_cast<int>(batch_labels.size()) == S_train) {
        for (int i = 0; i < S_train; ++i) {
          if (samples.sample_labels[i] + 1 != batch_labels[i]) {
            f.warning(label_path + ": ", "label of sample " + std::to_string(i + 1) + " is " +
                                             std::to_string(batch_labels[i]) + ", the sample file says " +
                                             std::to_string(samples.sample_labels[i] + 1) +
                                             "; the batches would not be balanced");
            break;
          }
        }
      }
    }
  }

  out << f.errors() << " error(s), " << f.warnings() << " warning(s)\n";
  return f.errors() > 0 ? 1 : 0;
}

}  // namespace zornak::tool
