// The user's inputs, read as streams: a file's bytes (gunzipped when it is
// compressed), the rows of a delimited table (CSV with quoted fields, TSV,
// white-space columns) one at a time, and idx files. Nothing is sized by what
// a file claims before the file has shown the data that justifies it.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zornak::tool {

// The most columns of a table (and values of an idx item) read, and the longest
// field: far beyond any real table, small enough that a hostile row can not
// exhaust the memory.
inline constexpr size_t most_columns = 1000000;
inline constexpr size_t longest_field = 1 << 20;
// What a conversion holds: a class and a set per data row, up to most_rows
// rows of at most most_classes distinct labels, and an idx file's values
// whole, up to most_idx_values (a quarter of a gigabyte of bytes).
inline constexpr size_t most_rows = 10000000;
inline constexpr size_t most_classes = 10000;
inline constexpr size_t most_idx_values = size_t{1} << 28;

// A file's bytes in blocks, gunzipped when the file is gzip-compressed.
// Standard input ("-") and pipes are read as their bytes arrive: a reader
// can ask whether more are there before it waits for them.
class byte_source {
 public:
  // Fails with "<what> <path> can not be opened ..." for a missing, unreadable
  // or directory path.
  byte_source(const std::string& path, const char* what);
  ~byte_source();
  byte_source(const byte_source&) = delete;
  byte_source& operator=(const byte_source&) = delete;

  // The next byte without taking it; -1 at the end. A damaged gzip stream fails.
  int peek() { return position_ < end_ || refill() ? static_cast<unsigned char>(buffer_[position_]) : -1; }
  int get() {
    const int c = peek();
    if (c >= 0) ++position_;
    return c;
  }
  // Up to n bytes into out; fewer only at the end.
  size_t read(unsigned char* out, size_t n);
  bool compressed() const { return compressed_; }
  const std::string& path() const { return path_; }
  // Whether the next byte (or the end) can be had without waiting for a
  // pipe's writer; always for a file.
  bool ready() const;

 private:
  bool refill();
  bool refill_from_pipe();
  size_t read_pipe(unsigned char* out, size_t n, bool whole);

  std::string path_;
  gzFile file_ = nullptr;
  int pipe_ = -1;  // standard input or a pipe: read as it arrives
  bool close_pipe_ = false;
  z_stream inflater_{};
  std::vector<unsigned char> packed_;  // compressed bytes read from the pipe, not yet inflated
  bool pipe_ended_ = false;            // the pipe's writer closed it
  bool member_ended_ = false;          // the last gzip member is complete
  bool compressed_ = false;
  std::vector<char> buffer_;
  size_t position_ = 0, end_ = 0;
};

struct text_row {
  int line = 0;  // 1-based line of the row's start
  std::vector<std::string> fields;
  std::vector<int> columns;  // 1-based character column of each field
  size_t field_count = 0;    // fields of the row, also those beyond the ones kept
};

// The rows of a delimited table: separator ',' or '\t' (quotes allowed), or
// ' ' for runs of blanks and tabs. Lines without text are skipped.
class row_reader {
 public:
  row_reader(byte_source& source, char separator) : source_(source), separator_(separator) {}
  // Skips whole lines before the table (their numbers still count).
  void skip_lines(int count);
  // The next row with text, false at the end. Fields beyond most_fields are
  // counted in row.field_count but not kept; a field longer than
  // longest_field fails with its position.
  bool next(text_row& row, size_t most_fields = most_columns);
  // Rows longer than this many bytes fail with their line (unbounded by
  // default).
  void bound_rows(size_t longest_row) { longest_row_ = longest_row; }

 private:
  void read_field(text_row& row, int& column);
  void keep(char c, const text_row& row, int field_column);
  int take(const text_row& row);

  byte_source& source_;
  char separator_;
  int line_ = 1;
  std::string field_;
  size_t longest_row_ = SIZE_MAX;
  size_t row_bytes_ = 0;
};

// Every row of one of the tool's own small CSV files (label map, scaling),
// its header passed over (a first row whose first field is `header`); rows
// keep up to `fields` fields, and say in field_count how many they had.
void for_each_csv_row(const std::string& path, const char* what, std::string_view header, size_t fields,
                      const std::function<void(const text_row&)>& take);

// An idx file (optionally gzipped) of unsigned bytes, 1 to 3 dimensions:
// items of the first dimension, each of width values (1 for a label file).
struct idx_data {
  size_t items = 0;
  size_t width = 0;
  size_t image_rows = 0, image_columns = 0;  // items of two dimensions: images, row by row
  std::vector<unsigned char> values;         // item-major
};
idx_data read_idx(const std::string& path);

}  // namespace zornak::tool
