// Classification of a block of samples at once with the block passes
// (block_passes.h): the same bits as one sample at a time.
#pragma once

#include <iosfwd>
#include <span>
#include <vector>

#include "core/layout.h"
#include "inference/block_passes.h"

namespace zornak {

// Samples first..first+count-1 of sample_values (count <= the block's
// capacity): row i of probabilities and energies (C values each) gets what
// classify_sample gives sample first + i. When a sample fails or prints a
// message, the block is done again one sample at a time, so errors and
// messages come in sample order exactly as without blocks.
void classify_block(int first, int count, const modality_rows& sample_values, const parameter_set& params,
                    const architecture& arch, block_workspace& ws, std::span<double> probabilities,
                    std::span<double> energies);

}  // namespace zornak
