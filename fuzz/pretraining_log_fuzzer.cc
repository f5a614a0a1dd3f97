// The pretraining log reader (pretraining.log) behind `status` and `report`:
// any text gives epochs it could parse, each with a machine name.
#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "formats/result_files.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak;
  const std::string path = zornak::fuzzing::input_file(data, size, "pretraining.log");
  try {
    const pretraining_log log = read_pretraining_log(path);
    if (log.epochs.size() > size) __builtin_trap();
    for (const pretraining_epoch& e : log.epochs) {
      if (e.error_text.empty()) __builtin_trap();
    }
  } catch (const fatal_error&) {
  }
  return 0;
}
