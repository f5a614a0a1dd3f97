// Shared pieces of the `zornak` commands: errors with a position, numeric
// text with line and column, and path helpers.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/placed_tokens.h"
#include "core/text_io.h"
#include "core/text_io.h"  // shortest: the text of a real value, as the run configuration gives it

namespace zornak::tool {

// An error of a command; main prints "zornak: error: <what>" on standard
// error and ends with status 1.
class tool_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A wrong call (unknown option, missing argument); status 2 with the usage.
class usage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail_tool(const std::string& message);
// "path:line:column: message"
std::string at(const std::string& path, int line, int column);
// A reader's error as the tool reports it: its place ("path:line:column: ",
// as far as it is known) and its message.
std::string located(const fatal_error& error);
[[noreturn]] void fail_tool(const fatal_error& error);
// A sample file's reading error in the user's terms: where a row holds more
// or fewer numbers than the rows must (the values of the header, with or
// without a label), that row and its count, which the reader, reading number
// after number, finds only further on (a label that is a value); otherwise
// the error with its place.
std::string sample_file_error(const fatal_error& error);

// One white-space separated token with its 1-based line and column.
using token = zornak::placed_token;
using zornak::tokenize;
// A whole file of a kind whose bounds limit its size (line_reader's).
std::string read_file_or_fail(const std::string& path, const char* what, line_bounds bounds);

// Exact decimal conversions of a whole token (no trailing text).
bool parse_int(std::string_view text, long& value);
bool parse_double(std::string_view text, double& value);

// "%lf" text (six decimals), as every numeric file of the system writes it.
std::string fixed6(double value);
// A word as one shell word: left as it is when it is plain, otherwise in
// single quotes (a command shown to the user, or a line of a job script).
std::string shell_quote(const std::string& word);
// Whether a path holds white space, which the run's files (fields separated
// by white space) can not hold.
bool holds_white_space(const std::string& path);

// A path of the architecture or run configuration as the programs see it:
// relative paths are taken from the directory where the run starts.
std::string resolve_from(const std::filesystem::path& run_directory, const std::string& path);
// `target` written relative to `base` (both taken from the current directory).
std::string relative_to(const std::filesystem::path& target, const std::filesystem::path& base);

// Splits "a,b,c" (no escaping).
std::vector<std::string> split(const std::string& text, char separator);

}  // namespace zornak::tool
