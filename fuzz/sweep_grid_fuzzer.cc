// The grid file of `zornak sweep`: the axes it accepts name run
// configuration keys once, each with distinct values, and their combinations
// are as many as the product of the value counts.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "zornak/common.h"
#include "zornak/sweep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak::tool;
  const std::string path = zornak::fuzzing::input_file(data, size, "grid");
  try {
    const std::vector<grid_axis> axes = read_grid(path);
    size_t expected = 1;
    for (const grid_axis& axis : axes) {
      if (axis.values.empty()) __builtin_trap();
      expected *= axis.values.size();
    }
    const auto combinations = grid_combinations(axes);
    if (combinations.size() != expected) __builtin_trap();
    for (size_t c = 0; c < combinations.size(); ++c) {
      if (combination_folder(static_cast<int>(c + 1), axes, combinations[c]).empty()) __builtin_trap();
    }
  } catch (const tool_error&) {
  }
  return 0;
}
