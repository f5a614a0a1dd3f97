// learning_zornak: trains and evaluates the multimodal discriminative deep
// Boltzmann machine from the options on its command line.
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "core/error.h"
#include "core/parent_link.h"
#include "core/text_io.h"
#include "formats/stage_options.h"
#include "learning/options.h"
#include "learning/run.h"

namespace {

constexpr const char* usage =
    R"(usage: learning_zornak.out -k STEPS -n MODALITIES -h HIDDEN_LAYERS -c CLASSES -a ARCHITECTURE
         -r TRAINING_SAMPLES -s TEST_SAMPLES -f FANTASY_PARTICLES -g MODSPEC_LAYERS -e END_EPOCH
         [-t STARTING_EPOCH] -l LEARNING_RATE -m MOMENTUM -w WEIGHT_DECAY -b BATCH_FILE -o OUTPUT_DIR
         [-R specified|sampled [-S SEED] [-D WEIGHT] [-G SWEEPS] [-E EVERY]] [-V VALIDATION_LIST]

Trains the model from OUTPUT_DIR/initial_parameters.csv (or resumes from the checkpoint pair of epoch
STARTING_EPOCH in OUTPUT_DIR) to epoch 100, classifying both sample sets after every epoch.

  -k  mean-field steps                     -n  modalities
  -h  hidden layers (modality-specific bound plus joint)
  -c  classes                              -a  architecture file
  -r  training samples                     -s  test samples
  -f  fantasy particles                    -g  most modality-specific layers of any modality
  -e  end epoch (at least 10; runs end after epoch 100)
  -t  starting epoch (default 0: from initial_parameters.csv)
  -l  learning rate    -m  momentum    -w  weight decay
  -b  batch file                           -o  output directory (must exist)
  -R  training rule: specified (default) or sampled; with sampled, -S seed, -D discriminative weight
      (default 100), -G Gibbs sweeps (default 1) and -E EVERY (default 1): the training set is classified
      only at epoch 0, every EVERY-th epoch and epoch 100 (the test set after every epoch)
  -V  a list of validation samples, classified after every epoch (validation.ods, best_parameters.csv)

Environment: ZORNAK_THREADS (threads, default every core), ZORNAK_SIMD (baseline, avx2 or avx512).
Usually started by master_zornak from a run configuration. Documentation: README.md and docs/ of the
source tree (docs/tuning.md for the options, docs/messages.md for every numbered message).
)";

}  // namespace

int main(int argc, char** argv) {
  zornak::end_with_parent_if_asked();
  zornak::report_file_size_limit_as_write_error();
  if (zornak::help_requested(argc, argv)) {
    std::cout << usage;
    return 0;
  }
  std::srand(static_cast<unsigned>(std::time(nullptr)));  // the fantasy particles draw from rand()
  return zornak::run_reporting_errors(
      std::cout, [&] { return zornak::run_learning(zornak::parse_learning_options(argc, argv), std::cout); });
}
