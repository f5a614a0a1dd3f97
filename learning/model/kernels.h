// The two loops that carry nearly all the arithmetic of the passes, the
// energy and the statistics.
//
// Both work across output elements: every output keeps its own sum, added in
// a fixed order, so the loops vectorize without changing a single rounding.
// They are compiled twice (AVX2 and the x86-64 baseline) and picked at run
// time; without fused multiply-add both give the same bits.
#pragma once

#include "layout.h"

namespace zornak {

// z[c] += inputs[r] * weights[r][c] for r = 0..rows-1 in order, c = 0..cols-1.
// A zero input skips its row: with finite weights that changes no value (at
// most the sign of a zero sum, and every such sum only feeds a logistic).
void add_weighted_rows(double* z, const matrix_view& weights, const double* inputs);

// acc[r][c] += lower[r] * upper[c]; rows with lower[r] == 0 are skipped (the
// accumulators start at +0, so the skipped products change nothing).
void add_outer_product(const matrix_view& acc, const double* lower, const double* upper);

}  // namespace zornak
