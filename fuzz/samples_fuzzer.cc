// A sample file of the reference architecture: checked before the set is
// allocated, read and normalized; and read on its own with the sizes of its
// header, with and without a label column.
#include "core/error.h"
#include "formats/sample_files.h"
#include "fuzz/fuzz_support.h"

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
  // The same file read on its own, sized by its header, as `zornak` reads it.
  for (const label_column labels : {label_column::required, label_column::optional}) {
    try {
      std::vector<fatal_error> problems;
      static_cast<void>(read_sample_file(path, 1, labels, size % 2 == 0 ? &problems : nullptr));
    } catch (const fatal_error&) {
    }
  }
  return 0;
}
