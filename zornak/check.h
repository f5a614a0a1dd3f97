// `zornak check`: every rule of the master and of the learning program,
// applied to a run configuration and the files it names before anything runs.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "formats/run_configuration.h"

namespace zornak::tool {

struct check_options {
  std::string configuration;
  std::string run_dir = ".";  // where master_zornak will run; relative paths start there
};

// One finding of a check.
struct finding {
  enum class kind { error, warning, note } what;
  std::string where;  // "path:line:column: ", "path:line: ", "path: " or empty
  std::string text;
};
struct check_result {
  std::vector<finding> findings;  // in the order found
  int errors() const;
  int warnings() const;
};
// "<where>error: <text>", "<where>warning: <text>" or "note: <text>".
std::string finding_line(const finding& f);
// "N error(s), M warning(s)"
std::string count_line(const check_result& result);

// Every finding on the configuration and the files it names.
check_result check_run(const check_options& options);

// "path:line:column: " and a problem of a run configuration in check's words.
std::string problem_line(const configuration_problem& p, const configuration_reading& reading);

// Why a validation share of these held-out training samples (1-based numbers
// into labels, 1-based classes) is too small to choose an epoch by: fewer
// than 50 samples, or fewer than 5 of a class. Empty when it is large enough.
std::string small_validation_share(const std::vector<int>& labels, int classes, const std::vector<int>& held_out);

// Prints one line per finding and the count; returns 1 when there is an error.
int run_check(const check_options& options, std::ostream& out);

}  // namespace zornak::tool
