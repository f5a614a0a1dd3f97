// The row kernels for the avx2 instruction set (see kernels_impl.h).
#include "model/kernels_table.h"

namespace zornak::kernels_avx2 {

typedef double vd __attribute__((vector_size(32)));

#include "model/kernels_impl.h"

}  // namespace zornak::kernels_avx2

namespace zornak {

const kernel_table& avx2_kernels() {
  static const kernel_table table{kernels_avx2::add_weighted_rows, kernels_avx2::add_weighted_rows_block,
                                  kernels_avx2::add_outer_product, kernels_avx2::add_outer_products};
  return table;
}

}  // namespace zornak
