// The kernels' bodies, written once over a vector type `vd` of `lanes`
// doubles that the including file defines (16, 32 or 64 bytes) and compiled
// once per instruction-set level. Each output element is updated by
// `acc = acc + a * w` in the documented order, so every level computes the
// same bits.
//
// Included only by kernels_<level>.cc, inside namespace zornak::kernels_<level>.

constexpr int lanes = static_cast<int>(sizeof(vd) / sizeof(double));

inline vd load(const double* p) {
  vd v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline void store(double* p, vd v) { __builtin_memcpy(p, &v, sizeof v); }

// z[c] += a[0] * w[0][c] + ... + a[R-1] * w[R-1][c], added one row at a time,
// for c in [first, last).
template <int R>
inline void rows_into(double* __restrict z, const double* const* w, const double* a, int first, int last) {
  int c = first;
  for (; c + lanes <= last; c += lanes) {
    vd acc = load(z + c);
    for (int k = 0; k < R; ++k) acc = acc + a[k] * load(w[k] + c);
    store(z + c, acc);
  }
  for (; c < last; ++c) {
    double acc = z[c];
    for (int k = 0; k < R; ++k) acc = acc + a[k] * w[k][c];
    z[c] = acc;
  }
}

void add_weighted_rows(double* z, const matrix_view& weights, const double* inputs, int first, int last) {
  constexpr int R = 4;  // rows per sweep over the outputs
  const double* rows[R];
  double a[R];
  int pending = 0;
  for (int r = 0; r < weights.rows; ++r) {
    if (inputs[r] == 0.0) continue;
    rows[pending] = weights.row(r);
    a[pending] = inputs[r];
    if (++pending == R) {
      rows_into<R>(z, rows, a, first, last);
      pending = 0;
    }
  }
  switch (pending) {
    case 3: rows_into<3>(z, rows, a, first, last); break;
    case 2: rows_into<2>(z, rows, a, first, last); break;
    case 1: rows_into<1>(z, rows, a, first, last); break;
    default: break;
  }
}

// A tile of S samples by V vectors of columns, held in registers over every
// row of the weights.
template <int S, int V>
inline void block_tile(double* z, size_t z_stride, const matrix_view& w, const double* x, size_t x_stride, int c) {
  vd acc[S][V];
  for (int s = 0; s < S; ++s) {
    for (int v = 0; v < V; ++v) acc[s][v] = load(z + s * z_stride + c + v * lanes);
  }
  for (int r = 0; r < w.rows; ++r) {
    const double* row = w.row(r) + c;
    vd wv[V];
    for (int v = 0; v < V; ++v) wv[v] = load(row + v * lanes);
    for (int s = 0; s < S; ++s) {
      const double a = x[s * x_stride + static_cast<size_t>(r)];
      for (int v = 0; v < V; ++v) acc[s][v] = acc[s][v] + a * wv[v];
    }
  }
  for (int s = 0; s < S; ++s) {
    for (int v = 0; v < V; ++v) store(z + s * z_stride + c + v * lanes, acc[s][v]);
  }
}

template <int S>
inline void block_rows(double* z, size_t z_stride, const matrix_view& w, const double* x, size_t x_stride, int first,
                       int last) {
  constexpr int V = 2;
  int c = first;
  for (; c + V * lanes <= last; c += V * lanes) block_tile<S, V>(z, z_stride, w, x, x_stride, c);
  for (; c + lanes <= last; c += lanes) block_tile<S, 1>(z, z_stride, w, x, x_stride, c);
  for (; c < last; ++c) {
    for (int s = 0; s < S; ++s) {
      double acc = z[s * z_stride + static_cast<size_t>(c)];
      for (int r = 0; r < w.rows; ++r) acc = acc + x[s * x_stride + static_cast<size_t>(r)] * w.row(r)[c];
      z[s * z_stride + static_cast<size_t>(c)] = acc;
    }
  }
}

void add_weighted_rows_block(double* z, size_t z_stride, const matrix_view& w, const double* x, size_t x_stride,
                             int count, int first, int last) {
  constexpr int S = lanes >= 8 ? 8 : 4;  // samples per tile: what the registers hold
  int s = 0;
  for (; s + S <= count; s += S) {
    block_rows<S>(z + static_cast<size_t>(s) * z_stride, z_stride, w, x + static_cast<size_t>(s) * x_stride, x_stride,
                  first, last);
  }
  for (; s < count; ++s) {
    block_rows<1>(z + static_cast<size_t>(s) * z_stride, z_stride, w, x + static_cast<size_t>(s) * x_stride, x_stride,
                  first, last);
  }
}

void add_outer_product(matrix_view& acc, const double* lower, const double* upper) {
  for (int r = 0; r < acc.rows; ++r) {
    const double a = lower[r];
    if (a == 0.0) continue;
    double* row = acc.row(r);
    const double* u = upper;
    rows_into<1>(row, &u, &a, 0, acc.cols);
  }
}

// Rows [r, r + R) of acc, V vectors of columns from c, over every state.
template <int R, int V>
inline void outer_tile(matrix_view& acc, const double* lower, size_t lower_stride, const double* upper,
                       size_t upper_stride, int count, int r, int c) {
  vd sum[R][V];
  for (int k = 0; k < R; ++k) {
    for (int v = 0; v < V; ++v) sum[k][v] = load(acc.row(r + k) + c + v * lanes);
  }
  for (int s = 0; s < count; ++s) {
    const double* u = upper + static_cast<size_t>(s) * upper_stride + c;
    const double* l = lower + static_cast<size_t>(s) * lower_stride + r;
    vd uv[V];
    for (int v = 0; v < V; ++v) uv[v] = load(u + v * lanes);
    for (int k = 0; k < R; ++k) {
      for (int v = 0; v < V; ++v) sum[k][v] = sum[k][v] + l[k] * uv[v];
    }
  }
  for (int k = 0; k < R; ++k) {
    for (int v = 0; v < V; ++v) store(acc.row(r + k) + c + v * lanes, sum[k][v]);
  }
}

template <int R>
inline void outer_rows(matrix_view& acc, const double* lower, size_t lower_stride, const double* upper,
                       size_t upper_stride, int count, int r) {
  constexpr int V = 2;
  int c = 0;
  for (; c + V * lanes <= acc.cols; c += V * lanes)
    outer_tile<R, V>(acc, lower, lower_stride, upper, upper_stride, count, r, c);
  for (; c + lanes <= acc.cols; c += lanes)
    outer_tile<R, 1>(acc, lower, lower_stride, upper, upper_stride, count, r, c);
  for (; c < acc.cols; ++c) {
    for (int k = 0; k < R; ++k) {
      double sum = acc.row(r + k)[c];
      for (int s = 0; s < count; ++s) {
        sum = sum + lower[static_cast<size_t>(s) * lower_stride + static_cast<size_t>(r + k)] *
                        upper[static_cast<size_t>(s) * upper_stride + static_cast<size_t>(c)];
      }
      acc.row(r + k)[c] = sum;
    }
  }
}

void add_outer_products(matrix_view& acc, const double* lower, size_t lower_stride, const double* upper,
                        size_t upper_stride, int count, int first_row, int last_row) {
  constexpr int R = 4;
  int r = first_row;
  for (; r + R <= last_row; r += R) outer_rows<R>(acc, lower, lower_stride, upper, upper_stride, count, r);
  for (; r < last_row; ++r) outer_rows<1>(acc, lower, lower_stride, upper, upper_stride, count, r);
}
