#include "options.h"

#include <getopt.h>

#include <climits>
#include <cstdlib>

#include "error.h"

namespace zornak {

int decimal_to_int(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

double decimal_to_double(const char* text) { return std::strtod(text, nullptr); }

learning_options parse_learning_options(int argc, char** argv) {
  learning_options o;
  bool architecture_given = false, batch_given = false, output_given = false;
  optind = 0;  // a full re-initialisation, so the parser can run more than once
  int option;
  while ((option = getopt(argc, argv, "k:n:h:c:a:r:s:f:g:e:t:l:m:w:b:o:")) != -1) {
    switch (option) {
      case 'k': o.steps = decimal_to_int(optarg); break;
      case 'n': o.modalities = decimal_to_int(optarg); break;
      case 'h': o.hidden_layers = decimal_to_int(optarg); break;
      case 'c': o.classes = decimal_to_int(optarg); break;
      case 'a': o.architecture_file = optarg; architecture_given = true; break;
      case 'r': o.training_samples = decimal_to_int(optarg); break;
      case 's': o.test_samples = decimal_to_int(optarg); break;
      case 'f': o.fantasy_particles = decimal_to_int(optarg); break;
      case 'g': o.max_modspec_layers = decimal_to_int(optarg); break;
      case 'e': o.end_epoch = decimal_to_int(optarg); break;
      case 't': o.starting_epoch = decimal_to_int(optarg); break;
      case 'l': o.learning_rate = decimal_to_double(optarg); break;
      case 'm': o.momentum = decimal_to_double(optarg); break;
      case 'w': o.weight_decay = decimal_to_double(optarg); break;
      case 'b': o.batch_file = optarg; batch_given = true; break;
      case 'o': o.output_path = optarg; output_given = true; break;
      default: fail("unrecognised input\n");
    }
  }
  const bool valid = o.steps != 0 && o.modalities != 0 && o.hidden_layers != 0 &&
                     o.hidden_layers > o.max_modspec_layers && o.classes != 0 && o.training_samples != 0 &&
                     o.test_samples != 0 && o.fantasy_particles != 0 && o.max_modspec_layers != 0 &&
                     o.end_epoch > 9 && o.learning_rate != 0.0 && o.momentum != 0.0 && o.weight_decay != 0.0 &&
                     batch_given && architecture_given && output_given;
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
