/*
 * Turns a label file into mini-batches with equally many samples of each class. The labels and
 * class counts are read first, a validation share may then be chosen and held out, and the class
 * matrix is built from what is left before the batches are cut from it. The label vector and the
 * class counts pass through these steps together and must keep agreeing, which the matrix step
 * verifies. Sample numbers and labels count from 1, vector positions from 0.
 */
#include "formats/batch_files.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "core/error.h"
#include "core/text_io.h"
#include "formats/label_file.h"

namespace zornak {

int obtain_samples_per_class(const std::string& path, std::vector<int>& labels, std::vector<int>& samples_per_class,
                             int sample_count, int classes) {
  // The class counts are sized only when every class can have a sample.
  labels = read_label_file(path, sample_count, classes).labels;
  // With more classes than samples at least one class must be empty, so the search needs only the
  // labels. In sorted order `missing` advances past each class it meets and duplicates leave it
  // alone: labels 1, 1, 2, 4 move it to 2, then 3, where it stays.
  if (classes > sample_count) {  // some class has no sample: name the first
    std::vector<int> present(labels);
    std::sort(present.begin(), present.end());
    int missing = 1;
    for (int label : present) {
      if (label == missing) ++missing;
    }
    fail(format_message("32. ERROR class %d has no sample in label file %s..\n", missing, path.c_str()));
  }
  // Needs at least one class, because entry 0 is read as the starting maximum.
  samples_per_class.assign(static_cast<size_t>(classes), 0);
  for (int label : labels) samples_per_class[label - 1] += 1;
  int largest = samples_per_class[0];
  for (int c = 0; c < classes; ++c) {
    if (samples_per_class[c] == 0) {
      fail(format_message("32. ERROR class %d has no sample in label file %s..\n", c + 1, path.c_str()));
    }
    if (samples_per_class[c] > largest) largest = samples_per_class[c];
  }
  return largest;
}

std::vector<int> take_validation_share(const std::vector<int>& labels, int classes, double share, std::uint64_t seed) {
  // mt19937_64's sequence is fixed by the standard, and the draws below use
  // only its raw output, so the choice is the same with every library.
  std::mt19937_64 generator(seed);
  std::vector<int> chosen;
  // Written as a negation so that a NaN share also chooses nothing.
  if (!(share > 0)) return chosen;
  for (int c = 1; c <= classes; ++c) {
    std::vector<int> members;
    for (size_t i = 0; i < labels.size(); ++i) {
      if (labels[i] == c) members.push_back(static_cast<int>(i) + 1);
    }
    const size_t count = members.size();
    // lround rounds halves away from zero: a share of 0.5 of 5 samples is 2.5 and takes 3. A share
    // of 0.1 of 4 rounds to 0 and is raised to 1 by the next line, while a class with a single
    // sample may give none.
    size_t take = static_cast<size_t>(std::lround(share * static_cast<double>(count)));
    if (count >= 2) take = std::max<size_t>(take, 1);
    // Keeps a share above 1 from running past the members, and keeps the divisor count - k at 1 or
    // more in the loop.
    take = std::min(take, count);
    // The first `take` places of a partial Fisher-Yates shuffle.
    for (size_t k = 0; k < take; ++k) {
      // Picks from places k to count - 1 only, so a sample swapped to the front cannot be drawn
      // again. With count 5, k 1 and a raw draw of 17, 17 % 4 is 1 and the pick is place 2. One
      // generator serves all classes, so their order is part of the result.
      const size_t pick = k + static_cast<size_t>(generator() % (count - k));
      std::swap(members[k], members[pick]);
      chosen.push_back(members[k]);
    }
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

int hold_out_samples(std::vector<int>& labels, std::vector<int>& samples_per_class, const std::vector<int>& held_out) {
  for (int sample : held_out) {
    int& label = labels[static_cast<size_t>(sample) - 1];
    // Testing the label before it is cleared means a sample listed twice lowers its class count
    // once.
    if (label >= 1) --samples_per_class[static_cast<size_t>(label) - 1];
    label = 0;
  }
  return *std::max_element(samples_per_class.begin(), samples_per_class.end());
}

std::vector<std::vector<int>> obtain_class_sample_matrix(const std::string& path, const std::vector<int>& labels,
                                                         const std::vector<int>& samples_per_class, int largest) {
  const int C = static_cast<int>(samples_per_class.size());
  // Row c holds the samples of class c + 1 and no more, so the rows together
  // hold S numbers, however unequal the classes.
  std::vector<std::vector<int>> matrix(static_cast<size_t>(C));
  std::vector<int> fill(static_cast<size_t>(C), 0);
  // `largest` must not be below any class count, because the file is written by reading
  // samples_per_class[c] numbers from row c.
  for (int c = 0; c < C; ++c) matrix[c].assign(static_cast<size_t>(std::min(samples_per_class[c], largest)), 0);
  for (size_t i = 0; i < labels.size(); ++i) {
    const int c = labels[i] - 1;
    if (c < 0) continue;  // held out of the batches
    // Stores only while the row has room but counts on regardless, so a class with more labels
    // than its count is reported below instead of being written past its row.
    if (fill[c] < static_cast<int>(matrix[c].size())) matrix[c][fill[c]] = static_cast<int>(i) + 1;
    ++fill[c];
  }
  int complete = 0;
  // Each comparison adds 0 or 1; one disagreeing class out of three gives message 5 with "2 3".
  for (int c = 0; c < C; ++c) complete += fill[c] == samples_per_class[c];
  if (complete != C) fail(format_message("5. ERROR in class matrix claculation %d %d..\n", complete, C));

  text_writer out;
  for (int c = 0; c < C; ++c) {
    out.put_int(samples_per_class[c]);
    out.put('\n');
    for (int k = 0; k < samples_per_class[c]; ++k) {
      out.put_int(matrix[c][k]);
      out.put('\t');
    }
    out.put("\n\n");
  }
  if (!write_file_atomically(path, out.text())) {
    fail(format_message("33. ERROR class sample file can not be written %s..\n", path.c_str()));
  }
  return matrix;
}

void segment_training_samples_into_batches(const std::string& path,
                                           const std::vector<std::vector<int>>& class_sample_matrix,
                                           const std::vector<int>& samples_per_class, int batches, int batch_size,
                                           int batchwise_class_sample) {
  const int s = batchwise_class_sample;
  text_writer out;
  out.put_int(batches);
  out.put('\t');
  out.put_int(batch_size);
  out.put('\n');
  std::vector<int> batch;
  for (int b = 0; b < batches; ++b) {
    batch.clear();
    for (size_t c = 0; c < class_sample_matrix.size(); ++c) {
      // Batch b takes places b * s up to (b + 1) * s - 1, wrapped by the class count, which must
      // therefore not be 0. With 3 samples and s = 2 the batches take places 0 1, then 2 0, then 1
      // 2.
      for (long k = static_cast<long>(b) * s; k < static_cast<long>(b + 1) * s; ++k) {
        batch.push_back(class_sample_matrix[c][static_cast<size_t>(k % samples_per_class[c])]);
      }
    }
    // Holds only if batch_size is s times the number of classes, such as 50 for 10 classes and s =
    // 5. The file is written after the last batch, so a failure here leaves it untouched.
    if (static_cast<int>(batch.size()) != batch_size) {
      fail(format_message("4. ERROR batch %d has %d samples instead of having %d samples..\n", b + 1,
                          static_cast<int>(batch.size()), batch_size));
    }
    for (int sample : batch) {
      out.put_int(sample);
      out.put('\t');
    }
    out.put('\n');
  }
  if (!write_file_atomically(path, out.text())) {
    fail(format_message("3. ERROR batch sample file not found %s..\n", path.c_str()));
  }
}

}  // namespace zornak
