// The run state beside a checkpoint pair of the reference architecture, of
// epoch 99 (the seed was left by a run from the reference checkpoint).
#include "core/error.h"
#include "formats/run_state.h"
#include "fuzz/fuzz_support.h"
#include "training/sampled_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak;
  const std::string path = fuzzing::input_file(data, size, "run_state");
  const architecture arch = fuzzing::reference_architecture();
  parameter_set params(arch, fuzzing::reference_classes);
  fantasy_particles particles(arch, fuzzing::reference_particles, fuzzing::reference_classes);
  try {
    // A state of the sampled rule holds the chains of this shape too.
    const run_state state = read_run_state(path, 99, params, particles,
                                           chain_value_count(arch, fuzzing::reference_classes, particles.count()));
    std::vector<double> energy(100, 0.0);
    restore_run_state(state, params, particles, energy);
  } catch (const fatal_error&) {
  }
  return 0;
}
