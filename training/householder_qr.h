// The QR decomposition of a square matrix as R's default qr() computes it.
#pragma once

#include <vector>

namespace zornak {

// How a reflector's column is scaled by the column's norm: as R's LINPACK
// code does it, by the reciprocal of the norm (dscal), or by dividing by the
// norm, as the pretraining has always done it. The two differ in the last bit
// of some elements.
enum class norm_scaling { reciprocal, quotient };

// Q (n x n, row-major) of the QR decomposition of a row-major n x n matrix by
// R's default method: LINPACK Householder reflections (dqrdc2) with limited
// column pivoting at tolerance 1e-7, Q formed by applying the reflectors, last
// to first, to the columns of the identity (qr.Q). Also returns the rank.
[[nodiscard]] std::vector<double> householder_q(const std::vector<double>& matrix, int n, int* rank = nullptr);
// The same into q (resized to n x n), without allocating once q has its size.
void householder_q(const double* matrix, int n, std::vector<double>& q, int* rank = nullptr,
                   norm_scaling scaling = norm_scaling::reciprocal);

}  // namespace zornak
