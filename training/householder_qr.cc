#include "training/householder_qr.h"

#include <algorithm>
#include <cmath>

#include "model/kernels.h"

namespace zornak {

namespace {

// Sums of squares in the reference BLAS's order.
double nrm2_strided(int n, const double* x, size_t stride) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += x[static_cast<size_t>(i) * stride] * x[static_cast<size_t>(i) * stride];
  return std::sqrt(sum);
}

// A reflector v (rows first..first+length-1 of a row-major matrix with
// `stride` columns) applied to the columns [from, to): for every column j,
// t = dot(v, column j) in row order from 0, then column j += (-t / v[0]) * v,
// exactly the dot and axpy of one column at a time, done for all columns
// side by side (vectorized across columns).
__attribute__((target_clones("avx512f", "avx2", "default"))) void update_columns(double* __restrict rows, size_t stride,
                                                                                 int length, const double* __restrict v,
                                                                                 int from, int to,
                                                                                 const double* __restrict t) {
  for (int i = 0; i < length; ++i) {
    double* row = rows + static_cast<size_t>(i) * stride;
    const double vi = v[i];
    for (int j = from; j < to; ++j) row[j] = row[j] + t[j] * vi;
  }
}

void reflect_columns(double* rows, size_t stride, int length, const double* v, int from, int to, double* t) {
  std::fill(t + from, t + to, 0.0);
  // Every product added, zero or not, as the reference dot product does.
  add_weighted_rows_block(t, 0, matrix_view{rows, length, static_cast<int>(stride)}, v, 0, 1, from, to);
  for (int j = from; j < to; ++j) t[j] = -t[j] / v[0];
  update_columns(rows, stride, length, v, from, to, t);
}

}  // namespace

void householder_q(const double* matrix, int n, std::vector<double>& q, int* rank, norm_scaling scaling) {
  const int p = n;
  const double tol = 1e-7;
  const size_t stride = static_cast<size_t>(p);
  // Row-major working copy, 1-based accessors as in the Fortran original.
  // Scratch kept from call to call: the step runs after every batch.
  thread_local std::vector<double> x, qraux, norm_now, norm_original, v, t;
  x.assign(matrix, matrix + static_cast<size_t>(n) * stride);
  auto X = [&](int i, int j) -> double& { return x[static_cast<size_t>(i - 1) * stride + static_cast<size_t>(j - 1)]; };
  qraux.assign(static_cast<size_t>(p) + 1, 0.0);
  norm_now.assign(static_cast<size_t>(p) + 1, 0.0);
  norm_original.assign(static_cast<size_t>(p) + 1, 0.0);
  v.assign(static_cast<size_t>(n), 0.0);
  t.assign(static_cast<size_t>(std::max(n, p)), 0.0);

  for (int j = 1; j <= p; ++j) {
    qraux[j] = nrm2_strided(n, &X(1, j), stride);
    norm_now[j] = qraux[j];
    norm_original[j] = qraux[j] == 0.0 ? 1.0 : qraux[j];
  }
  const int lup = std::min(n, p);
  int k = p + 1;
  for (int l = 1; l <= lup; ++l) {
    // Move columns whose norm has fallen below tol times the original to the
    // right edge, until a non-negligible one is at l.
    while (!(l >= k || qraux[l] >= norm_original[l] * tol)) {
      for (int i = 1; i <= n; ++i) {
        const double moved = X(i, l);
        for (int j = l + 1; j <= p; ++j) X(i, j - 1) = X(i, j);
        X(i, p) = moved;
      }
      const double a = qraux[l], b = norm_now[l], c = norm_original[l];
      for (int j = l + 1; j <= p; ++j) {
        qraux[j - 1] = qraux[j];
        norm_now[j - 1] = norm_now[j];
        norm_original[j - 1] = norm_original[j];
      }
      qraux[p] = a;
      norm_now[p] = b;
      norm_original[p] = c;
      --k;
    }
    if (l == n) break;  // no reflector for the last row

    double nrmxl = nrm2_strided(n - l + 1, &X(l, l), stride);
    if (nrmxl == 0.0) continue;
    if (X(l, l) != 0.0) nrmxl = std::copysign(std::fabs(nrmxl), X(l, l));
    if (scaling == norm_scaling::reciprocal) {
      const double scale = 1.0 / nrmxl;
      for (int i = l; i <= n; ++i) X(i, l) = scale * X(i, l);
    } else {
      for (int i = l; i <= n; ++i) X(i, l) = X(i, l) / nrmxl;
    }
    X(l, l) = 1.0 + X(l, l);
    const int length = n - l + 1;
    for (int i = 0; i < length; ++i) v[static_cast<size_t>(i)] = X(l + i, l);
    // Columns l+1..p (0-based l..p-1) of rows l..n.
    reflect_columns(&X(l, 1), stride, length, v.data(), l, p, t.data());
    for (int column = l + 1; column <= p; ++column) {
      if (qraux[column] == 0.0) continue;
      const double ratio = std::fabs(X(l, column)) / qraux[column];
      const double remaining = std::max(1.0 - ratio * ratio, 0.0);
      if (std::fabs(remaining) < 1e-6) {
        qraux[column] = nrm2_strided(n - l, &X(l + 1, column), stride);
        norm_now[column] = qraux[column];
      } else {
        qraux[column] = qraux[column] * std::sqrt(remaining);
      }
    }
    qraux[l] = X(l, l);
    X(l, l) = -nrmxl;
  }
  k = std::min(k - 1, n);
  if (rank != nullptr) *rank = k;

  // qr.Q: the reflectors 1..min(k, n-1), applied last to first to each column
  // of the identity.
  const int ju = std::min(k, n - 1);
  q.assign(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0);  // row-major
  for (int c = 0; c < n; ++c) q[static_cast<size_t>(c) * static_cast<size_t>(n) + static_cast<size_t>(c)] = 1.0;
  for (int j = ju; j >= 1; --j) {
    if (qraux[j] == 0.0) continue;
    const int length = n - j + 1;
    v[0] = qraux[j];
    for (int i = 1; i < length; ++i) v[static_cast<size_t>(i)] = X(j + i, j);
    reflect_columns(q.data() + static_cast<size_t>(j - 1) * static_cast<size_t>(n), static_cast<size_t>(n), length,
                    v.data(), 0, n, t.data());
  }
}

std::vector<double> householder_q(const std::vector<double>& matrix, int n, int* rank) {
  std::vector<double> q;
  householder_q(matrix.data(), n, q, rank);
  return q;
}

}  // namespace zornak
