// tiny_data DIR [TRAINING_SAMPLES]: writes the tests' tiny data set's sample
// and label files into DIR, for the tests that are shell scripts.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/test_support.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: tiny_data DIR [TRAINING_SAMPLES]\n");
    return 2;
  }
  zornak::testing::write_tiny_samples(argv[1], argc == 3 ? std::atoi(argv[2]) : 12);
  return 0;
}
