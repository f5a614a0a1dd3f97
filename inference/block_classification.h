// Classification of a block of samples at once with the block passes
// (block_passes.h): the same bits as one sample at a time.
#pragma once

#include <functional>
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

// Hands blocks 0 .. blocks-1 out one by one to a team of at most `threads`
// members, each with a workspace of its own for `block_size` samples; a
// block's messages and error are kept with the block and come out on info in
// block order, as one block after the other would give them (the first
// error is rethrown; blocks after it are not started).
void run_blocks_in_order(int blocks, int threads, const architecture& arch, int C, int block_size,
                         product_kernels products, std::ostream& info,
                         const std::function<void(int block, block_workspace& ws)>& work);

}  // namespace zornak
