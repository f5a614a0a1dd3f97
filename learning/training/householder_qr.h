// The QR decomposition of a square matrix as R's default qr() computes it.
#pragma once

#include <vector>

namespace zornak {

// Q (n x n, row-major) of the QR decomposition of a row-major n x n matrix by
// R's default method: LINPACK Householder reflections (dqrdc2) with limited
// column pivoting at tolerance 1e-7, Q formed by applying the reflectors, last
// to first, to the columns of the identity (qr.Q). Also returns the rank.
[[nodiscard]] std::vector<double> householder_q(const std::vector<double>& matrix, int n, int* rank = nullptr);

}  // namespace zornak
