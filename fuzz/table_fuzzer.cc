// The companion tool's table reader: every row of the input as CSV, as TSV
// and as white-space columns, through the gzip layer when the input is
// compressed.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "zornak/common.h"
#include "zornak/table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak::tool;
  const std::string path = zornak::fuzzing::input_file(data, size, "table");
  for (const char separator : {',', '\t', ' '}) {
    try {
      byte_source source(path, "input file");
      row_reader rows(source, separator);
      rows.skip_lines(static_cast<int>(size % 3));
      text_row row;
      int previous_line = 0;
      while (rows.next(row, size % 7)) {
        if (row.line <= previous_line || row.fields.size() > row.field_count) __builtin_trap();
        if (row.fields.size() != row.columns.size()) __builtin_trap();
        previous_line = row.line;
      }
    } catch (const tool_error&) {
    }
  }
  return 0;
}
