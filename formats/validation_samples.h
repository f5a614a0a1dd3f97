// The validation sample list: training samples that the master holds out of
// the batches and that the learning program classifies after every epoch to
// choose the best parameters. First line the count n, then n 1-based
// training sample numbers, one a line, in increasing order.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/layout.h"

namespace zornak {

// The name of the list in the output directory.
inline constexpr const char* validation_samples_name = "validation_samples.csv";

// The text of the list of these 1-based sample numbers.
[[nodiscard]] std::string format_validation_samples(std::span<const int> samples);

// Reads the list and returns the 0-based sample indices in file order.
// Message 74 when it cannot be opened, 75 for a count outside 1..S, 76 for a
// number outside 1..S, 77 for a repeat, 78 for a sample that a batch holds and
// 79 for numbers after the last one (53/54 for a file that ends early or
// holds a non-number).
[[nodiscard]] std::vector<int> read_validation_samples(const std::string& path, int training_samples,
                                                       const batch_table& batches);

}  // namespace zornak
