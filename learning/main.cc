// learning_zornak: trains and evaluates the multimodal discriminative deep
// Boltzmann machine from the options on its command line.
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "learning/model/error.h"
#include "learning/options.h"
#include "learning/run.h"

int main(int argc, char** argv) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));  // the fantasy particles draw from rand()
  return zornak::run_reporting_errors(
      std::cout, [&] { return zornak::run_learning(zornak::parse_learning_options(argc, argv), std::cout); });
}
