// master_zornak: runs a whole experiment from one run configuration file.
#include <iostream>

#include "learning/model/error.h"
#include "master/driver.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cout << "1. ERROR input filename is to be given as input..\n";
    return 1;
  }
  return zornak::run_reporting_errors(std::cout, [&] { return zornak::run_master(argv[1], std::cout); });
}
