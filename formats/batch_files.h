// Class-balanced mini-batches from the training label file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zornak {

// Reads the training label file (header S C, then S 1-based labels) and
// counts the samples of every class (messages 6, 7; 31 for a label outside
// 1..C; 32 for a class without samples, also when there are more classes than
// samples). Returns the largest class count.
[[nodiscard]] int obtain_samples_per_class(const std::string& path, std::vector<int>& labels,
                                           std::vector<int>& samples_per_class, int sample_count, int classes);

// The validation share: per class round(share x its count) samples, at least
// one of a class with two or more (none at all when share is 0), drawn without replacement by a generator
// seeded with `seed`. Returns their 1-based numbers in increasing order; the
// same labels, share and seed always give the same samples.
[[nodiscard]] std::vector<int> take_validation_share(const std::vector<int>& labels, int classes, double share,
                                                     std::uint64_t seed);

// Takes the samples (1-based numbers) out of what the batches draw from:
// their labels become 0, which no class takes, and samples_per_class counts
// the others. Returns the largest class count left.
int hold_out_samples(std::vector<int>& labels, std::vector<int>& samples_per_class, const std::vector<int>& held_out);

// Row c: the 1-based numbers of the samples of class c + 1, in increasing
// order (only the class's own samples are held; a label 0 is held out). Writes the class sample
// file (message 5; 33 when it cannot be written).
[[nodiscard]] std::vector<std::vector<int>> obtain_class_sample_matrix(const std::string& path,
                                                                       const std::vector<int>& labels,
                                                                       const std::vector<int>& samples_per_class,
                                                                       int largest);

// Writes NB batches of s samples of every class, in class order, each class
// walking through its samples cyclically (messages 3, 4).
void segment_training_samples_into_batches(const std::string& path,
                                           const std::vector<std::vector<int>>& class_sample_matrix,
                                           const std::vector<int>& samples_per_class, int batches, int batch_size,
                                           int batchwise_class_sample);

}  // namespace zornak
