// greedy_layerwise_pretraining: initial parameters for learning_zornak.
//
// Takes the options of the learning program that size the model (-k -n -h -c
// -a -r -g -l -m -w -b -o, as the master passes them) and its own schedule:
//   -p  epochs of every machine (default 50)
//   -B  mini-batch size (default 10)
//   -L  learning rate of the machines (default 0.05)
//   -D  squared-weight penalty of the class layer fit (default 0.0003)
//   -S  seed of the generator (default 20261217)
// -l and -m belong to the learning program's training and are checked only;
// -w is the machines' weight decay. Writes "<out>/initial_parameters.csv" with
// mean_count 0 (see pretraining.h for what it holds).
#include <ctime>
#include <fstream>
#include <iostream>
#include <streambuf>

#include "core/error.h"
#include "core/parent_link.h"
#include "core/text_io.h"
#include "formats/architecture_file.h"
#include "formats/batch_file.h"
#include "formats/output_directory.h"
#include "formats/parameter_file.h"
#include "formats/sample_files.h"
#include "formats/stage_options.h"
#include "model/simd.h"
#include "model/thread_team.h"
#include "pretraining/pretraining.h"

namespace zornak {
namespace {

struct pretraining_options : stage_options {
  pretraining_settings settings;
};

pretraining_options parse_options(int argc, char** argv) {
  pretraining_options o;
  bool seed_valid = true;
  parse_stage_options(argc, argv, "p:B:L:D:S:", o, [&o, &seed_valid](int letter, const char* value) {
    switch (letter) {
      case 'p': o.settings.schedule.epochs = decimal_to_int(value); break;
      case 'B': o.settings.schedule.minibatch = decimal_to_int(value); break;
      case 'L': o.settings.schedule.learning_rate = decimal_to_double(value); break;
      case 'D': o.settings.class_penalty = decimal_to_double(value); break;
      case 'S': {
        const int seed = decimal_to_int(value);
        seed_valid = seed >= 0;
        o.settings.seed = static_cast<std::uint64_t>(seed);
        break;
      }
      default: break;
    }
  });
  o.settings.schedule.weight_decay = o.weight_decay;
  const rbm_schedule& s = o.settings.schedule;
  const bool valid = o.modalities > 0 && o.classes > 0 && o.training_samples > 0 && o.max_modspec_layers > 0 &&
                     o.hidden_layers > o.max_modspec_layers && o.learning_rate > 0 && o.momentum >= 0 &&
                     o.weight_decay >= 0 && !o.architecture_file.empty() && !o.batch_file.empty() &&
                     !o.output_path.empty() && s.epochs > 0 && s.minibatch > 0 && s.learning_rate > 0 &&
                     o.settings.class_penalty >= 0 && seed_valid;
  if (!valid) fail("1. ERROR in given input..\n");
  return o;
}

// What the program prints, also written line by line, each line after the
// wall-clock second it was written in, to the output directory's
// pretraining.log, where `zornak status` follows the pretraining.
class progress_log : public std::streambuf {
 public:
  progress_log(std::ostream& screen, const std::string& path) : screen_(screen), file_(path, std::ios::trunc) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    screen_.put(static_cast<char>(c));
    line_.push_back(static_cast<char>(c));
    if (c == '\n') {
      if (file_) file_ << std::time(nullptr) << ' ' << line_ << std::flush;
      line_.clear();
    }
    return c;
  }
  int sync() override {
    screen_.flush();
    return 0;
  }

 private:
  std::ostream& screen_;
  std::ofstream file_;
  std::string line_;
};

int run(const pretraining_options& o, std::ostream& screen) {
  use_simd_level_from_environment();
  thread_team team(threads_from_environment());
  progress_log log(screen, o.output_path + "/" + pretraining_log_name);
  std::ostream info(&log);
  const architecture arch =
      read_architecture_file(o.architecture_file, o.modalities, o.max_modspec_layers, o.joint_layers());
  check_hidden_architecture_for_MDDBM_CrossCov(arch);
  sample_set training(arch, o.training_samples, false);
  read_input_samples(arch.train_file, training, o.classes, info);
  normalize_input_images(training.sample_values, info, arch.visible_type);
  const batch_table batches = obtain_minibatch_information(o.batch_file);

  parameter_set params(arch, o.classes);
  pretrain(arch, o.classes, training, batches, o.settings, params, info, &team);

  const std::string path = o.output_path + "/" + initial_parameters_name;
  print_parameters_to_file(path, arch, params, {}, 0);
  info << "Pretrained parameters written to " << path << "\n" << std::flush;
  return 0;
}

constexpr const char* usage =
    R"(usage: greedy_layerwise_pretraining.out -k STEPS -n MODALITIES -h HIDDEN_LAYERS -c CLASSES
         -a ARCHITECTURE -r TRAINING_SAMPLES -g MODSPEC_LAYERS -l LEARNING_RATE -m MOMENTUM
         -w WEIGHT_DECAY -b BATCH_FILE -o OUTPUT_DIR [-p EPOCHS] [-B MINIBATCH] [-L RATE] [-D PENALTY] [-S SEED]

Pretrains the model layer by layer (restricted Boltzmann machines), fits the class layer to the pretrained
hidden states and writes OUTPUT_DIR/initial_parameters.csv. The same inputs and options give the same file
(for one instruction-set level; ZORNAK_THREADS and ZORNAK_SIMD as for learning_zornak.out).

  -k, -n, -h, -c, -a, -r, -g, -b, -o  as for learning_zornak.out
  -l, -m  the learning program's rate and momentum: checked, not used
  -w  weight decay of the machines
  -p  epochs of every machine (default 50)        -B  mini-batch size of the machines (default 10)
  -L  learning rate of the machines (default 0.05)
  -D  squared-weight penalty of the class layer fit (default 0.0003)
  -S  seed of the generator (default 20261217)

Usually started by master_zornak from a run configuration. Documentation: README.md and docs/ of the
source tree (docs/tuning.md for the options, docs/messages.md for every numbered message).
)";

}  // namespace
}  // namespace zornak

int main(int argc, char** argv) {
  zornak::end_with_parent_if_asked();
  zornak::report_file_size_limit_as_write_error();
  if (zornak::help_requested(argc, argv)) {
    std::cout << zornak::usage;
    return 0;
  }
  return zornak::run_reporting_errors(std::cout,
                                      [&] { return zornak::run(zornak::parse_options(argc, argv), std::cout); });
}
