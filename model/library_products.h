// The matrix products of the sampled rule, through Eigen's GEMM (kernels.h),
// shared among a team of threads by output blocks of a fixed size: the
// outputs are always cut the same way, one library call per block, whatever
// the team's size, so the results do not depend on the thread count. The
// specified rule keeps the row kernels, whose bits depend on nothing.
#pragma once

#include <cstddef>

#include "core/layout.h"

namespace zornak {

class thread_team;

// Which products a block of passes uses: the row kernels (every sum in a
// fixed order, no fused multiply-add; the specified rule's bits) or the
// library's GEMM (the sampled rule).
enum class product_kernels { exact, library };

// The outputs of one library call: columns of a net input, rows of a
// statistic.
constexpr int library_output_block = 64;

// Runs part(first, last) for the fixed blocks [k * 64, (k + 1) * 64) of
// [0, count): on the calling thread when there is no team or the work (in
// multiply-adds) is small, otherwise on the team's members.
template <class Part>
void share_output_blocks(thread_team* team, int count, long work, Part&& part);

// z (count rows, stride z_stride) += x (count rows of weights.rows values,
// stride x_stride) times weights, for every column of weights.
void library_product(double* z, size_t z_stride, const matrix_view& weights, const double* x, size_t x_stride,
                     int count, thread_team* team);

// acc[r][c] += sum over s < count of lower[s][r] * upper[s][c].
void library_outer_products(matrix_view& acc, const matrix_view& lower, const matrix_view& upper, int count,
                            thread_team* team);

}  // namespace zornak

#include "model/thread_team.h"

namespace zornak {

template <class Part>
void share_output_blocks(thread_team* team, int count, long work, Part&& part) {
  const int blocks = (count + library_output_block - 1) / library_output_block;
  auto one = [&](int k) { part(k * library_output_block, std::min(count, (k + 1) * library_output_block)); };
  if (team == nullptr || team->size() == 1 || blocks < 2 || work < smallest_shared_block) {
    for (int k = 0; k < blocks; ++k) one(k);
    return;
  }
  team->run(blocks, one);
}

}  // namespace zornak
