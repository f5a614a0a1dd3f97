// The record of a conversion (conversion.txt): a record read back has its
// columns in range, a scale for every feature when scaled, and classes when
// it has a label column; written again, it reads back the same.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "zornak/common.h"
#include "zornak/conversion_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak::tool;
  const std::string path = zornak::fuzzing::input_file(data, size, "conversion");
  try {
    const conversion_record r = read_conversion_record(path);
    const int columns = static_cast<int>(r.names.size());
    for (int c : r.features()) {
      if (c < 0 || c >= columns || c == r.label_column || c == r.id_column) __builtin_trap();
    }
    if (r.scaled && r.low.size() != r.features().size()) __builtin_trap();
    if (r.label_column >= 0 && r.classes.empty()) __builtin_trap();
    const std::string text = format_conversion_record(r);
    const std::string again = zornak::fuzzing::input_file(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                          text.size(), "conversion.again");
    if (format_conversion_record(read_conversion_record(again)) != text) __builtin_trap();
  } catch (const tool_error&) {
  }
  return 0;
}
