// The companion tool's idx reader, plain or gzipped: what it returns holds
// exactly the values its sizes say.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "zornak/common.h"
#include "zornak/table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak::tool;
  const std::string path = zornak::fuzzing::input_file(data, size, "idx");
  try {
    const idx_data idx = read_idx(path);
    if (idx.items == 0 || idx.width == 0 || idx.values.size() != idx.items * idx.width) __builtin_trap();
  } catch (const tool_error&) {
  }
  return 0;
}
