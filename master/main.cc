// master_zornak: runs a whole experiment from one run configuration file.
#include <iostream>
#include <new>

#include "driver.h"
#include "error.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cout << "1. ERROR input filename is to be given as input..\n";
    return 1;
  }
  try {
    return zornak::run_master(argv[1], std::cout);
  } catch (const zornak::fatal_error& error) {
    std::cout << error.what() << std::flush;
    return 1;
  } catch (const std::bad_alloc&) {
    std::cout << "ERROR memory allocation failed..\n" << std::flush;
    return 1;
  }
}
