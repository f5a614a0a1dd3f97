#include "options.h"

#include <string>

#include "error.h"

namespace zornak {

learning_options parse_learning_options(int argc, char** argv) {
  learning_options o;
  parse_stage_options(argc, argv, "s:f:e:t:R:S:D:G:", o, [&o](int letter, const char* value) {
    switch (letter) {
      case 's': o.test_samples = decimal_to_int(value); break;
      case 'f': o.fantasy_particles = decimal_to_int(value); break;
      case 'e': o.end_epoch = decimal_to_int(value); break;
      case 't': o.starting_epoch = decimal_to_int(value); break;
      case 'R': o.rule = std::string(value) == "sampled" ? training_rule::sampled : training_rule::specified; break;
      case 'S': o.sampled.seed = std::stoull(value); break;
      case 'D': o.sampled.discriminative_weight = decimal_to_double(value); break;
      case 'G': o.sampled.gibbs_sweeps = decimal_to_int(value); break;
    }
  });
  const bool valid = o.steps != 0 && o.modalities != 0 && o.hidden_layers != 0 &&
                     o.hidden_layers > o.max_modspec_layers && o.classes != 0 && o.training_samples != 0 &&
                     o.test_samples != 0 && o.fantasy_particles != 0 && o.max_modspec_layers != 0 && o.end_epoch > 9 &&
                     o.learning_rate != 0.0 && o.momentum != 0.0 && o.weight_decay != 0.0 && o.batch_given &&
                     o.architecture_given && o.output_given;
  if (!valid) fail("1. ERROR in given input..\n");
  // Sizes must be positive to size arrays, and a checkpoint epoch lies in
  // 0..100; the non-zero rules above do not cover these.
  if (o.steps < 0 || o.modalities < 0 || o.classes < 0 || o.training_samples < 0 || o.test_samples < 0 ||
      o.fantasy_particles < 0 || o.max_modspec_layers < 0) {
    fail("1. ERROR in given input..\n");
  }
  if (o.starting_epoch < 0 || o.starting_epoch > 100) {
    fail(format_message("56. ERROR starting epoch %d is outside 0..100..\n", o.starting_epoch));
  }
  return o;
}

}  // namespace zornak
