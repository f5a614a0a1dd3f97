// A fantasy file of the reference architecture.
#include <cmath>

#include "core/error.h"
#include "formats/fantasy.h"
#include "fuzz/fuzz_support.h"

// Reads the input into particles shaped by the fixed reference model, and traps if an accepted
// file leaves a non-finite class value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak;
  const std::string path = fuzzing::input_file(data, size, "fantasy");
  const architecture arch = fuzzing::reference_architecture();
  fuzzing::null_stream info;
  fantasy_particles particles(arch, fuzzing::reference_particles, fuzzing::reference_classes);
  try {
    read_fantasy_particles_from_file(path, particles, info);
    // Reached only when the read did not throw, so values from a rejected file are not judged.
    for (double v : particles.class_values) {
      if (!std::isfinite(v)) __builtin_trap();  // the reader refuses non-finite values
    }
  } catch (const fatal_error&) {
  }
  return 0;
}
