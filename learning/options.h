// The command line of learning_zornak.
#pragma once

#include "stage_options.h"
#include "training_loop.h"

namespace zornak {

struct learning_options : stage_options {
  int test_samples = 0;                           // -s
  int fantasy_particles = 0;                      // -f  F
  int end_epoch = 0;                              // -e  validated only; training always ends after epoch 100
  int starting_epoch = 0;                         // -t  0: fresh start; t > 0: resume from the checkpoint of epoch t
  training_rule rule = training_rule::specified;  // -R specified|sampled
  sampled_rule_settings sampled;                  // -S seed, -D discriminative weight, -G Gibbs sweeps
};

// Parses "k:n:h:c:a:r:s:f:g:e:t:l:m:w:b:o:" and validates the values in the
// documented order. Throws fatal_error with "unrecognised input\n" or
// "1. ERROR in given input..\n".
[[nodiscard]] learning_options parse_learning_options(int argc, char** argv);

}  // namespace zornak
