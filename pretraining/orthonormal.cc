#include "pretraining/orthonormal.h"

#include <cmath>
#include <vector>

namespace zornak {

void replace_by_q_factor(const matrix_view& square) {
  const int n = square.rows;
  // Column-major working copy: column l of the decomposition is x[l * n ...].
  std::vector<double> x(static_cast<size_t>(n) * n);
  auto X = [&](int i, int j) -> double& { return x[static_cast<size_t>(j) * n + i]; };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) X(i, j) = square.at(i, j);
  }
  // Reflector l is I - v v' / v[l], v = X(l.., l) after the step; 0 = none.
  std::vector<double> leading(static_cast<size_t>(n), 0.0);
  for (int l = 0; l + 1 < n; ++l) {
    double sum = 0;
    for (int i = l; i < n; ++i) sum += X(i, l) * X(i, l);
    double norm = std::sqrt(sum);
    if (norm == 0.0) continue;
    if (X(l, l) != 0.0) norm = std::copysign(norm, X(l, l));
    for (int i = l; i < n; ++i) X(i, l) /= norm;
    X(l, l) += 1.0;
    leading[l] = X(l, l);
    for (int j = l + 1; j < n; ++j) {
      double t = 0;
      for (int i = l; i < n; ++i) t += X(i, l) * X(i, j);
      t = -t / X(l, l);
      for (int i = l; i < n; ++i) X(i, j) += t * X(i, l);
    }
  }
  // Q e_c for every column c of the identity.
  std::vector<double> column(static_cast<size_t>(n));
  for (int c = 0; c < n; ++c) {
    for (int i = 0; i < n; ++i) column[i] = i == c ? 1.0 : 0.0;
    for (int l = n - 2; l >= 0; --l) {
      if (leading[l] == 0.0) continue;
      double t = 0;
      for (int i = l; i < n; ++i) t += X(i, l) * column[i];
      t = -t / leading[l];
      for (int i = l; i < n; ++i) column[i] += t * X(i, l);
    }
    for (int i = 0; i < n; ++i) square.at(i, c) = column[i];
  }
}

}  // namespace zornak
