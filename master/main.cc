// master_zornak: runs a whole experiment from one run configuration file.
#include <iostream>
#include <string_view>

#include "core/error.h"
#include "core/parent_link.h"
#include "core/text_io.h"
#include "master/driver.h"

namespace {

constexpr const char* usage = R"(usage: master_zornak RUN_CONFIGURATION

Runs a whole experiment from one run configuration: writes the class-balanced batch file, then runs
./greedy_layerwise_pretraining.out (when starting_epoch is 0) and ./learning_zornak.out, which must sit in
the directory the run starts in. Every relative path is resolved against that directory.

`zornak init` writes a run configuration for converted data and `zornak check RUN_CONFIGURATION` checks one
before a run. Documentation: README.md and docs/ of the source tree (docs/configuration.md for the keys,
docs/messages.md for every numbered message).
)";

}  // namespace

int main(int argc, char** argv) {
  zornak::end_with_parent_if_asked();
  zornak::report_file_size_limit_as_write_error();
  // Help is recognised only as the sole argument: with `--help extra` argc is 3, so --help is
  // passed on as the configuration path.
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::cout << usage;
    return 0;
  }
  // argv[1] is a null pointer when no argument is given, so this return has to come before its use
  // below.
  if (argc < 2) {
    std::cout << "1. ERROR input filename is to be given as input..\n";
    return 1;
  }
  // Arguments after the first are not looked at. The run is handed over as a callable, so that
  // run_master executes inside run_reporting_errors.
  return zornak::run_reporting_errors(std::cout, [&] { return zornak::run_master(argv[1], std::cout); });
}
