// The command line of learning_zornak.
#pragma once

#include <string>

#include "formats/kept_epoch_files.h"
#include "formats/run_configuration.h"
#include "formats/run_state.h"
#include "formats/stage_options.h"
#include "formats/validation_report.h"
#include "training/training_loop.h"

namespace zornak {

struct learning_options : stage_options {
  int test_samples = 0;       // -s
  int fantasy_particles = 0;  // -f  F
  int end_epoch = 0;          // -e  the specified rule always ends after epoch 100, the
                              //     sampled rule after epoch min(-e, 100)
  int starting_epoch = 0;     // -t  0: fresh start; t > 0: resume from the checkpoint of epoch t
  // The optional keys of the run configuration that came as their letters
  // (configuration_key::letter), each checked by its rule; the others are
  // empty. setting_value gives a value or its default.
  run_configuration settings;
  std::string validation_list;  // -V: the validation sample list; empty: none
  // What the names given stand for.
  training_rule rule = training_rule::specified;
  validation_criterion criterion = validation_criterion::cross_entropy;
  kept_epoch_files kept = kept_epoch_files::all;
};

// Parses "k:n:h:c:a:r:s:f:g:e:t:l:m:w:b:o:", the letters of the optional
// keys and -V, and validates the values: the sixteen in the documented order
// ("unrecognised input\n" or "1. ERROR in given input..\n"), then the
// optional ones, each taken whole by its key's rule (message 72 for a value
// that is not one, 73 for a setting of the sampled rule without -R sampled
// or of the validation without -V).
[[nodiscard]] learning_options parse_learning_options(int argc, char** argv);

// The identity of a run with these options on these batches, as its run
// states record it.
[[nodiscard]] run_identity identity_of(const learning_options& options, const batch_table& batches);

// The text of --help: the sixteen options, then every optional one.
[[nodiscard]] std::string learning_usage();

}  // namespace zornak
