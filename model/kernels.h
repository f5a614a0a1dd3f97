// The loops that carry nearly all the arithmetic of the passes, the energy
// and the statistics.
//
// They work across output elements: every output keeps its own sum, added in
// a fixed order (ascending input row, or ascending sample for the statistics),
// so the loops vectorize without changing a single rounding, and several rows
// can be taken per sweep over the outputs (register blocking). Each is
// compiled for the x86-64 baseline, AVX2 and AVX-512 (see simd.h); without
// fused multiply-add all give the same bits.
#pragma once

#include <cstddef>

#include "core/layout.h"

namespace zornak {

// z[c] += inputs[r] * weights[r][c] for r = 0..rows-1 in order, for the
// columns c in [first, last) (last < 0: every column). A zero input skips its
// row: with finite weights that changes no value (at most the sign of a zero
// sum, and every such sum only feeds a logistic, an exponential or a product
// that is added to a non-negative-zero sum).
void add_weighted_rows(double* z, const matrix_view& weights, const double* inputs, int first = 0, int last = -1);

// The same for `count` samples at once: z[s][c] += x[s][r] * weights[r][c],
// r ascending, for the columns [first, last); z and x are row-major with the
// given strides. Every row is added, zero input or not, which gives the bits
// of add_weighted_rows for finite weights.
void add_weighted_rows_block(double* z, size_t z_stride, const matrix_view& weights, const double* x, size_t x_stride,
                             int count, int first, int last);

// acc[r][c] += lower[r] * upper[c]; rows with lower[r] == 0 are skipped (the
// accumulators start at +0, so the skipped products change nothing).
void add_outer_product(matrix_view& acc, const double* lower, const double* upper);

// acc[r][c] += lower[s][r] * upper[s][c] for s = 0..count-1 in order, for the
// rows r in [first_row, last_row): the outer products of `count` states added
// one after the other, as add_outer_product would add them.
void add_outer_products(matrix_view& acc, const double* lower, size_t lower_stride, const double* upper,
                        size_t upper_stride, int count, int first_row, int last_row);

// The sampled rule's products through Eigen's GEMM, with fused multiply-add
// where the level has it: the same sums as add_weighted_rows_block and
// add_outer_products, summed in Eigen's order. For the same shapes, inputs and
// level they give the same bits every time; another split of the outputs, or
// another level, may change the last bits (library_products.h splits them
// the same way whatever the team).
void library_add_product_block(double* z, size_t z_stride, const matrix_view& weights, const double* x, size_t x_stride,
                               int count, int first, int last);
void library_add_outer_products(matrix_view& acc, const double* lower, size_t lower_stride, const double* upper,
                                size_t upper_stride, int count, int first_row, int last_row);
// out[i] = 1 / (1 + exp(-z[i])) for i < n, with the library's vectorized
// exponential (z finite).
void library_logistic(const double* z, double* out, size_t n);
// The n x n row-major matrix replaced by the Q factor of its Householder QR
// decomposition, by the library's blocked algorithm.
void library_orthonormal_q(double* matrix, int n);

}  // namespace zornak
