// The validation sample list, checked against a training set of 64 samples
// and a batch table that holds samples 1 to 16.
#include <set>

#include "core/error.h"
#include "formats/validation_samples.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = zornak::fuzzing::input_file(data, size, "validation_samples");
  zornak::batch_table batches{4, 4, {}};
  for (int sample = 1; sample <= 16; ++sample) batches.entries.push_back(sample);
  try {
    const std::vector<int> samples = zornak::read_validation_samples(path, 64, batches);
    // Accepted lists name distinct training samples outside every batch.
    const std::set<int> distinct(samples.begin(), samples.end());
    if (samples.empty() || distinct.size() != samples.size() || *distinct.begin() < 16 || *distinct.rbegin() >= 64) {
      __builtin_trap();
    }
  } catch (const zornak::fatal_error&) {
  }
  return 0;
}
