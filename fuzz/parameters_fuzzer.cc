// A parameter file of the reference architecture with its 98 epoch energies.
#include <cmath>
#include <vector>

#include "core/error.h"
#include "formats/parameter_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak;
  const std::string path = fuzzing::input_file(data, size, "parameters");
  const architecture arch = fuzzing::reference_architecture();
  fuzzing::null_stream info;
  parameter_set params(arch, fuzzing::reference_classes);
  std::vector<double> energy(100, 0.0);
  try {
    read_parameters_from_file(path, arch, params, energy, fuzzing::reference_epoch, info);
    for (double v : params.learnable.values) {
      if (!std::isfinite(v)) __builtin_trap();  // the reader refuses non-finite values
    }
  } catch (const fatal_error&) {
  }
  return 0;
}
