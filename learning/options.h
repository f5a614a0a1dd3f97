// The command line of learning_zornak.
#pragma once

#include <string>

#include "formats/kept_epoch_files.h"
#include "formats/stage_options.h"
#include "training/training_loop.h"

namespace zornak {

struct learning_options : stage_options {
  int test_samples = 0;                           // -s
  int fantasy_particles = 0;                      // -f  F
  int end_epoch = 0;                              // -e  the specified rule always ends after epoch 100, the
                                                  //     sampled rule after epoch min(-e, 100)
  int starting_epoch = 0;                         // -t  0: fresh start; t > 0: resume from the checkpoint of epoch t
  training_rule rule = training_rule::specified;  // -R specified|sampled
  sampled_rule_settings sampled;                  // -S seed, -D weight, -G sweeps, -X input dropout, -H hidden
                                                  // dropout, -W class warm-up, -Y class weight decay (only with
                                                  // -R sampled)
  int average_epochs = 0;                         // -A N (only with -R sampled): evaluation with the parameters'
                                                  // average over N epochs; 0: the parameters themselves
  int train_evaluation_every = 1;                 // -E N (only with -R sampled): the training set classified at
                                                  // epoch 0, every multiple of N and the last epoch
  std::string validation_list;                    // -V: the validation sample list; empty: none
  validation_criterion criterion = validation_criterion::cross_entropy;  // -C (only with -V)
  int patience = 0;  // -P N (only with -V): training stops once N epochs have not improved on the best; 0: never
  kept_epoch_files kept = kept_epoch_files::all;  // -K all|chosen_and_last (only with -R sampled)
};

// Parses "k:n:h:c:a:r:s:f:g:e:t:l:m:w:b:o:" and the optional
// "R:S:D:G:E:V:C:P:X:H:W:Y:A:K:", and validates the values: the sixteen in the
// documented order ("unrecognised input\n" or "1. ERROR in given input..\n"),
// then the optional ones, each taken whole (message 72 for a value that is not
// one, 73 for a setting of the sampled rule without -R sampled or of the
// validation without -V).
[[nodiscard]] learning_options parse_learning_options(int argc, char** argv);

}  // namespace zornak
