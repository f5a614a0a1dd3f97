/*
 * Writes the list of held-out samples and reads it back with its checks. The writer takes 1-based
 * numbers and puts them out unchanged, while the reader returns 0-based indices, so its result
 * cannot go straight back to the writer. The reader checks the list by itself first and then
 * against the batches.
 */
#include "formats/validation_samples.h"

#include "core/error.h"
#include "core/text_io.h"

namespace zornak {

std::string format_validation_samples(std::span<const int> samples) {
  text_writer out;
  out.put_int(static_cast<long>(samples.size()));
  out.put('\n');
  for (int sample : samples) {
    out.put_int(sample);
    out.put('\n');
  }
  return out.text();
}

std::vector<int> read_validation_samples(const std::string& path, int training_samples, const batch_table& batches) {
  std::optional<text_reader> opened = text_reader::open(path);
  if (!opened) fail(format_message("74. ERROR validation sample file not found %s..\n", path.c_str()));
  text_reader& in = *opened;
  const int count = in.read_int();
  // Passing this also proves training_samples is at least 1, so the size of the table below is
  // positive.
  if (count < 1 || count > training_samples) {
    fail(format_message("75. ERROR validation sample file %s lists %d samples, not 1..%d..\n", path.c_str(), count,
                        training_samples));
  }
  // 0: neither listed nor in a batch; 1: listed.
  std::vector<char> listed(static_cast<size_t>(training_samples), 0);
  std::vector<int> samples;
  for (int k = 0; k < count; ++k) {
    const int sample = in.read_int();
    if (sample < 1 || sample > training_samples) {
      fail(format_message("76. ERROR validation sample %d in %s is outside 1..%d..\n", sample, path.c_str(),
                          training_samples));
    }
    // The range check above must come first, as the number indexes the table: sample 5 uses entry
    // 4.
    if (listed[sample - 1] != 0) {
      fail(format_message("77. ERROR validation sample %d is listed twice in %s..\n", sample, path.c_str()));
    }
    listed[sample - 1] = 1;
    samples.push_back(sample - 1);
  }
  if (!in.at_end()) {
    fail(format_message("79. ERROR validation sample file %s holds more numbers than its count %d..\n", path.c_str(),
                        count));
  }
  for (int b = 0; b < batches.batches; ++b) {
    for (int k = 0; k < batches.batch_size; ++k) {
      const int sample = batches.at(b, k);
      // Batch entries outside 1..training_samples are passed over, not reported; the range test
      // also guards the index.
      if (sample >= 1 && sample <= training_samples && listed[sample - 1] != 0) {
        fail(format_message("78. ERROR validation sample %d in %s is also in batch %d of the batch file..\n", sample,
                            path.c_str(), b + 1));
      }
    }
  }
  return samples;
}

}  // namespace zornak
