/*
 * Adds scaled matrix rows into a vector, or scaled copies of a vector into matrix rows. The inner
 * loop runs along one row, so its memory is contiguous, and __restrict promises that the marked
 * arrays do not overlap.
 */
#include "kernels.h"

namespace zornak {

__attribute__((target_clones("avx2", "default"))) void add_weighted_rows(double* __restrict z,
                                                                         const matrix_view& weights,
                                                                         const double* __restrict inputs) {
  const int cols = weights.cols;
  for (int r = 0; r < weights.rows; ++r) {
    const double a = inputs[r];
    // With inputs {0, 2} and rows {1, 3} and {4, 5}, row 0 is skipped and z gains {8, 10}.
    if (a == 0.0) continue;
    const double* __restrict row = weights.row(r);
    for (int c = 0; c < cols; ++c) z[c] += a * row[c];
  }
}

__attribute__((target_clones("avx2", "default"))) void add_outer_product(const matrix_view& acc,
                                                                         const double* __restrict lower,
                                                                         const double* __restrict upper) {
  const int cols = acc.cols;
  for (int r = 0; r < acc.rows; ++r) {
    const double a = lower[r];
    if (a == 0.0) continue;
    double* __restrict row = acc.row(r);
    for (int c = 0; c < cols; ++c) row[c] += a * upper[c];
  }
}

}  // namespace zornak
