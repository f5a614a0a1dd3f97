/*
 * Turns a stage program's argument vector into a stage_options and hands the letters outside the
 * shared set to the caller's callback. help_requested scans argv by itself without getopt, so it
 * can run first. parse_stage_options then walks the options in order, so a repeated letter keeps
 * its last value.
 */
#include "formats/stage_options.h"

#include <getopt.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "core/error.h"

namespace zornak {

int decimal_to_int(const char* text) {
  // strtol saturates at the limits of long, so the two range checks also cover numbers too long
  // for a long. "12abc" gives 12, and 3000000000 ends as INT_MAX.
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

double decimal_to_double(const char* text) { return std::strtod(text, nullptr); }

bool help_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") return true;
  }
  return false;
}

void parse_stage_options(int argc, char** argv, const char* own_letters, stage_options& o,
                         const std::function<void(int letter, const char* value)>& take_own) {
  const std::string letters = std::string("k:n:h:c:a:r:g:l:m:w:b:o:") + own_letters;
  optind = 0;  // a full re-initialisation, so the parser can run more than once
  int option;
  while ((option = getopt(argc, argv, letters.c_str())) != -1) {
    switch (option) {
      case 'k': o.steps = decimal_to_int(optarg); break;
      case 'n': o.modalities = decimal_to_int(optarg); break;
      case 'h': o.hidden_layers = decimal_to_int(optarg); break;
      case 'c': o.classes = decimal_to_int(optarg); break;
      case 'a':
        o.architecture_file = optarg;
        // The flag tells an option given with an empty argument from one not given, which the
        // string cannot.
        o.architecture_given = true;
        break;
      case 'r': o.training_samples = decimal_to_int(optarg); break;
      case 'g': o.max_modspec_layers = decimal_to_int(optarg); break;
      case 'l': o.learning_rate = decimal_to_double(optarg); break;
      case 'm': o.momentum = decimal_to_double(optarg); break;
      case 'w': o.weight_decay = decimal_to_double(optarg); break;
      case 'b':
        o.batch_file = optarg;
        o.batch_given = true;
        break;
      case 'o':
        o.output_path = optarg;
        o.output_given = true;
        break;
      // getopt returns '?' for an unknown letter and also for a known one whose argument is
      // missing.
      case '?': fail("unrecognised input\n");
      default: take_own(option, optarg);
    }
  }
}

}  // namespace zornak
