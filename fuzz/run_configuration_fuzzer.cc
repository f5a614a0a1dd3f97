// The run configuration file of the master.
#include "core/error.h"
#include "formats/run_configuration.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = zornak::fuzzing::input_file(data, size, "configuration");
  zornak::fuzzing::null_stream info;
  try {
    const zornak::run_configuration r = zornak::process_input_file(path, info);
    if (r.batch_size <= 0 || r.number_of_classes <= 0) __builtin_trap();  // accepted sizes are usable
  } catch (const zornak::fatal_error&) {
  }
  return 0;
}
