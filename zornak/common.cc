/*
 * Carries a reader's fatal_error over to the tool's own tool_error, and holds the small path,
 * quoting and splitting helpers for building messages and command lines. A caught fatal_error goes
 * through located, which puts its place before its message, and then leaves as a tool_error.
 * sample_file_error goes further and reads the file a second time to find the row that is really
 * wrong. The helpers keep no state between calls.
 */
#include "zornak/common.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/text_io.h"

namespace zornak::tool {

namespace fs = std::filesystem;

void fail_tool(const std::string& message) { throw tool_error(message); }

std::string at(const std::string& path, int line, int column) {
  return path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
}

std::string located(const fatal_error& error) {
  std::string text = error.what();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // An unknown path or a line of 0 drops the whole place, and a column of 0 drops just the column,
  // so no message points at a position nobody knows.
  const message_place& where = error.place();
  if (where.path.empty() || where.line == 0) return text;
  return where.path + ":" + std::to_string(where.line) + (where.column > 0 ? ":" + std::to_string(where.column) : "") +
         ": " + text;
}

void fail_tool(const fatal_error& error) { throw tool_error(located(error)); }

std::string sample_file_error(const fatal_error& error) {
  const message_place& where = error.place();
  // Just these two message numbers lead to a recount of the rows; other errors keep the place the
  // reader gave them.
  if ((where.number != 53 && where.number != 54) || where.path.empty()) return located(error);
  std::ifstream in(where.path, std::ios::binary);
  long samples = 0, values = 0, classes = 0;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream header(line);
    if (header >> samples >> values >> classes) break;
    if (line.find_first_not_of(" \t\r") != std::string::npos) return located(error);
  }
  // Also reached when the file can not be opened or has no header line: values is then still 0 and
  // there is nothing to count rows against.
  if (values <= 0) return located(error);
  long expected = -1;  // numbers per row, set by the first row: the values, and a label or not
  while (std::getline(in, line)) {
    ++number;
    std::istringstream row(line);
    long count = 0;
    for (std::string word; row >> word;) ++count;
    if (count == 0) continue;
    // With 4 values per sample, a first row of 5 numbers sets expected to 5, and a later row of 4
    // is reported. A first row of 6 leaves expected at -1, so that row is reported with both
    // permitted shapes.
    if (expected < 0 && (count == values || count == values + 1)) expected = count;
    if (count != expected) {
      const std::string shape =
          expected < 0
              ? std::to_string(values) + " (values) or " + std::to_string(values + 1) + " (values and a label)"
              : std::to_string(expected) + (expected == values ? " (values, no label)" : " (values and a label)");
      return where.path + ":" + std::to_string(number) + ": a row of " + std::to_string(count) +
             " numbers, but the header says " + std::to_string(values) + " values per sample, so every row holds " +
             shape;
    }
  }
  return located(error);
}

std::string read_file_or_fail(const std::string& path, const char* what, line_bounds bounds) {
  try {
    return read_bounded_file(path, what, bounds);
  } catch (const fatal_error& e) {
    fail_tool(e);
  }
}

bool parse_int(std::string_view text, long& value) { return signed_whole_number(text, value); }

bool parse_double(std::string_view text, double& value) { return signed_whole_number(text, value); }

std::string fixed6(double value) {
  text_writer w;
  w.put_fixed6(value);
  return w.text();
}

bool holds_white_space(const std::string& path) { return path.find_first_of(" \t\n\r\v\f") != std::string::npos; }

std::string shell_quote(const std::string& word) {
  if (!word.empty() &&
      word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:,+") ==
          std::string::npos) {
    return word;
  }
  // Inside single quotes the shell takes everything literally except the quote itself, so each one
  // closes the string, adds an escaped quote and opens it again. An empty word becomes a pair of
  // quotes, otherwise it would vanish as an argument.
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string resolve_from(const fs::path& run_directory, const std::string& path) {
  fs::path p(path);
  if (p.is_absolute()) return path;
  return (run_directory / p).lexically_normal().string();
}

std::string relative_to(const fs::path& target, const fs::path& base) {
  const fs::path t = fs::absolute(target).lexically_normal();
  const fs::path b = fs::absolute(base).lexically_normal();
  // Works on the text of the paths, without following symbolic links: /a/b/c seen from /a/d gives
  // ../b/c. The result is empty when no relative form exists, and the absolute path is returned
  // then.
  fs::path r = t.lexically_relative(b);
  if (r.empty()) return t.string();
  return r.string();
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last part is added even when empty, so the result has at least one element; callers may
  // read parts[0] without a check.
  parts.push_back(current);
  return parts;
}

}  // namespace zornak::tool
