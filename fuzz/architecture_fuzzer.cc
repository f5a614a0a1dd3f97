// The architecture file, read for one and for two modalities.
#include "core/error.h"
#include "formats/architecture_file.h"
#include "fuzz/fuzz_support.h"

// Parses and checks the input as an architecture file; a thrown fatal_error counts as an ordinary
// rejection.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = zornak::fuzzing::input_file(data, size, "architecture");
  for (int modalities : {1, 2}) {
    // Caught inside the loop, so a rejection at one modality still lets two be tried.
    try {
      const zornak::architecture arch = zornak::read_architecture_file(path, modalities, 2, 2);
      zornak::check_hidden_architecture_for_MDDBM_CrossCov(arch);
    } catch (const zornak::fatal_error&) {
    }
  }
  return 0;
}
