// The one error type of the system: it carries the exact text that a program
// prints before it ends with status 1. Library code throws it; only main prints.
#pragma once

#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>

namespace zornak {

class fatal_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// printf-style formatting into a std::string; used for every fixed message
// text so that "%lf" and "%d" fields read exactly as the formats say.
std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void fail(const std::string& message);

// Runs a program's body: a fatal_error's text, or a line about memory, is
// printed on out (flushed) and the result is 1; otherwise the body's result.
int run_reporting_errors(std::ostream& out, const std::function<int()>& body);

}  // namespace zornak
