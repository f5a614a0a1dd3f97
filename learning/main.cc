// learning_zornak: trains and evaluates the multimodal discriminative deep
// Boltzmann machine from the options on its command line.
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <new>

#include "error.h"
#include "options.h"
#include "run.h"
#include "training_loop.h"

int main(int argc, char** argv) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));  // the fantasy particles draw from rand()
  zornak::flag_learning_rate = 1;
  try {
    const zornak::learning_options options = zornak::parse_learning_options(argc, argv);
    return zornak::run_learning(options, std::cout);
  } catch (const zornak::fatal_error& error) {
    std::cout << error.what() << std::flush;
    return 1;
  } catch (const std::bad_alloc&) {
    std::cout << "ERROR memory allocation failed: the model or the data sets do not fit in memory..\n" << std::flush;
    return 1;
  }
}
