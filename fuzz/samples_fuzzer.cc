// A sample file of the reference architecture: checked before the set is
// allocated, read and normalized.
#include "fuzz/fuzz_support.h"
#include "learning/input/sample_files.h"
#include "learning/model/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak;
  const std::string path = fuzzing::input_file(data, size, "samples");
  const architecture arch = fuzzing::reference_architecture();
  fuzzing::null_stream info;
  try {
    check_sample_file_before_reading(path, fuzzing::reference_training_samples, arch.visible_nodes[0],
                                     fuzzing::reference_classes);
    sample_set samples(arch, fuzzing::reference_training_samples);
    read_input_samples({path}, samples, fuzzing::reference_classes, info);
    normalize_input_images(samples.sample_values, info);
  } catch (const fatal_error&) {
  }
  return 0;
}
