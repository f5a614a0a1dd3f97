// The training label file, with the sizes its own header gives (so absurd
// ones are tried too), then the class listing and the batches built from it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/error.h"
#include "formats/batch_files.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak;
  const std::string path = fuzzing::input_file(data, size, "labels");
  const std::string text(reinterpret_cast<const char*>(data), size);
  char* end = nullptr;
  const long samples = std::strtol(text.c_str(), &end, 10);
  const long classes = std::strtol(end, nullptr, 10);
  if (samples <= 0 || classes <= 0 || samples > 1 << 30 || classes > 1 << 30) return 0;
  std::vector<int> labels, counts;
  try {
    const int largest =
        obtain_samples_per_class(path, labels, counts, static_cast<int>(samples), static_cast<int>(classes));
    const auto matrix = obtain_class_sample_matrix(path + ".classes", labels, counts, largest);
    const int s = 1 + static_cast<int>(size % 3);
    if (s > largest) return 0;  // the driver refuses it (message 36)
    const int batches = static_cast<int>(std::ceil(static_cast<double>(largest) / s));
    segment_training_samples_into_batches(path + ".batches", matrix, counts, batches, static_cast<int>(classes) * s, s);
  } catch (const fatal_error&) {
  }
  return 0;
}
