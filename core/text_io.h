// Fast, locale-free reading and writing of the plain-text numeric files.
//
// Readers stream a file in blocks and parse numbers one by one, skipping any
// white space, with std::from_chars; they never hold more than the token at
// hand plus one block, so an endless or huge input costs no more memory than
// a small one. A number must be followed by white space or the end of the
// file. Writers format with std::to_chars: put_fixed6 gives the same text as
// printf's "%lf".
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zornak {

class text_reader {
 public:
  static constexpr size_t longest_number = 4096;    // characters of one number
  static constexpr size_t longest_token = 1 << 16;  // characters of one token

  // Empty result: the file cannot be opened.
  [[nodiscard]] static std::optional<text_reader> open(const std::string& path);
  // Reads from content in memory.
  text_reader(std::string path, std::string content);

  // Each read skips white space first. On a missing or malformed number they
  // throw fatal_error with message 53 (file ends early) or 54 (not a number),
  // naming the file and the line; the error's place adds the column.
  [[nodiscard]] int read_int();
  [[nodiscard]] double read_double();
  // As read_double, and a value that is not finite fails with message 60.
  [[nodiscard]] double read_finite_double();
  // Next white-space separated token; empty at the end of the file. A token
  // longer than longest_token fails with message 55. The view is valid until
  // the next read.
  [[nodiscard]] std::string_view read_token();

  const std::string& path() const { return path_; }
  int line_number() const;    // 1-based line of the current position
  int column_number() const;  // 1-based column of the current position
  // A message's place at the token or number read last; valid until the next
  // read.
  [[nodiscard]] message_place last_token_place(int number = 0) const;
  bool at_end();  // only white space is left

 private:
  struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  // Empty result: end of file or not an integer; the position stays at the
  // offending token.
  std::optional<int> try_read_int();
  void skip_space();
  bool fill();  // reads one more block; false at the end of the file
  // Length of the token at the position, reading on as needed; at most limit
  // + 1 (the token is then longer than limit).
  size_t token_length(size_t limit);
  [[noreturn]] void fail_here(const char* what);

  std::string path_;
  std::unique_ptr<std::FILE, file_closer> file_;
  int line_at(size_t offset) const;
  int column_at(size_t offset) const;

  std::string buffer_;  // the unread part of the file starts at position_
  size_t position_ = 0;
  size_t token_start_ = 0;          // of the token or number read last
  long lines_before_buffer_ = 0;    // line ends in the blocks already dropped
  long columns_before_buffer_ = 0;  // characters of the buffer's first line in those blocks
  bool at_file_end_ = true;
};

// The whole text as a number of type T, or nothing: std::from_chars, so no
// leading '+' or space and nothing after the number.
template <typename T>
[[nodiscard]] std::optional<T> whole_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The same, a leading plus sign allowed: a number as a user writes it.
template <typename T>
[[nodiscard]] bool signed_whole_number(std::string_view text, T& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::optional<T> number = whole_number<T>(text);
  if (number) value = *number;
  return number.has_value();
}

// The shortest text that reads back as the same double ("0.1", "1e-07"):
// how settings are echoed, passed on and shown.
[[nodiscard]] std::string shortest(double value);

// What a file of one kind may hold, for reading it line by line: its longest
// line (bytes, the line end not counted) and its size (bytes; 0: any size,
// for files read one line at a time without keeping them).
struct line_bounds {
  size_t longest_line = 0;
  std::uint64_t largest_file = 0;
};

// Reads a text file line by line, holding one line at a time. Every failure
// is a fatal_error naming the kind of file (`what`, "run configuration"):
// "<what> <path> is a directory, not a file", "... can not be opened
// (missing or not readable)", and, at the line at fault, "<what>
// <path>:<line>: the line is longer than <N> bytes, the bound for one line of
// this file" or "... the file goes on past <N> bytes, the bound for this file".
class line_reader {
 public:
  line_reader(const std::string& path, const char* what, line_bounds bounds);
  // The next line without its '\n' (a '\r' before it stays); false at the
  // end of the file.
  bool next(std::string& line);
  long line_number() const { return lines_; }  // of the line read last
  bool line_ended() const { return ended_; }   // the line read last had its '\n'

 private:
  struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  [[noreturn]] void fail_at(const std::string& what) const;

  std::string path_;
  const char* what_;
  line_bounds bounds_;
  std::unique_ptr<std::FILE, file_closer> file_;
  long lines_ = 0;
  std::uint64_t bytes_ = 0;
  bool ended_ = true;
};

// The whole text of a file as line_reader reads it, within its bounds (which
// must bound the size).
[[nodiscard]] std::string read_bounded_file(const std::string& path, const char* what, line_bounds bounds);

// FNV-1a digest of a text; identifies a file's content.
[[nodiscard]] std::uint64_t text_digest(std::string_view text);
// The digest of a file's whole content, read in blocks; empty when it cannot
// be read.
[[nodiscard]] std::optional<std::uint64_t> file_digest(const std::string& path);
// The digest of the file's first `length` bytes; empty when it cannot be
// read or is shorter.
[[nodiscard]] std::optional<std::uint64_t> file_prefix_digest(const std::string& path, std::uint64_t length);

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

// Writes content to a temporary file beside path ("NAME.partial.PID") and
// renames it over path once it is complete and flushed, so that a crash or a
// full disk never leaves a half-written file under the final name. False when
// any step fails (the temporary file is then removed). The temporary is
// created afresh, never opened through a link that is there already. A path
// that names a symbolic link replaces the regular file the link names (the
// link stays); a device, a pipe or a socket is written in place, as it is.
[[nodiscard]] bool write_file_atomically(const std::string& path, std::string_view content);

// True for the name of a temporary of write_file_atomically; pid receives
// the process that wrote it.
[[nodiscard]] bool is_partial_file_name(std::string_view name, long& pid);

// True while the process runs (or cannot be asked because it is another
// user's): its temporaries are still being written.
[[nodiscard]] bool process_is_running(long pid);

// Removes the temporaries of `path` ("NAME.partial.PID" beside it) that
// processes no longer running left (a kill, a file-size limit); returns how
// many went.
int remove_stale_partials(const std::string& path);

// A write beyond the file-size limit (ulimit -f) fails with an error the
// program reports, instead of ending the program by a signal that leaves its
// temporaries behind. Called first in main.
void report_file_size_limit_as_write_error();

// Appends content to path (created when missing), all or nothing: when the
// write fails part way (a full disk), the file is cut back to its old length.
// False on any failure.
[[nodiscard]] bool append_to_file(const std::string& path, std::string_view content);

// Writes content to path directly, replacing it. False on any failure.
[[nodiscard]] bool write_file(const std::string& path, std::string_view content);

}  // namespace zornak
