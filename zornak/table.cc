/*
 * Two stages share one buffer of bytes. byte_source fills buffer_ either through zlib's gzFile or,
 * for standard input and other non-regular paths, through its own read and inflate loop; peek, get
 * and read then consume what lies between position_ and end_. row_reader looks ahead with peek and
 * consumes with take, which lets it count a row's bytes, while read_idx copies blocks with read.
 * Errors leave through fail_tool, and the code after each such call relies on it not returning.
 */
#include "zornak/table.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "zornak/common.h"

namespace zornak::tool {

namespace fs = std::filesystem;

byte_source::byte_source(const std::string& path, const char* what) : path_(path), buffer_(1 << 16) {
  std::error_code ec;
  if (path == "-") {
    pipe_ = STDIN_FILENO;
  } else {
    if (fs::is_directory(path, ec)) fail_tool(std::string(what) + " " + path + " is a directory, not a file");
    const fs::file_status status = fs::status(path, ec);
    // A missing path is not caught here: it falls through to gzopen, whose failure gives the
    // message. From here on pipe_ >= 0 is what selects the pipe route.
    if (!ec && fs::exists(status) && !fs::is_regular_file(status)) {
      pipe_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (pipe_ < 0) fail_tool(std::string(what) + " " + path + " can not be opened (missing or not readable)");
      close_pipe_ = true;
    }
  }
  if (pipe_ >= 0) {
    // The first two bytes tell a gzip stream; they are kept for the reader.
    unsigned char head[2];
    // Asks for both bytes at once because a writer may deliver a single one first, which would
    // make a gzip stream look plain. The constructor therefore waits until two bytes or the end
    // arrive.
    const size_t got = read_pipe(head, 2, true);
    compressed_ = got == 2 && head[0] == 0x1f && head[1] == 0x8b;
    if (compressed_) {
      // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its
      // own format.
      if (inflateInit2(&inflater_, 16 + MAX_WBITS) != Z_OK) fail_tool(std::string(what) + ": no memory to inflate");
      // The two bytes can not be read from the pipe again, so they become the inflater's first
      // input. next_in points into packed_, which must stay untouched until avail_in is 0.
      packed_.assign(head, head + got);
      inflater_.next_in = packed_.data();
      inflater_.avail_in = static_cast<unsigned>(got);
    } else {
      std::memcpy(buffer_.data(), head, got);
      end_ = got;
    }
    return;
  }
  file_ = gzopen(path.c_str(), "rb");
  if (file_ == nullptr) fail_tool(std::string(what) + " " + path + " can not be opened (missing or not readable)");
  // The buffer size has to be set before gzdirect, which already reads from the file to look for a
  // gzip header.
  gzbuffer(file_, 1 << 17);
  compressed_ = gzdirect(file_) == 0;
}

byte_source::~byte_source() {
  if (file_ != nullptr) gzclose(file_);
  // compressed_ is also set on the gzFile route, where inflater_ was never initialised, hence the
  // test of pipe_ as well.
  if (pipe_ >= 0 && compressed_) inflateEnd(&inflater_);
  if (close_pipe_) ::close(pipe_);
}

// Up to n bytes of the pipe: what has arrived once there is any (all n with
// `whole`); fewer only at its end.
size_t byte_source::read_pipe(unsigned char* out, size_t n, bool whole) {
  size_t done = 0;
  while (done < n && !pipe_ended_) {
    const ssize_t got = ::read(pipe_, out + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_tool("input " + (path_ == "-" ? std::string("standard input") : path_) + " can not be read");
    if (got == 0) pipe_ended_ = true;
    done += static_cast<size_t>(got);
    if (done > 0 && !whole) break;
  }
  return done;
}

// Overwrites buffer_ from its start, so it may run only once position_ has reached end_.
bool byte_source::refill_from_pipe() {
  position_ = 0;
  end_ = 0;
  if (!compressed_) {
    end_ = read_pipe(reinterpret_cast<unsigned char*>(buffer_.data()), buffer_.size(), false);
    return end_ > 0;
  }
  while (true) {
    if (inflater_.avail_in == 0 && !pipe_ended_) {
      packed_.resize(1 << 16);
      const size_t got = read_pipe(packed_.data(), packed_.size(), false);
      // Set again after every resize, since that may have moved packed_'s storage.
      inflater_.next_in = packed_.data();
      inflater_.avail_in = static_cast<unsigned>(got);
    }
    if (inflater_.avail_in == 0 && pipe_ended_) {
      // Running out of input is a proper end only straight after a complete member.
      if (!member_ended_) fail_tool("input file " + path_ + " is a damaged gzip file (cut short)");
      return false;
    }
    // Reached only with input at hand, so a stream that ends after its last member keeps
    // member_ended_ true. inflateReset leaves next_in and avail_in alone, and the new member
    // starts right behind the old one.
    if (member_ended_) {
      // Another gzip member follows.
      inflateReset(&inflater_);
      member_ended_ = false;
    }
    inflater_.next_out = reinterpret_cast<unsigned char*>(buffer_.data());
    inflater_.avail_out = static_cast<unsigned>(buffer_.size());
    const int result = inflate(&inflater_, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      member_ended_ = true;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      fail_tool("input file " + path_ + " is a damaged gzip file");
    }
    end_ = buffer_.size() - inflater_.avail_out;
    // A call can use up input and yield nothing: the first one sees just the two magic bytes,
    // leaves end_ at 0 and sends the loop back to the pipe.
    if (end_ > 0) return true;
  }
}

bool byte_source::ready() const {
  if (position_ < end_ || pipe_ < 0 || pipe_ended_) return true;
  pollfd waiting{pipe_, POLLIN, 0};
  return ::poll(&waiting, 1, 0) > 0;
}

bool byte_source::refill() {
  if (pipe_ >= 0) return refill_from_pipe();
  const int got = gzread(file_, buffer_.data(), static_cast<unsigned>(buffer_.size()));
  if (got < 0) fail_tool("input file " + path_ + " is a damaged gzip file");
  position_ = 0;
  end_ = static_cast<size_t>(got);
  return got > 0;
}

size_t byte_source::read(unsigned char* out, size_t n) {
  size_t done = 0;
  while (done < n && (position_ < end_ || refill())) {
    const size_t take = std::min(n - done, end_ - position_);
    std::memcpy(out + done, buffer_.data() + position_, take);
    position_ += take;
    done += take;
  }
  return done;
}

void row_reader::skip_lines(int count) {
  // Quotes have no meaning here, each newline ends a line. Skipping 2 lines of "a\nb\nc" leaves
  // line_ at 3 and 'c' as the next byte.
  for (int skipped = 0; skipped < count && source_.peek() >= 0; ++skipped) {
    int c;
    while ((c = source_.get()) >= 0 && c != '\n') {
    }
    ++line_;
  }
}

// The next byte of the row, counted against the bound of a row's length.
int row_reader::take(const text_row& row) {
  // Separators, quotes and the line end count too: with a bound of 5, "abcd\n" passes and
  // "abcde\n" fails at its newline.
  if (++row_bytes_ > longest_row_) {
    fail_tool(source_.path() + ":" + std::to_string(row.line) + ": a row longer than " + std::to_string(longest_row_) +
              " bytes");
  }
  return source_.get();
}

void row_reader::keep(char c, const text_row& row, int field_column) {
  if (field_.size() >= longest_field) {
    fail_tool(at(source_.path(), row.line, field_column) + "a field longer than " + std::to_string(longest_field) +
              " characters");
  }
  field_ += c;
}

// One field from the current position, quoted or not; column follows the
// characters taken.
void row_reader::read_field(text_row& row, int& column) {
  field_.clear();
  const int field_column = column;
  // A quote opens a quoted field only as its first character; in ab"c it is plain text, as it is
  // everywhere in blank-separated tables.
  if (source_.peek() == '"' && separator_ != ' ') {
    // line_ moves on with newlines inside the quotes, so the opening line is kept for the message.
    const int quote_line = line_;
    take(row);
    ++column;
    while (true) {
      const int c = take(row);
      if (c < 0) fail_tool(at(source_.path(), quote_line, field_column) + "a quoted field is not closed");
      if (c == '"') {
        ++column;
        // A second quote right behind the first stands for one literal quote: "a""b" gives a"b.
        // Anything else means that the field has closed.
        if (source_.peek() != '"') break;
        take(row);
        ++column;
        keep('"', row, field_column);
        continue;
      }
      if (c == '\n') {
        ++line_;
        // The increment below turns this into 1 for the first character of the new line.
        column = 0;
      }
      keep(static_cast<char>(c), row, field_column);
      ++column;
    }
  } else {
    int c;
    while ((c = source_.peek()) >= 0 && c != '\n' && c != separator_ &&
           !(separator_ == ' ' && (c == '\t' || c == '\r'))) {
      take(row);
      // Dropping the carriage return keeps CRLF line ends out of the last field; the column still
      // counts it.
      if (c != '\r') keep(static_cast<char>(c), row, field_column);
      ++column;
    }
  }
}

bool row_reader::next(text_row& row, size_t most_fields) {
  while (source_.peek() >= 0) {
    row.line = line_;
    row.fields.clear();
    row.columns.clear();
    row.field_count = 0;
    row_bytes_ = 0;
    int column = 1;
    bool row_has_text = false;
    // One row: fields up to the line end (quoted fields may span lines).
    while (true) {
      // Blanks are passed over before each field, so leading or trailing ones make no empty
      // fields.
      if (separator_ == ' ') {
        int c;
        while ((c = source_.peek()) == ' ' || c == '\t' || c == '\r') {
          take(row);
          ++column;
        }
        if (c < 0 || c == '\n') break;
      }
      const int field_column = column;
      read_field(row, column);
      row_has_text = row_has_text || !field_.empty() || separator_ != ' ';
      // Surplus fields are still parsed in full, which keeps the count, the columns and the
      // position in the stream right.
      if (row.field_count < most_fields) {
        row.fields.push_back(field_);
        row.columns.push_back(field_column);
      }
      ++row.field_count;
      if (separator_ == ' ') continue;
      // Taking the separator commits to one more field, so "a," has two, the second empty.
      if (source_.peek() == separator_) {
        take(row);
        ++column;
        continue;
      }
      while (source_.peek() == '\r') take(row);
      break;
    }
    if (source_.peek() == '\n') take(row);
    ++line_;
    // field_ still holds the last field read: with one field, the only one.
    const bool blank = row.field_count == 0 || (row.field_count == 1 && field_.empty());
    if (!blank && row_has_text) return true;
  }
  return false;
}

void for_each_csv_row(const std::string& path, const char* what, std::string_view header, size_t fields,
                      const std::function<void(const text_row&)>& take) {
  byte_source source(path, what);
  row_reader rows(source, ',');
  text_row row;
  for (bool first = true; rows.next(row, fields); first = false) {
    // Needs fields to be at least 1, or fields[0] would not exist. Only the first row with text
    // can be the header; a later equal row is handed on. The same row object is refilled each
    // time, so take must copy what it wants to keep.
    if (!(first && row.fields[0] == header)) take(row);
  }
}

idx_data read_idx(const std::string& path) {
  byte_source in(path, "input file");
  unsigned char head[16];
  if (in.read(head, 4) < 4 || head[0] != 0 || head[1] != 0) fail_tool(path + ": not an idx file (bad magic number)");
  if (head[2] != 0x08) fail_tool(path + ": only idx files of unsigned bytes (type 0x08) are read");
  const int dims = head[3];
  // Must precede the next read: three dimensions need 4 + 4 * 3 = 16 bytes, exactly what head
  // holds.
  if (dims < 1 || dims > 3) fail_tool(path + ": an idx file of " + std::to_string(dims) + " dimensions is not read");
  const size_t offset = 4 + 4 * static_cast<size_t>(dims);
  if (in.read(head + 4, offset - 4) < offset - 4) fail_tool(path + ": the idx header is cut short");
  std::vector<size_t> sizes;
  for (size_t k = 4; k < offset; k += 4) {
    // Big-endian: the bytes 0, 0, 1, 2 give 258. Widening to size_t first keeps the shift by 24
    // out of int's sign bit.
    sizes.push_back((size_t{head[k]} << 24) | (size_t{head[k + 1]} << 16) | (size_t{head[k + 2]} << 8) | head[k + 3]);
  }
  auto header = [&] {
    std::string text;
    for (size_t d = 0; d < sizes.size(); ++d) text += (d == 0 ? "" : " x ") + std::to_string(sizes[d]);
    return text;
  };
  // Every size is checked before it is multiplied, so no product can wrap:
  // against the file's length when it is plain; a gzip stream shows its
  // length only as it is read, and is read no further than the header says.
  size_t available = SIZE_MAX;
  if (!in.compressed()) {
    std::error_code ec;
    const std::uintmax_t length = fs::file_size(path, ec);
    available = ec ? 0 : static_cast<size_t>(length) - offset;
  }
  if (sizes[0] == 0) fail_tool(path + ": the idx header says " + header() + ": no items");
  idx_data data;
  data.width = 1;
  for (size_t d = 1; d < sizes.size(); ++d) {
    if (sizes[d] == 0) fail_tool(path + ": the idx header says " + header() + ": items of no values");
    // Dividing tests the product without forming it: with 100 available and a width of 28 the
    // quotient is 3, so a size of 3 passes (84) and 4 is refused (112). width is never 0 here, as
    // zero sizes have failed before.
    if (sizes[d] > available / data.width) {
      fail_tool(path + ": the idx header says " + header() + " values, more than the file's " +
                std::to_string(available));
    }
    if (sizes[d] > most_columns / data.width) {
      fail_tool(path + ": the idx header says " + header() + ": items of more than " + std::to_string(most_columns) +
                " values are not read");
    }
    data.width *= sizes[d];
  }
  if (sizes[0] > available / data.width) {
    fail_tool(path + ": the idx file holds " + std::to_string(available) + " values, its header says " + header());
  }
  // For items of 28 x 28 the width is 784, which allows 342392 items.
  if (sizes[0] > most_idx_values / data.width) {
    fail_tool(path + ": the idx header says " + header() + " values, more than the " + std::to_string(most_idx_values) +
              " a conversion holds");
  }
  data.items = sizes[0];
  // With one or two dimensions image_rows and image_columns stay 0.
  if (sizes.size() == 3) {
    data.image_rows = sizes[1];
    data.image_columns = sizes[2];
  }
  const size_t total = data.items * data.width;
  // The values grow as they arrive: a header that promises more than the
  // stream holds costs no more memory than the stream.
  constexpr size_t block = size_t{1} << 22;
  while (data.values.size() < total) {
    const size_t before = data.values.size();
    const size_t wanted = std::min(block, total - before);
    data.values.resize(before + wanted);
    const size_t got = in.read(data.values.data() + before, wanted);
    if (got < wanted) {
      fail_tool(path + ": the idx file holds " + std::to_string(before + got) + " values, its header says " + header());
    }
  }
  // On a compressed pipe this look past the last value also makes the inflater finish the member,
  // so a trailer cut short fails here.
  if (in.peek() >= 0) {
    fail_tool(path + ": the idx file holds more than the " + std::to_string(total) + " values its header says (" +
              header() + ")");
  }
  return data;
}

}  // namespace zornak::tool
