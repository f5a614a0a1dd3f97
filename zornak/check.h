// `zornak check`: every rule of the master and of the learning program,
// applied to a run configuration and the files it names before anything runs.
#pragma once

#include <iosfwd>
#include <string>

namespace zornak::tool {

struct check_options {
  std::string configuration;
  std::string run_dir = ".";  // where master_zornak will run; relative paths start there
};

// Prints one line per finding ("error: ..." or "warning: ...") and a count;
// returns 1 when there is an error.
int run_check(const check_options& options, std::ostream& out);

}  // namespace zornak::tool
