/*
 * Reads numeric text through a sliding buffer and writes files so that failures reach the caller.
 * In text_reader a read skips white space, measures the token with token_length, converts it and
 * only then moves position_; fill supplies more blocks and may shift the buffer on the way.
 * write_file_atomically chooses between writing in place and a temporary that is renamed, and
 * remove_stale_partials recognises such temporaries by the same name pattern. line_reader is a
 * separate path for files read by lines, with bounds on line length and file size.
 */
#include "core/text_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/error.h"

namespace zornak {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A single write may take only part of the data, so the loop goes on from where it stopped: of 10
// bytes with 4 taken, the next call gets the last 6. A call interrupted by a signal before it
// wrote anything is simply repeated.
bool write_all(int fd, std::string_view content) {
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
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
  // The descriptor is closed even after a failed write, and the result of close counts, because
  // some file systems report a write error only there.
  const bool closed = ::close(fd) == 0;
  return written && closed;
}

}  // namespace

std::optional<text_reader> text_reader::open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  // The in-memory constructor leaves at_file_end_ true, so that fill never touches the null file_
  // of such a reader. Clearing the flag here, once file_ is set, is what turns on reading from the
  // file.
  text_reader reader(path, std::string());
  reader.file_.reset(file);
  reader.at_file_end_ = false;
  return reader;
}

text_reader::text_reader(std::string path, std::string content) : path_(std::move(path)), buffer_(std::move(content)) {}

// Appends a block to buffer_, first dropping the consumed front once at least 65536 characters
// have been read. Both steps can move the text, so pointers and views into buffer_ end here, and
// offsets hold only relative to position_. token_start_ is not shifted along, which is why
// last_token_place holds only until the next read.
bool text_reader::fill() {
  if (at_file_end_) return false;
  constexpr size_t block = 1 << 16;
  if (position_ >= block) {  // drop what has been read
    size_t line_start = 0;
    long line_ends = 0;
    for (size_t i = 0; i < position_; ++i) {
      if (buffer_[i] == '\n') {
        ++line_ends;
        line_start = i + 1;
      }
    }
    lines_before_buffer_ += line_ends;
    // Keeps columns right for a line that began in dropped text. Dropping "ab\ncd" gives
    // line_start 3 and position_ 5, hence 2 columns; when the dropped part has no line end, the
    // same line goes on and the earlier count is added.
    columns_before_buffer_ = static_cast<long>(position_ - line_start) + (line_ends == 0 ? columns_before_buffer_ : 0);
    buffer_.erase(0, position_);
    position_ = 0;
  }
  const size_t old_size = buffer_.size();
  buffer_.resize(old_size + block);
  const size_t got = std::fread(buffer_.data() + old_size, 1, block, file_.get());
  buffer_.resize(old_size + got);
  if (got == 0) {
    // A read error ends the input like the end of the file: the reads then
    // report the values that are missing.
    at_file_end_ = true;
    file_.reset();
    return false;
  }
  return true;
}

void text_reader::skip_space() {
  for (;;) {
    while (position_ < buffer_.size() && is_space(buffer_[position_])) ++position_;
    if (position_ < buffer_.size() || !fill()) return;
  }
}

// Counts from position_ and calls fill when the token reaches the end of the buffer. Since fill
// may set position_ to 0, callers take pointers into buffer_ only after this returns. With a limit
// of 4096, a token of 5000 characters gives 4097, so an endless token is not read to its end.
size_t text_reader::token_length(size_t limit) {
  size_t length = 0;
  for (;;) {
    while (position_ + length < buffer_.size() && !is_space(buffer_[position_ + length])) {
      if (++length > limit) return length;
    }
    if (position_ + length < buffer_.size() || !fill()) return length;
  }
}

bool text_reader::at_end() {
  skip_space();
  return position_ >= buffer_.size();
}

// Scans the buffer up to offset at each call, so it is meant for messages and not for every value
// read.
int text_reader::line_at(size_t offset) const {
  long line = 1 + lines_before_buffer_;
  for (size_t i = 0; i < offset && i < buffer_.size(); ++i) line += buffer_[i] == '\n';
  return static_cast<int>(line);
}

int text_reader::column_at(size_t offset) const {
  const size_t end = std::min(offset, buffer_.size());
  size_t i = end;
  while (i > 0 && buffer_[i - 1] != '\n') --i;
  // When the backward scan stops at the buffer's start, the line may have begun in dropped text,
  // whose characters are added. With 10 such characters, offset 3 on the buffer's first line is
  // column 14.
  return static_cast<int>(end - i) + 1 + static_cast<int>(i == 0 ? columns_before_buffer_ : 0);
}

int text_reader::line_number() const { return line_at(position_); }

int text_reader::column_number() const { return column_at(position_); }

message_place text_reader::last_token_place(int number) const {
  return {number, path_, line_at(token_start_), column_at(token_start_)};
}

void text_reader::fail_here(const char* what) {
  // The call to at_end also moves past white space, so that the place reported below is that of
  // the offending token and not of the gap before it.
  if (at_end()) {
    fail(format_message("53. ERROR file %s ends before all values were read (line %d)..\n", path_.c_str(),
                        line_number()),
         {53, path_, line_number(), column_number()});
  }
  // token_length can return 41 here, one more than its limit, so the quoted text is cut to 40
  // characters.
  const size_t length = std::min<size_t>(token_length(40), 40);
  const std::string token = buffer_.substr(position_, length);
  fail(format_message("54. ERROR in file %s: \"%s\" at line %d is not %s value..\n", path_.c_str(), token.c_str(),
                      line_number(), what),
       {54, path_, line_number(), column_number()});
}

std::optional<int> text_reader::try_read_int() {
  skip_space();
  const size_t length = token_length(longest_number);
  if (length == 0 || length > longest_number) return std::nullopt;
  const char* begin = buffer_.data() + position_;
  const char* end = begin + length;
  // std::from_chars takes no plus sign, so one is stepped over. In "+-5" it is left in place,
  // which makes the conversion fail instead of reading -5.
  if (*begin == '+' && begin + 1 < end && *(begin + 1) != '-') ++begin;
  int value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // The whole token must be the number: "12abc" stops early and is refused, as is an integer too
  // large for int. position_ has not moved yet, so fail_here can still quote the token.
  if (error != std::errc() || stop != end) return std::nullopt;
  token_start_ = position_;
  position_ += length;
  return value;
}

int text_reader::read_int() {
  const std::optional<int> value = try_read_int();
  if (!value) fail_here("an integer");
  return *value;
}

double text_reader::read_double() {
  skip_space();
  const size_t length = token_length(longest_number);
  if (length == 0 || length > longest_number) fail_here("a real");
  const char* begin = buffer_.data() + position_;
  const char* end = begin + length;
  if (*begin == '+' && begin + 1 < end && *(begin + 1) != '-') ++begin;
  double value = 0.0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // Out of range keeps the C library's meaning (an overflow reads as infinity,
  // an underflow as zero or a subnormal), which the loaders then judge.
  if (error == std::errc::result_out_of_range) {
    // std::from_chars leaves value untouched when the number is out of range, hence the second
    // conversion. The copy gives strtod the terminating null that the buffer's token lacks;
    // "1e999" becomes infinity.
    value = std::strtod(std::string(begin, static_cast<size_t>(stop - begin)).c_str(), nullptr);
  } else if (error != std::errc()) {
    fail_here("a real");
  }
  if (stop != end) fail_here("a real");
  token_start_ = position_;
  position_ += length;
  return value;
}

double text_reader::read_finite_double() {
  const double value = read_double();
  // Besides overflows, the words "inf" and "nan" come this way, since std::from_chars reads them
  // as numbers.
  if (!std::isfinite(value)) {
    // The number just read ends here and holds no line break: its line is
    // the line of this position. (Counting lines for every value would scan
    // the buffer once per value.)
    size_t begin = position_;
    while (begin > 0 && !is_space(buffer_[begin - 1])) --begin;
    const std::string token = buffer_.substr(begin, std::min<size_t>(position_ - begin, 40));
    position_ = begin;  // the place of the value
    fail(format_message("60. ERROR in file %s: \"%s\" at line %d is not a finite value..\n", path_.c_str(),
                        token.c_str(), line_number()),
         {60, path_, line_number(), column_number()});
  }
  return value;
}

std::string_view text_reader::read_token() {
  skip_space();
  const size_t length = token_length(longest_token);
  if (length > longest_token) {
    fail(format_message("55. ERROR in file %s: a token at line %d is longer than %zu characters..\n", path_.c_str(),
                        line_number(), longest_token),
         {55, path_, line_number(), column_number()});
  }
  const size_t begin = position_;
  token_start_ = begin;
  position_ += length;
  return std::string_view(buffer_).substr(begin, length);
}

std::uint64_t text_digest(std::string_view text) {
  std::uint64_t digest = 14695981039346656037ull;
  // The cast keeps a byte above 127 from being sign-extended where char is signed, which would
  // change the upper bits of the digest. file_prefix_digest repeats this step and the starting
  // value, and both must stay the same for a text and a file of equal content to match.
  for (char c : text) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return digest;
}

std::optional<std::uint64_t> file_prefix_digest(const std::string& path, std::uint64_t length) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::uint64_t digest = 14695981039346656037ull;
  char buffer[1 << 16];
  std::uint64_t left = length;
  size_t got;
  while (left > 0 &&
         (got = std::fread(buffer, 1, static_cast<size_t>(std::min<std::uint64_t>(sizeof buffer, left)), file)) > 0) {
    for (size_t i = 0; i < got; ++i) digest = (digest ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
    left -= got;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  // UINT64_MAX stands for the whole file, where running out of bytes is expected. For any other
  // length it is a failure: asking for 100 bytes of a 60-byte file leaves 40 and gives no digest.
  if (failed || (left > 0 && length != UINT64_MAX)) return std::nullopt;
  return digest;
}

std::optional<std::uint64_t> file_digest(const std::string& path) { return file_prefix_digest(path, UINT64_MAX); }

void text_writer::put_fixed6(double value) {
  // The largest double has 309 digits before the point; with a sign, the point and six decimals
  // that is 317 characters, so the conversion can not run out of room.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  text_.append(buffer, result.ptr);
}

void text_writer::put_int(long value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  text_.append(buffer, result.ptr);
}

namespace {

// Opens the temporary of a write, never through a link and never an entry
// that is already there: a file of that name is a leftover of an earlier
// process that had this pid, or planted, and is removed (the link itself,
// not what it names) before a second, again exclusive, try.
int open_temporary(const std::string& temporary) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temporary.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0) fd = ::open(temporary.c_str(), flags, 0666);
  return fd;
}

// Writes to a device, a pipe or a socket as it is (`-o /dev/null` stays the
// device): only a regular file is replaced by a rename.
bool write_in_place(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write_all(fd, content);
  const bool closed = ::close(fd) == 0;
  return written && closed;
}

// The temporary lies in the same directory because a rename is atomic only within one file system.
// The data is flushed before the rename, so that after a crash the final name does not stand for
// content that never reached the disk.
bool replace_regular_file(const std::string& path, std::string_view content) {
  const std::string temporary = path + ".partial." + std::to_string(::getpid());
  const int fd = open_temporary(temporary);
  if (fd < 0) return false;
  bool ok = write_all(fd, content);
  // The call stands left of ok so that it runs whatever happened before; for close below, the
  // other order would leak the descriptor after a failed write.
  ok = (::fsync(fd) == 0) && ok;
  ok = (::close(fd) == 0) && ok;
  ok = ok && std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    std::remove(temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  const size_t slash = path.rfind('/');
  // "out/a.txt" gives "out", "a.txt" gives "." and "/a.txt" gives "/".
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd >= 0) {
    // A failure here does not change the result, since the new file already stands under its final
    // name.
    static_cast<void>(::fsync(directory_fd));
    ::close(directory_fd);
  }
  return true;
}

}  // namespace

bool write_file_atomically(const std::string& path, std::string_view content) {
  struct stat named {};
  // stat follows links, so the type tested is that of the file at the end of the link; lstat below
  // tells whether path itself is one. A path that does not exist yet goes straight to the
  // replacement.
  if (::stat(path.c_str(), &named) == 0) {
    if (S_ISDIR(named.st_mode)) return false;
    if (!S_ISREG(named.st_mode)) return write_in_place(path, content);
    // A link to a regular file: the file it names is replaced, the link stays.
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
      std::error_code error;
      const std::filesystem::path target = std::filesystem::canonical(path, error);
      if (!error) return replace_regular_file(target.string(), content);
    }
  }
  return replace_regular_file(path, content);
}

// Looks for the last marker, 9 characters long, so "a.txt.partial.4711" gives 4711. A name that
// begins with the marker is refused, as is a number of more than 10 digits or not above zero. pid
// may have been changed even when the result is false.
bool is_partial_file_name(std::string_view name, long& pid) {
  const size_t marker = name.rfind(".partial.");
  if (marker == std::string_view::npos || marker == 0) return false;
  const std::string_view digits = name.substr(marker + 9);
  if (digits.empty() || digits.size() > 10) return false;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  return error == std::errc() && end == digits.data() + digits.size() && pid > 0;
}

bool append_to_file(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // The old length is taken before writing, as the point to cut back to. On something without a
  // position, such as a pipe, lseek fails and nothing is written.
  const off_t old_size = ::lseek(fd, 0, SEEK_END);
  bool ok = old_size >= 0 && write_all(fd, content);
  if (!ok && old_size >= 0) static_cast<void>(::ftruncate(fd, old_size));  // no half record stays
  ok = (::close(fd) == 0) && ok;
  return ok;
}

bool write_file(const std::string& path, std::string_view content) {
  return write_with_flags(path, content, O_CREAT | O_TRUNC);
}

bool process_is_running(long pid) {
  // Signal 0 delivers nothing and only checks that the process exists. errno is looked at only
  // after kill has failed, and EPERM then means that the process is there.
  return pid == static_cast<long>(::getpid()) || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

int remove_stale_partials(const std::string& path) {
  const std::filesystem::path target(path);
  const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
  const std::string prefix = target.filename().string() + ".partial.";
  int removed = 0;
  std::error_code error;
  // A directory that can not be opened yields an empty iteration, so the result is 0.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    long pid = 0;
    // The test for a further dot leaves other files' temporaries alone: for path "a", the name
    // "a.partial.b.partial.12" has the prefix too, but belongs to "a.partial.b".
    if (!name.starts_with(prefix) || !is_partial_file_name(name, pid) || name.size() <= prefix.size() ||
        name.find('.', prefix.size()) != std::string::npos || process_is_running(pid)) {
      continue;
    }
    std::error_code ignored;
    removed += std::filesystem::remove(entry.path(), ignored) ? 1 : 0;
  }
  return removed;
}

// With the signal ignored, the write fails with EFBIG, which write_all passes on as false.
void report_file_size_limit_as_write_error() { std::signal(SIGXFSZ, SIG_IGN); }

line_reader::line_reader(const std::string& path, const char* what, line_bounds bounds)
    : path_(path), what_(what), bounds_(bounds) {
  std::error_code ec;
  // Tested before opening because fopen can open a directory for reading on Linux, and the failure
  // would come only at the first read.
  if (std::filesystem::is_directory(path, ec)) fail(std::string(what) + " " + path + " is a directory, not a file\n");
  file_.reset(std::fopen(path.c_str(), "rb"));
  if (!file_) fail(std::string(what) + " " + path + " can not be opened (missing or not readable)\n");
}

void line_reader::fail_at(const std::string& what) const {
  fail(std::string(what_) + " " + path_ + ":" + std::to_string(lines_) + ": " + what + "\n");
}

// ended_ is both a result and the state between calls. It starts true, is cleared here and is set
// again only by a '\n', so after a last line without one the next call returns false without
// reading.
bool line_reader::next(std::string& line) {
  line.clear();
  if (!ended_) return false;  // the last line had no end: nothing follows
  ended_ = false;
  std::FILE* file = file_.get();
  for (int c; (c = getc_unlocked(file)) != EOF;) {
    // Line ends count toward the file's size. lines_ is raised before each failure so that the
    // message names the line being read, not the one before.
    if (bounds_.largest_file > 0 && ++bytes_ > bounds_.largest_file) {
      ++lines_;
      fail_at("the file goes on past " + std::to_string(bounds_.largest_file) + " bytes, the bound for this file");
    }
    if (c == '\n') {
      ended_ = true;
      ++lines_;
      return true;
    }
    // Tested after the line end, so a line of exactly longest_line bytes still passes.
    if (line.size() == bounds_.longest_line) {
      ++lines_;
      fail_at("the line is longer than " + std::to_string(bounds_.longest_line) +
              " bytes, the bound for one line of this file");
    }
    line.push_back(static_cast<char>(c));
  }
  if (std::ferror(file)) fail(std::string(what_) + " " + path_ + " can not be read\n");
  if (line.empty()) return false;
  ++lines_;
  return true;
}

std::string read_bounded_file(const std::string& path, const char* what, line_bounds bounds) {
  line_reader in(path, what, bounds);
  std::string text, line;
  while (in.next(line)) {
    text += line;
    // The line end goes back only where the file had one, so the text is the file's content byte
    // for byte.
    if (in.line_ended()) text.push_back('\n');
  }
  return text;
}

std::string shortest(double value) {
  char buffer[64];
  // Without a precision, std::to_chars picks the shortest form that reads back exactly, at most 24
  // characters for a double.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace zornak
