// The one error type of the system: it carries the exact text that a program
// prints before it ends with status 1. Library code throws it; only main prints.
#pragma once

#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <utility>

namespace zornak {

// Where a message points, as data: its number, and the file, line and column
// at fault (0 or empty where the thrower does not know them). Callers that
// point at a place or choose by the number read this, never the text.
struct message_place {
  int number = 0;
  std::string path;
  int line = 0;
  int column = 0;
};

class fatal_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  fatal_error(const std::string& text, message_place place) : std::runtime_error(text), place_(std::move(place)) {}
  const message_place& place() const { return place_; }

 private:
  message_place place_;
};

// printf-style formatting into a std::string; used for every fixed message
// text so that "%lf" and "%d" fields read exactly as the formats say.
std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void fail(const std::string& message);
[[noreturn]] void fail(const std::string& message, message_place place);

// Runs a program's body: a fatal_error's text, or a line about memory, is
// printed on out (flushed) and the result is 1; otherwise the body's result.
int run_reporting_errors(std::ostream& out, const std::function<int()>& body);

}  // namespace zornak
