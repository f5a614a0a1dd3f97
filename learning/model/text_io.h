// Fast, locale-free reading and writing of the plain-text numeric files.
//
// Readers take a whole file into memory and parse numbers one by one,
// skipping any white space, with std::from_chars. A number must be followed by
// white space or the end of the file. Writers format with std::to_chars:
// put_fixed6 gives the same text as printf's "%lf".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zornak {

class text_reader {
 public:
  // Empty result: the file cannot be opened or read.
  [[nodiscard]] static std::optional<text_reader> open(const std::string& path);
  text_reader(std::string path, std::string content);

  // Each read skips white space first. On a missing or malformed number they
  // throw fatal_error with message 53 (file ends early) or 54 (not a number),
  // naming the file and the line.
  [[nodiscard]] int read_int();
  [[nodiscard]] double read_double();
  // Next white-space separated token; empty at the end of the file.
  [[nodiscard]] std::string_view read_token();

  const std::string& path() const { return path_; }
  int line_number() const;  // 1-based line of the current position
  bool at_end();            // only white space is left

 private:
  // Empty result: end of file or not an integer; the position stays at the
  // offending token.
  std::optional<int> try_read_int();
  void skip_space();
  [[noreturn]] void fail_here(const char* what);

  std::string path_;
  std::string content_;
  size_t position_ = 0;
};

// Appends formatted values to a string that is written out whole.
class text_writer {
 public:
  void put_fixed6(double value);  // "%lf"
  void put_fixed6_tab(double value) {
    put_fixed6(value);
    text_.push_back('\t');
  }
  void put_int(long value);
  void put(char c) { text_.push_back(c); }
  void put(std::string_view s) { text_.append(s); }
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// Writes content to a temporary file beside path and renames it over path
// once it is complete and flushed, so that a crash or a full disk never leaves
// a half-written file under the final name. False when any step fails (the
// temporary file is then removed).
[[nodiscard]] bool write_file_atomically(const std::string& path, std::string_view content);

// Appends content to path (created when missing). False on any failure.
[[nodiscard]] bool append_to_file(const std::string& path, std::string_view content);

// Writes content to path directly, replacing it. False on any failure.
[[nodiscard]] bool write_file(const std::string& path, std::string_view content);

}  // namespace zornak
