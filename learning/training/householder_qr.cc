#include "householder_qr.h"

#include <algorithm>
#include <cmath>

namespace zornak {

namespace {

// The level-1 routines in the reference BLAS's summation order.
double nrm2(int n, const double* x) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += x[i] * x[i];
  return std::sqrt(sum);
}

double dot(int n, const double* x, const double* y) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

// dot(n, v, columns[k]) for k < count, computed side by side; each sum runs
// in row order, exactly as one dot product at a time.
void dot_columns(int n, const double* v, double* const* columns, int count, double* sums) {
  if (count == 4) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int i = 0; i < n; ++i) {
      s0 += v[i] * columns[0][i];
      s1 += v[i] * columns[1][i];
      s2 += v[i] * columns[2][i];
      s3 += v[i] * columns[3][i];
    }
    sums[0] = s0, sums[1] = s1, sums[2] = s2, sums[3] = s3;
    return;
  }
  for (int k = 0; k < count; ++k) sums[k] = dot(n, v, columns[k]);
}

void axpy(int n, double a, const double* x, double* y) {
  for (int i = 0; i < n; ++i) y[i] = y[i] + a * x[i];
}

}  // namespace

std::vector<double> householder_q(const std::vector<double>& matrix, int n, int* rank) {
  const int p = n;
  const double tol = 1e-7;
  // Column-major working copy, 1-based accessors as in the Fortran original.
  std::vector<double> x(static_cast<size_t>(n) * p);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < p; ++j) x[static_cast<size_t>(j) * n + i] = matrix[static_cast<size_t>(i) * p + j];
  }
  auto X = [&](int i, int j) -> double& { return x[static_cast<size_t>(j - 1) * n + (i - 1)]; };
  std::vector<double> qraux(p + 1), norm_now(p + 1), norm_original(p + 1);

  for (int j = 1; j <= p; ++j) {
    qraux[j] = nrm2(n, &X(1, j));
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
        const double t = X(i, l);
        for (int j = l + 1; j <= p; ++j) X(i, j - 1) = X(i, j);
        X(i, p) = t;
      }
      const double t = qraux[l], tt = norm_now[l], ttt = norm_original[l];
      for (int j = l + 1; j <= p; ++j) {
        qraux[j - 1] = qraux[j];
        norm_now[j - 1] = norm_now[j];
        norm_original[j - 1] = norm_original[j];
      }
      qraux[p] = t;
      norm_now[p] = tt;
      norm_original[p] = ttt;
      --k;
    }
    if (l == n) break;  // no reflector for the last row

    double nrmxl = nrm2(n - l + 1, &X(l, l));
    if (nrmxl == 0.0) continue;
    if (X(l, l) != 0.0) nrmxl = std::copysign(std::fabs(nrmxl), X(l, l));
    const double scale = 1.0 / nrmxl;
    for (int i = l; i <= n; ++i) X(i, l) = scale * X(i, l);
    X(l, l) = 1.0 + X(l, l);
    // The reflector applied to the columns on the right, four at a time:
    // each column keeps its own dot product in row order.
    const int length = n - l + 1;
    const double* v = &X(l, l);
    for (int j = l + 1; j <= p; j += 4) {
      const int count = std::min(4, p - j + 1);
      double* columns[4];
      for (int c = 0; c < count; ++c) columns[c] = &X(l, j + c);
      double t[4];
      dot_columns(length, v, columns, count, t);
      for (int c = 0; c < count; ++c) axpy(length, -t[c] / v[0], v, columns[c]);
      for (int c = 0; c < count; ++c) {
        const int column = j + c;
        if (qraux[column] == 0.0) continue;
        const double ratio = std::fabs(X(l, column)) / qraux[column];
        const double remaining = std::max(1.0 - ratio * ratio, 0.0);
        if (std::fabs(remaining) < 1e-6) {
          qraux[column] = nrm2(n - l, &X(l + 1, column));
          norm_now[column] = qraux[column];
        } else {
          qraux[column] = qraux[column] * std::sqrt(remaining);
        }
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
  std::vector<double> columns_of_q(static_cast<size_t>(n) * n, 0.0);  // column-major
  for (int c = 0; c < n; ++c) columns_of_q[static_cast<size_t>(c) * n + c] = 1.0;
  for (int j = ju; j >= 1; --j) {
    if (qraux[j] == 0.0) continue;
    const double diagonal = X(j, j);
    X(j, j) = qraux[j];
    const int length = n - j + 1;
    const double* v = &X(j, j);
    for (int first = 0; first < n; first += 4) {
      const int count = std::min(4, n - first);
      double* columns[4];
      for (int c = 0; c < count; ++c) columns[c] = &columns_of_q[static_cast<size_t>(first + c) * n + (j - 1)];
      double t[4];
      dot_columns(length, v, columns, count, t);
      for (int c = 0; c < count; ++c) axpy(length, -t[c] / v[0], v, columns[c]);
    }
    X(j, j) = diagonal;
  }
  std::vector<double> q(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < n; ++c) q[static_cast<size_t>(i) * n + c] = columns_of_q[static_cast<size_t>(c) * n + i];
  }
  return q;
}

}  // namespace zornak
