// The kernels of one instruction-set level, as a table of functions.
#pragma once

#include <cstddef>

#include "core/layout.h"

namespace zornak {

struct kernel_table {
  void (*add_weighted_rows)(double*, const matrix_view&, const double*, int, int);
  void (*add_weighted_rows_block)(double*, size_t, const matrix_view&, const double*, size_t, int, int, int);
  void (*add_outer_product)(matrix_view&, const double*, const double*);
  void (*add_outer_products)(matrix_view&, const double*, size_t, const double*, size_t, int, int, int);
};

// The products of the sampled rule through Eigen's GEMM (kernels.h).
struct library_kernel_table {
  void (*add_product_block)(double*, size_t, const matrix_view&, const double*, size_t, int, int, int);
  void (*add_outer_products)(matrix_view&, const double*, size_t, const double*, size_t, int, int, int);
  void (*logistic)(const double*, double*, size_t);
  void (*orthonormal_q)(double*, int);
};

const kernel_table& baseline_kernels();
const kernel_table& avx2_kernels();
const kernel_table& avx512_kernels();
const library_kernel_table& baseline_library_kernels();
const library_kernel_table& avx2_library_kernels();
const library_kernel_table& avx512_library_kernels();

}  // namespace zornak
