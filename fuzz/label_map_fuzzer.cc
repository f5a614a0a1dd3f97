// The companion tool's label map (label_map.csv): a map read back names every
// class, and writing it again gives a map that reads back the same.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "zornak/common.h"
#include "zornak/label_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak::tool;
  const std::string path = zornak::fuzzing::input_file(data, size, "label_map");
  try {
    const label_map map = read_label_map(path);
    if (map.empty()) __builtin_trap();
    const std::string again =
        zornak::fuzzing::input_file(reinterpret_cast<const std::uint8_t*>(format_label_map(map).data()),
                                    format_label_map(map).size(), "label_map.again");
    if (read_label_map(again).labels != map.labels) __builtin_trap();
  } catch (const tool_error&) {
  }
  return 0;
}
