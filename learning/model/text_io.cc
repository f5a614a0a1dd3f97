/*
 * Moves numbers between text files and memory. text_reader loads a whole file and moves position_
 * past each value it accepts; a bad token becomes an error that names its line. text_writer
 * gathers text in a string, and the file functions write such text out through write_all. Those
 * report failure by returning false, while the number readers throw.
 */
#include "text_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "error.h"

namespace zornak {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool write_all(int fd, std::string_view content) {
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
    // interrupted by a signal is repeated.
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

bool write_with_flags(const std::string& path, std::string_view content, int flags) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = write_all(fd, content);
  // Closed even after a failed write; close can itself report a delayed write error.
  const bool closed = ::close(fd) == 0;
  return written && closed;
}

}  // namespace

std::optional<text_reader> text_reader::open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string content;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  // fread returns 0 both at the end and on an error; without this test a partly read file would
  // pass as complete.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return text_reader(path, std::move(content));
}

text_reader::text_reader(std::string path, std::string content)
    : path_(std::move(path)), content_(std::move(content)) {}

void text_reader::skip_space() {
  while (position_ < content_.size() && is_space(content_[position_])) ++position_;
}

bool text_reader::at_end() {
  skip_space();
  return position_ >= content_.size();
}

int text_reader::line_number() const {
  int line = 1;
  for (size_t i = 0; i < position_ && i < content_.size(); ++i) line += content_[i] == '\n';
  return line;
}

void text_reader::fail_here(const char* what) {
  if (position_ >= content_.size()) {
    fail(format_message("53. ERROR file %s ends before all values were read (line %d)..\n", path_.c_str(),
                        line_number()));
  }
  size_t end = position_;
  while (end < content_.size() && !is_space(content_[end]) && end - position_ < 40) ++end;
  const std::string token = content_.substr(position_, end - position_);
  fail(format_message("54. ERROR in file %s: \"%s\" at line %d is not %s value..\n", path_.c_str(), token.c_str(),
                      line_number(), what));
}

std::optional<int> text_reader::try_read_int() {
  skip_space();
  const char* begin = content_.data() + position_;
  const char* end = content_.data() + content_.size();
  // from_chars does not take a leading plus, so it is stepped over. In +-5 it stays, and the parse
  // fails at it.
  if (begin < end && *begin == '+' && begin + 1 < end && *(begin + 1) != '-') ++begin;
  int value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // For 3.5 the parse stops at the point, so the token is refused instead of being read as 3.
  // position_ moves only on success, which lets fail_here quote the token.
  if (error != std::errc() || (stop < end && !is_space(*stop))) return std::nullopt;
  position_ = static_cast<size_t>(stop - content_.data());
  return value;
}

int text_reader::read_int() {
  const std::optional<int> value = try_read_int();
  if (!value) fail_here("an integer");
  return *value;
}

double text_reader::read_double() {
  skip_space();
  const char* begin = content_.data() + position_;
  const char* end = content_.data() + content_.size();
  if (begin < end && *begin == '+' && begin + 1 < end && *(begin + 1) != '-') ++begin;
  double value = 0.0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // Out of range keeps the C library's meaning (an overflow reads as infinity,
  // an underflow as zero or a subnormal), which the loaders then judge.
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves value unchanged here but still sets stop to the end of the number, so
    // strtod gets exactly those characters.
    value = std::strtod(std::string(begin, static_cast<size_t>(stop - begin)).c_str(), nullptr);
  } else if (error != std::errc()) {
    fail_here("a real");
  }
  if (stop < end && !is_space(*stop)) fail_here("a real");
  position_ = static_cast<size_t>(stop - content_.data());
  return value;
}

// The view points into content_, so it must not outlive the reader.
std::string_view text_reader::read_token() {
  skip_space();
  const size_t begin = position_;
  while (position_ < content_.size() && !is_space(content_[position_])) ++position_;
  return std::string_view(content_).substr(begin, position_ - begin);
}

void text_writer::put_fixed6(double value) {
  // The largest double has 309 digits before the point; with sign, point and six decimals that
  // makes 317 characters.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  text_.append(buffer, result.ptr);
}

void text_writer::put_int(long value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  text_.append(buffer, result.ptr);
}

bool write_file_atomically(const std::string& path, std::string_view content) {
  // The process id keeps two processes that write the same path from sharing a temporary file.
  const std::string temporary = path + ".partial." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write_all(fd, content);
  // fsync and close stand before "&& ok" so that they run even after a failure. The data must
  // reach the disk before the rename, or a crash could leave the final name on an incomplete file.
  ok = (::fsync(fd) == 0) && ok;
  ok = (::close(fd) == 0) && ok;
  ok = ok && std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(temporary.c_str());
  return ok;
}

bool append_to_file(const std::string& path, std::string_view content) {
  return write_with_flags(path, content, O_CREAT | O_APPEND);
}

bool write_file(const std::string& path, std::string_view content) {
  return write_with_flags(path, content, O_CREAT | O_TRUNC);
}

}  // namespace zornak
