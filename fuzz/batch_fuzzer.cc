// The batch file.
#include "core/error.h"
#include "formats/batch_file.h"
#include "fuzz/fuzz_support.h"

// Traps when an accepted table's entry count differs from batches times batch_size; a fatal_error
// ends the run normally.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = zornak::fuzzing::input_file(data, size, "batch");
  try {
    const zornak::batch_table table = zornak::obtain_minibatch_information(path);
    // Both factors are widened first, so the product cannot overflow int.
    if (table.entries.size() != static_cast<std::size_t>(table.batches) * static_cast<std::size_t>(table.batch_size)) {
      __builtin_trap();
    }
  } catch (const zornak::fatal_error&) {
  }
  return 0;
}
