// The companion tool's scaling file (scaling.csv of an earlier conversion).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "zornak/common.h"
#include "zornak/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak::tool;
  const std::string path = zornak::fuzzing::input_file(data, size, "scaling");
  try {
    const scaling_ranges s = read_scaling(path);
    if (s.low.size() != s.high.size()) __builtin_trap();
  } catch (const tool_error&) {
  }
  return 0;
}
