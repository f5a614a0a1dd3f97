#include "zornak/table.h"

#include <zlib.h>

#include "zornak/common.h"

namespace zornak::tool {

std::vector<text_row> parse_delimited(const std::string& content, char separator, const std::string& path) {
  std::vector<text_row> rows;
  size_t i = 0;
  int line = 1;
  const size_t n = content.size();
  while (i < n) {
    text_row row;
    row.line = line;
    int column = 1;
    bool row_has_text = false;
    // One row: fields up to the line end (quoted fields may span lines).
    while (true) {
      if (separator == ' ') {
        while (i < n && (content[i] == ' ' || content[i] == '\t' || content[i] == '\r')) {
          ++i;
          ++column;
        }
        if (i >= n || content[i] == '\n') break;
      }
      std::string field;
      const int field_column = column;
      if (i < n && content[i] == '"' && separator != ' ') {
        const int quote_line = line;
        ++i;
        ++column;
        while (true) {
          if (i >= n) fail_tool(at(path, quote_line, field_column) + "a quoted field is not closed");
          if (content[i] == '"') {
            if (i + 1 < n && content[i + 1] == '"') {
              field += '"';
              i += 2;
              column += 2;
              continue;
            }
            ++i;
            ++column;
            break;
          }
          if (content[i] == '\n') {
            ++line;
            column = 0;
          }
          field += content[i++];
          ++column;
        }
      } else {
        while (i < n && content[i] != '\n' && content[i] != separator &&
               !(separator == ' ' && (content[i] == '\t' || content[i] == '\r'))) {
          if (content[i] != '\r') field += content[i];
          ++i;
          ++column;
        }
      }
      row_has_text = row_has_text || !field.empty() || separator != ' ';
      row.fields.push_back(std::move(field));
      row.columns.push_back(field_column);
      if (i < n && content[i] == separator && separator != ' ') {
        ++i;
        ++column;
        continue;
      }
      if (separator != ' ') {
        while (i < n && content[i] == '\r') ++i;
        break;
      }
    }
    if (i < n && content[i] == '\n') ++i;
    ++line;
    const bool blank = row.fields.empty() || (row.fields.size() == 1 && row.fields[0].empty());
    if (!blank && row_has_text) rows.push_back(std::move(row));
  }
  return rows;
}

std::string read_maybe_gzipped(const std::string& path) {
  read_file_or_fail(path, "input file");  // a clear message for a missing file
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) fail_tool("input file " + path + " can not be opened");
  std::string content;
  char buffer[1 << 16];
  int got;
  while ((got = gzread(file, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(got));
  const bool failed = got < 0;
  gzclose(file);
  if (failed) fail_tool("input file " + path + " is a damaged gzip file");
  return content;
}

idx_data read_idx(const std::string& path) {
  const std::string content = read_maybe_gzipped(path);
  auto byte = [&](size_t k) { return static_cast<unsigned char>(content[k]); };
  if (content.size() < 4 || byte(0) != 0 || byte(1) != 0) fail_tool(path + ": not an idx file (bad magic number)");
  if (byte(2) != 0x08) fail_tool(path + ": only idx files of unsigned bytes (type 0x08) are read");
  const int dims = byte(3);
  if (dims < 1 || dims > 3) fail_tool(path + ": an idx file of " + std::to_string(dims) + " dimensions is not read");
  if (content.size() < 4 + 4 * static_cast<size_t>(dims)) fail_tool(path + ": the idx header is cut short");
  std::vector<size_t> sizes;
  for (int d = 0; d < dims; ++d) {
    const size_t k = 4 + 4 * static_cast<size_t>(d);
    sizes.push_back((size_t{byte(k)} << 24) | (size_t{byte(k + 1)} << 16) | (size_t{byte(k + 2)} << 8) | byte(k + 3));
  }
  // Every size is checked against what the file holds before it is
  // multiplied, so no product can wrap and nothing is sized beyond the file.
  const size_t offset = 4 + 4 * static_cast<size_t>(dims);
  const size_t available = content.size() - offset;
  auto header = [&] {
    std::string text;
    for (size_t d = 0; d < sizes.size(); ++d) text += (d == 0 ? "" : " x ") + std::to_string(sizes[d]);
    return text;
  };
  if (sizes[0] == 0) fail_tool(path + ": the idx header says " + header() + ": no items");
  size_t width = 1;
  for (int d = 1; d < dims; ++d) {
    if (sizes[d] == 0) fail_tool(path + ": the idx header says " + header() + ": items of no values");
    if (sizes[d] > available / width) {
      fail_tool(path + ": the idx header says " + header() + " values, more than the file's " +
                std::to_string(available));
    }
    width *= sizes[d];
  }
  if (sizes[0] > available / width) {
    fail_tool(path + ": the idx file holds " + std::to_string(available) + " values, its header says " + header());
  }
  const size_t total = sizes[0] * width;
  constexpr size_t most = static_cast<size_t>(std::numeric_limits<int>::max());
  if (sizes[0] > most || width > most) fail_tool(path + ": the idx header says " + header() + ": too large");
  idx_data data;
  data.items = static_cast<int>(sizes[0]);
  data.width = static_cast<int>(width);
  data.values.resize(total);
  for (size_t k = 0; k < total; ++k) data.values[k] = byte(offset + k);
  return data;
}

}  // namespace zornak::tool
