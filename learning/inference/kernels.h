// Small loops shared by the passes, the energy and the statistics.
#pragma once

namespace zornak {

// y[i] += a * x[i] for i = 0..n-1: one product added to each output element,
// so every output keeps its own sum in a fixed order and the loop vectorizes
// across outputs. A zero multiplier is skipped: with finite x that changes no
// value (at most the sign of a zero that only ever feeds a logistic).
inline void add_scaled(double* __restrict y, const double* __restrict x, double a, int n) {
  if (a == 0.0) return;
  for (int i = 0; i < n; ++i) y[i] += a * x[i];
}

}  // namespace zornak
