/*
 * Turns sample and label files into a run directory: an architecture file, a run configuration, an
 * output directory and, on request, links to the programs. Control passes once through the steps
 * in run_init: find the files, check the options, read the data, size the open settings, derive
 * the batches, rewrite the paths, then write and report. Sizing yields a filled-in copy of the
 * options, and later steps must use that copy, because the original may still hold 0 or a negative
 * number for an unset value. Problems found here end in fail_tool, which the code relies on not to
 * return.
 */
#include "zornak/init.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>

#include "core/text_io.h"
#include "formats/architecture_file.h"
#include "formats/batch_files.h"
#include "formats/label_file.h"
#include "formats/parameter_file.h"
#include "formats/run_configuration.h"
#include "formats/sample_files.h"
#include "zornak/check.h"
#include "zornak/common.h"
#include "zornak/sized_defaults.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

// Modalities are numbered from 1 without gaps, since the first missing file ends the search: with
// files for modalities 1 and 3 only the first is returned. An empty result means that modality 1
// is missing, and the caller decides what that means.
std::vector<std::string> numbered_files(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> files;
  for (int m = 1;; ++m) {
    const fs::path p = fs::path(dir) / sample_file_name(prefix, m);
    if (!fs::exists(p)) break;
    files.push_back(p.string());
  }
  return files;
}

// The value as the master passes it on ("%lf"): it must not become 0.
void check_six_decimals(double value, const char* option) {
  // The comparison is on the formatted text rather than on the number, so it catches a small
  // non-zero value such as 0.0000001 as well as a plain 0.
  if (fixed6(value) == "0.000000") {
    fail_tool(std::string(option) + " " + shortest(value) +
              " would reach the learning program as 0.000000 (six decimals) and be refused; use at least 0.000001");
  }
}

// Resolves the running program through Linux's /proc, so the result does not depend on the current
// directory or PATH. An empty path stands for a link that could not be read.
fs::path own_directory() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

// The sizes that the data decide.
struct data_sizes {
  // run_init fills this struct by position, and every field is an int: a changed order here still
  // compiles there but would swap the counts.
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
  // Keys are given as pointers to members of run_configuration, so a misspelt key does not
  // compile. The options must already be sized, or an open setting would be written as 0 or less.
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
  // The joint layer counts as one more hidden layer: with 2 modality-specific layers this writes
  // 3, and the next key 2. architecture_text takes its layer counts from the same option, so the
  // two files agree.
  configuration.set(&rc::number_of_hidden_layers, std::to_string(o.layers + 1));
  configuration.set(&rc::number_of_max_modspec_hidden_layers, std::to_string(o.layers));
  configuration.set(&rc::batchwise_class_sample, std::to_string(o.batchwise_class_sample));
  // Epochs are still 0 here under the specified rule, because size_options fills them for the
  // sampled rule only; that rule then gets MAXEPOCH.
  configuration.set(&rc::endepoch, std::to_string(o.epochs > 0 ? o.epochs : MAXEPOCH));
  configuration.set(&rc::learning_rate, shortest(o.learning_rate));
  configuration.set(&rc::momentum, shortest(o.momentum));
  configuration.set(&rc::weight_decay, fixed6(o.weight_decay));
  configuration.set(&rc::architecture_file, architecture_file_name);
  configuration.set(&rc::train_label_file, train_labels);
  configuration.set(&rc::test_label_file, test_labels);
  configuration.set(&rc::output_path, o.output_path);
  configuration.set(&rc::starting_epoch, "0");
  configuration.set(&rc::pretrain_epoch, std::to_string(o.pretrain_epochs));
  if (o.pretrain_batch > 0) configuration.set(&rc::pretrain_batch, std::to_string(o.pretrain_batch));
  // The training rule; with the sampled rule, the values of its settings
  // that held-out data gained most from, measured on the validation share of
  // digits and of Fashion-MNIST (docs/tuning.md); the seed where a chain or
  // the validation share uses it. A run keeps only the chosen and the last
  // epoch's files: the report, status and a resume need no more.
  const bool sampled = o.rule == "sampled";
  configuration.set(&rc::training_rule, o.rule);
  // Walks the optional keys and writes the initial value of those that apply. A key of scope seed
  // applies with the sampled rule or with a validation share, one of scope sampled_rule with the
  // sampled rule alone; a key of another scope, or without an initial value, is passed over.
  for (const configuration_key& k : optional_keys()) {
    const bool applies =
        k.scope == key_scope::seed ? sampled || share > 0 : sampled && k.scope == key_scope::sampled_rule;
    if (k.init_value != nullptr && applies) configuration.set(k.field, k.init_value);
  }
  if (sampled) {
    configuration.set(&rc::discriminative_weight, shortest(o.discriminative_weight));
    if (!o.keep_epoch_files.empty()) configuration.set(&rc::keep_epoch_files, o.keep_epoch_files);
  }
  // Seed 0 is a real seed, so only a negative value counts as not given; the key is then left to
  // the loop above.
  if (o.seed >= 0) configuration.set(&rc::rule_seed, std::to_string(o.seed));
  configuration.set(&rc::validation_share, shortest(share));
  if (share > 0) configuration.set(&rc::validation_criterion, "cross_entropy");
  // A patience of 0 means no early stop and is expressed by leaving the key out, as is a training
  // evaluation at every epoch below.
  if (o.patience > 0) configuration.set(&rc::patience, std::to_string(o.patience));
  if (sampled && o.train_evaluation_every > 1) {
    configuration.set(&rc::train_evaluation_every, std::to_string(o.train_evaluation_every));
  }
  return configuration.text();
}

// The files init reads: the sample files of every modality and the label files.
struct data_files {
  std::vector<std::string> train, test;
  std::string train_labels, test_labels;
};

// Explicit lists win over the data folder, separately for each set and each label file, so the two
// sources can be mixed. The label paths are only put together here; whether a file can be read
// shows later.
data_files find_data_files(const init_options& o) {
  data_files files{o.train, o.test, o.train_labels, o.test_labels};
  if (files.train.empty()) files.train = numbered_files(o.data_dir, "train");
  if (files.test.empty()) files.test = numbered_files(o.data_dir, "test");
  if (files.train.empty()) {
    fail_tool("no training sample files: " + (fs::path(o.data_dir) / sample_file_name("train", 1)).string() +
              " is missing (give --data-dir or --train)");
  }
  // From here on both lists have the same length and are not empty, which lets read_data_shape
  // index them with one counter.
  if (files.test.size() != files.train.size()) {
    fail_tool(std::to_string(files.train.size()) + " training sample files but " + std::to_string(files.test.size()) +
              " test sample files: every modality needs both");
  }
  if (files.train_labels.empty()) files.train_labels = (fs::path(o.data_dir) / label_file_name("train")).string();
  if (files.test_labels.empty()) files.test_labels = (fs::path(o.data_dir) / label_file_name("test")).string();
  return files;
}

// The settings that come from the options alone: checked, with the
// validation share and the visible type chosen.
struct chosen_settings {
  // Provisional after check_settings: size_options replaces it with the final share, so nothing
  // may be written from it before that.
  double share = 0;
  std::string visible_type;
};

// Runs before any sample file is read, so a wrong option fails quickly. It accepts the values that
// stand for an unset option (0, or -1 for patience), which size_options replaces once the data are
// known.
chosen_settings check_settings(const init_options& o) {
  check_six_decimals(o.learning_rate, "--learning-rate");
  check_six_decimals(o.momentum, "--momentum");
  check_six_decimals(o.weight_decay, "--weight-decay");
  if (o.rule != "specified" && o.rule != "sampled") fail_tool("--rule must be specified or sampled, not " + o.rule);
  if (o.batchwise_class_sample < 0) fail_tool("--batchwise-class-sample must be at least 1 (0: from the data)");
  if (o.pretrain_epochs < 0) fail_tool("--pretrain-epochs must be at least 1 (0: from the data)");
  if (o.pretrain_batch < 0) fail_tool("--pretrain-batch must be at least 1 (0: from the data)");
  if (!o.keep_epoch_files.empty() && o.rule != "sampled") {
    fail_tool("--keep-epoch-files is a setting of the sampled rule (--rule sampled)");
  }
  chosen_settings chosen;
  // A given share wins, 0 included; otherwise the sampled rule starts from 0.1 and the specified
  // rule from none. The checks on patience and seed below depend on this value.
  chosen.share = o.validation_share >= 0 ? o.validation_share : o.rule == "sampled" ? 0.1 : 0.0;
  if (chosen.share >= 0.5) fail_tool("--validation-share must be below 0.5, not " + shortest(chosen.share));
  if (o.epochs != 0 && o.rule != "sampled") {
    fail_tool("--epochs is a setting of the sampled rule (--rule sampled); the specified rule always trains " +
              std::to_string(MAXEPOCH) + " epochs");
  }
  // 0 has to pass, since it leaves the number to the data; a negative number falls below 10 and is
  // refused here.
  if (o.epochs != 0 && (o.epochs < 10 || o.epochs > MAXEPOCH)) {
    fail_tool("--epochs must be from 10 to " + std::to_string(MAXEPOCH) + ", not " + std::to_string(o.epochs));
  }
  if (o.patience < -1) fail_tool("--patience must be at least 1 (0: none), not " + std::to_string(o.patience));
  // The default patience of -1 passes even without a share, because only a number of epochs asked
  // for by the user needs one.
  if (o.patience > 0 && !(chosen.share > 0)) {
    fail_tool("--patience needs a validation share to stop by (--validation-share above 0)");
  }
  if (o.train_evaluation_every != 0 && o.rule != "sampled") {
    fail_tool("--train-evaluation-every is a setting of the sampled rule (--rule sampled)");
  }
  if (o.train_evaluation_every < 0) {
    fail_tool("--train-evaluation-every must be at least 1 (0: from the data), not " +
              std::to_string(o.train_evaluation_every));
  }
  // The seed defaults to -1, so this fires only for a seed the user gave that nothing would use:
  // the specified rule without a validation share.
  if (o.seed >= 0 && o.rule != "sampled" && !(chosen.share > 0)) {
    fail_tool(
        "--seed seeds the sampled rule's chains and the validation share: it needs --rule sampled or a "
        "--validation-share above 0");
  }
  // Features that convert scaled to [0, 1] are taken as given: rescaling
  // each row by itself would mix features of different scales.
  chosen.visible_type = o.visible_type;
  if (chosen.visible_type == "auto") {
    std::error_code missing;
    // The overload with an error code does not throw: a folder that can not be examined counts as
    // one without scaling.csv, and auto becomes real.
    chosen.visible_type = fs::exists(fs::path(o.data_dir) / "scaling.csv", missing) ? scaled_visible_type : "real";
  }
  // Tested after auto is resolved, so the functions that follow meet only real or scaled.
  if (chosen.visible_type != "real" && chosen.visible_type != scaled_visible_type) {
    fail_tool("--visible-type must be auto, real or scaled, not " + chosen.visible_type);
  }
  return chosen;
}

// Under visible type scaled every value must already lie in [0, 1].
void check_scaled_values(const sample_file& file, const std::string& path) {
  // Written as a negated range test so that NaN is caught too: each comparison with NaN is false,
  // and x < 0 || x > 1 would let it through.
  const auto outside =
      std::find_if(file.rows.begin(), file.rows.end(), [](double x) { return !(x >= 0.0 && x <= 1.0); });
  if (outside == file.rows.end()) return;
  // The rows lie one after another in a single array, so the sample number follows from the
  // position: with 3 values per sample, index 7 gives 7 / 3 + 1 = sample 3, counted from 1.
  fail_tool(path + ": sample " + std::to_string((outside - file.rows.begin()) / file.values + 1) + " holds " +
            shortest(*outside) +
            ", outside [0, 1]: visible type scaled takes the values as given (convert --scale minmax writes them "
            "so); give --visible-type real to rescale every row instead");
}

// What the data say: the sizes of every modality and set, and the training
// samples of every class.
struct data_shape {
  std::vector<int> visible;  // per modality
  int training = 0, test = 0, classes = 0;
  // Index 0 holds class 1: the labels count from 1, the vector from 0.
  std::vector<int> per_class;
  std::vector<int> labels;  // of the training samples, 1-based
  int modalities() const { return static_cast<int>(visible.size()); }
};

// Reads both sets of every modality and makes sure they describe the same samples and classes.
// Modality 1 sets the reference, and the others are held against it; only the number of values per
// sample may differ between modalities, not between the training and test file of one.
data_shape read_data_shape(const data_files& files, const std::string& visible_type) {
  data_shape shape;
  for (size_t m = 0; m < files.train.size(); ++m) {
    const std::string modality = "modality " + std::to_string(m + 1);
    sample_file a, b;
    try {
      a = read_sample_file(files.train[m], static_cast<int>(m) + 1, label_column::required);
      b = read_sample_file(files.test[m], static_cast<int>(m) + 1, label_column::required);
    } catch (const fatal_error& e) {
      fail_tool(sample_file_error(e));
    }
    if (a.values != b.values) {
      fail_tool(modality + ": " + files.train[m] + " has " + std::to_string(a.values) + " values per sample, " +
                files.test[m] + " has " + std::to_string(b.values));
    }
    // Has to come before the comparisons below and before push_back, since it replaces the whole
    // shape, the list of visible counts included. For modality 1 the comparisons then still test
    // its test file against its training file's class count.
    if (m == 0) shape = {{}, a.samples, b.samples, a.classes, {}, {}};
    if (a.samples != shape.training || b.samples != shape.test)
      fail_tool(modality + ": the sample counts differ from modality 1's");
    if (a.classes != shape.classes || b.classes != shape.classes)
      fail_tool(modality + ": the class counts differ from modality 1's");
    shape.visible.push_back(a.values);
    if (visible_type == scaled_visible_type) {
      check_scaled_values(a, files.train[m]);
      check_scaled_values(b, files.test[m]);
    }
  }
  label_file labels;
  try {
    labels = read_label_file(files.train_labels, 0, 0);
  } catch (const fatal_error& e) {
    fail_tool(e);
  }
  // The per-class counts below are sized by the sample files but filled from the label file, so
  // both must agree before any label is used as an index.
  if (static_cast<int>(labels.labels.size()) != shape.training || labels.classes != shape.classes) {
    fail_tool(files.train_labels + ":1: header says " + std::to_string(labels.labels.size()) + " samples of " +
              std::to_string(labels.classes) + " classes, the sample files " + std::to_string(shape.training) + " of " +
              std::to_string(shape.classes));
  }
  shape.per_class.assign(static_cast<size_t>(shape.classes), 0);
  for (int label : labels.labels) ++shape.per_class[label - 1];
  shape.labels = labels.labels;
  // A batch is planned with the same number of samples from every class, which a class without
  // samples could not supply.
  for (int c = 0; c < shape.classes; ++c) {
    if (shape.per_class[c] == 0) {
      fail_tool(files.train_labels + ": class " + std::to_string(c + 1) + " has no training sample");
    }
  }
  return shape;
}

// The model and batch sizes init chooses for the data.
struct model_shape {
  int hidden = 0, joint = 0;
  int batch = 0, fantasy = 0, batches = 0;
};

// (o holds the sized settings.)
model_shape choose_model(const init_options& o, const data_shape& data) {
  model_shape model;
  model.hidden = o.hidden;
  model.joint = o.joint;
  const int s = o.batchwise_class_sample;
  model.batch = data.classes * s;
  model.fantasy = o.fantasy_particles > 0 ? o.fantasy_particles : model.batch;
  const int largest_class = *std::max_element(data.per_class.begin(), data.per_class.end());
  // The largest class decides the length of an epoch. With 103 samples at 5 per batch this is
  // 20.6, rounded up to 21; without the cast the integer division would give 20 and leave 3
  // samples over.
  model.batches = static_cast<int>(std::ceil(static_cast<double>(largest_class) / s));
  return model;
}

// The options with every setting left to the data sized by it, and the
// validation share chosen.
struct sized_options {
  init_options options;
  sized_settings sized;
  std::string text;  // what was sized and why
};

// Fills the open settings in a copy of the options, where a value the user gave stays. It also
// changes the caller's chosen settings: the validation share is final only after this call.
sized_options size_options(const init_options& o, const data_shape& data, chosen_settings& chosen) {
  const bool share_sized = o.validation_share < 0 && o.rule == "sampled";
  const data_size size{data.visible, data.per_class};
  // A share of -1 asks size_settings to choose one; otherwise the share already settled is handed
  // in, so that the other sizes can take it into account.
  sized_options result{o, size_settings(size, share_sized ? -1.0 : chosen.share), {}};
  const sized_settings& s = result.sized;
  init_options& e = result.options;
  chosen.share = s.validation_share;
  if (e.hidden <= 0) e.hidden = s.hidden;
  // A joint size left open follows a hidden size the user gave: 10 becomes 20 and is raised to 32,
  // 100 gives 200, and 200 becomes 400 and is cut to 256. The test reads o.hidden because e.hidden
  // has been filled by now and no longer tells who chose it.
  if (e.joint <= 0) e.joint = o.hidden > 0 ? std::clamp(2 * e.hidden, 32, 256) : s.joint;
  if (e.batchwise_class_sample <= 0) e.batchwise_class_sample = s.batchwise_class_sample;
  if (e.pretrain_epochs <= 0) e.pretrain_epochs = s.pretrain_epochs;
  if (e.pretrain_batch <= 0) e.pretrain_batch = s.pretrain_batch;
  // Compared with < where the others use <=, since a patience of 0 is a choice of the user (no
  // early stop) and must survive.
  if (e.patience < 0) e.patience = s.patience;
  if (e.rule == "sampled") {
    if (e.epochs <= 0) e.epochs = s.epochs;
    if (e.train_evaluation_every <= 0) e.train_evaluation_every = s.train_evaluation_every;
  }
  // A second copy that carries the values going into the files, so that the report text receives
  // both what the data suggested and what is used.
  sized_settings written = s;
  written.batchwise_class_sample = e.batchwise_class_sample;
  written.pretrain_epochs = e.pretrain_epochs;
  written.pretrain_batch = e.pretrain_batch;
  written.patience = e.patience;
  if (e.rule == "sampled") {
    written.epochs = e.epochs;
    written.train_evaluation_every = e.train_evaluation_every;
  }
  result.text = sized_settings_text(size, s, written, share_sized, e.rule == "sampled");
  return result;
}

// Every path as seen from the run directory. The architecture file and the
// run configuration separate their fields by white space: a path holding any
// can not be written there.
data_files paths_from_run(const init_options& o, const data_files& files) {
  // The test is on the relative path, the one that gets written. A space in a folder above both
  // the data and the run directory does no harm when the path between them, such as ../a.txt, has
  // none.
  auto from_run = [&](const std::string& p) {
    const std::string relative = relative_to(p, o.run_dir);
    if (holds_white_space(relative)) {
      fail_tool("the path " + shell_quote(relative) + " (as seen from the run directory " + shell_quote(o.run_dir) +
                ") holds white space, which the architecture file and the run configuration can not hold: their "
                "fields are separated by white space. Move or link the data, or the run directory, to a path "
                "without white space");
    }
    return relative;
  };
  data_files relative;
  for (const std::string& p : files.train) relative.train.push_back(from_run(p));
  for (const std::string& p : files.test) relative.test.push_back(from_run(p));
  relative.train_labels = from_run(files.train_labels);
  relative.test_labels = from_run(files.test_labels);
  // The output path is already relative to the run directory, so it is tested as it stands.
  if (holds_white_space(o.output_path)) {
    fail_tool("--output-path " + shell_quote(o.output_path) +
              " holds white space, which the run configuration can not hold");
  }
  return relative;
}

// Gives every modality the same stack: 2 modalities, 2 layers and 64 hidden nodes make
// modspec_nodes {{64, 64}, {64, 64}}, under a single joint layer. Only the visible counts and the
// files differ between modalities.
std::string architecture_text(const init_options& o, const data_shape& data, const model_shape& model,
                              const std::string& visible_type, const data_files& relative) {
  architecture arch;
  arch.modalities = data.modalities();
  arch.max_modspec_layers = o.layers;
  arch.joint_layers = 1;
  arch.visible_nodes = data.visible;
  arch.visible_type.assign(static_cast<size_t>(arch.modalities), visible_type);
  arch.train_file = relative.train;
  arch.test_file = relative.test;
  arch.modspec_layers.assign(static_cast<size_t>(arch.modalities), o.layers);
  arch.modspec_nodes.assign(static_cast<size_t>(arch.modalities),
                            std::vector<int>(static_cast<size_t>(o.layers), model.hidden));
  arch.joint_nodes = {model.joint};
  return format_architecture_file(arch);
}

// The run directory with its output directory, the architecture file and the
// run configuration (not over earlier ones without --force).
void write_run_files(const init_options& o, const std::string& architecture, const std::string& configuration) {
  std::error_code ec;
  // The error code is not looked at; the directory test after it decides, so a directory that
  // already exists is as good as a new one.
  fs::create_directories(o.run_dir, ec);
  if (!fs::is_directory(o.run_dir)) fail_tool("run directory " + o.run_dir + " can not be created");
  const fs::path architecture_path = fs::path(o.run_dir) / architecture_file_name;
  const fs::path configuration_path = fs::path(o.run_dir) / run_configuration_name;
  // Both names are tested before either file is written: an existing configuration thus also
  // protects the architecture file from being replaced alone.
  for (const fs::path& p : {architecture_path, configuration_path}) {
    if (fs::exists(p) && !o.force) fail_tool(p.string() + " exists; give --force to replace it");
  }
  // Joining paths this way lets an absolute output path replace the run directory instead of being
  // appended to it.
  const fs::path output = fs::path(o.run_dir) / o.output_path;
  fs::create_directories(output, ec);
  if (!fs::is_directory(output)) fail_tool("output directory " + output.string() + " can not be created");
  if (!write_file_atomically(architecture_path.string(), architecture)) {
    fail_tool(architecture_path.string() + " can not be written");
  }
  if (!write_file_atomically(configuration_path.string(), configuration)) {
    fail_tool(configuration_path.string() + " can not be written");
  }
}

// Symbolic links to the three programs beside this one (kept where a file of
// the name exists).
void link_programs(const init_options& o, std::ostream& progress) {
  const fs::path bin = own_directory();
  std::error_code ec;
  for (const char* program : {"master_zornak", "learning_zornak.out", "greedy_layerwise_pretraining.out"}) {
    const fs::path source = bin / program, link = fs::path(o.run_dir) / program;
    if (!fs::exists(source)) fail_tool(std::string(program) + " is not beside zornak (" + bin.string() + ")");
    // An existing link is renewed, so it points to the programs beside the current zornak. This
    // must precede the test below, because exists follows links: a dangling one would look absent
    // and then make create_symlink fail.
    if (fs::is_symlink(link)) fs::remove(link, ec);
    if (fs::exists(link)) {
      progress << "note: " << link.string() << " exists and is kept\n";
      continue;
    }
    fs::create_symlink(source, link, ec);
    if (ec) fail_tool(link.string() + " can not be created: " + ec.message());
  }
}

void print_summary(const init_options& o, const data_shape& data, const model_shape& model,
                   const chosen_settings& chosen, const std::string& sized, std::ostream& out) {
  const fs::path run_dir(o.run_dir);
  out << "wrote " << (run_dir / architecture_file_name).string() << " and "
      << (run_dir / run_configuration_name).string() << "\n";
  out << "  " << data.modalities() << " modalities of";
  for (int v : data.visible) out << " " << v;
  out << " values; " << o.layers << " modality-specific layers of " << model.hidden << " nodes each, 1 joint layer of "
      << model.joint << " nodes\n";
  out << "  " << data.classes << " classes; batches of " << model.batch << " (" << o.batchwise_class_sample
      << " per class), " << model.batches << " batches per epoch; " << model.fantasy << " fantasy particles\n";
  // With 1 layer of 64 nodes and modalities of 64 and 100 values, the note appears because of the
  // second one.
  if (o.layers == 1 &&
      std::any_of(data.visible.begin(), data.visible.end(), [&](int v) { return v != model.hidden; })) {
    out << "  note: with one layer the matrix under a top layer is square only where the visible count equals "
        << model.hidden << ", so the orthonormalising step skips the other modalities\n";
  }
  out << sized;
  out << "  visible type " << chosen.visible_type
      << (chosen.visible_type == "real" ? ": every sample row is rescaled by its own minimum and maximum\n"
                                        : ": the values (in [0, 1]) are taken as given\n");
  out << "  training rule " << o.rule << "; "
      << (chosen.share > 0
              ? "validation share " + shortest(chosen.share) + " of every class chooses best_parameters.csv\n"
              : std::string("no validation share\n"));
  if (chosen.share > 0) {
    // The samples the master will hold out, drawn as it draws them (init
    // writes rule_seed 1).
    const std::string small = small_validation_share(data.labels, data.classes,
                                                     take_validation_share(data.labels, data.classes, chosen.share, 1));
    if (!small.empty()) out << "  warning: " << small << " (--validation-share)\n";
  }
  out << "  output directory " << (run_dir / o.output_path).string() << " (paths are relative to " << o.run_dir
      << ")\n";
  // The directory is quoted so that the line can be pasted into a shell. The configuration's name
  // is spelled out here and has to stay equal to run_configuration_name.
  out << "next:\n  cd " << shell_quote(o.run_dir)
      << " && zornak check run_configuration.txt && zornak run run_configuration.txt\n";
}

}  // namespace

// The order matters: the visible type must be known before the samples are read, the data before
// the sizes, the sizes before the batches. Paths and both texts are complete before
// write_run_files creates anything, so a refused option, data file or path leaves the run
// directory untouched.
int run_init(const init_options& o, std::ostream& out, std::ostream& progress) {
  const data_files files = find_data_files(o);
  chosen_settings chosen = check_settings(o);
  const data_shape data = read_data_shape(files, chosen.visible_type);
  const sized_options sized = size_options(o, data, chosen);
  const init_options& e = sized.options;
  const model_shape model = choose_model(e, data);
  const data_files relative = paths_from_run(e, files);
  const std::string configuration =
      configuration_text(e, {data.modalities(), data.training, data.test, data.classes, model.fantasy}, chosen.share,
                         relative.train_labels, relative.test_labels);
  write_run_files(e, architecture_text(e, data, model, chosen.visible_type, relative), configuration);
  if (e.link_programs) link_programs(e, progress);
  print_summary(e, data, model, chosen, sized.text, out);
  return 0;
}

}  // namespace zornak::tool
