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

int main(int argc, char** argv) {
  zornak::end_with_parent_if_asked();
  zornak::report_file_size_limit_as_write_error();
  if (zornak::help_requested(argc, argv)) {
    std::cout << zornak::learning_usage();
    return 0;
  }
  std::srand(static_cast<unsigned>(std::time(nullptr)));  // the fantasy particles draw from rand()
  return zornak::run_reporting_errors(
      std::cout, [&] { return zornak::run_learning(zornak::parse_learning_options(argc, argv), std::cout); });
}
