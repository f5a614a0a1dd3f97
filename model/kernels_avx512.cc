// The row kernels for the avx512 instruction set (see kernels_impl.h).
#include "model/kernels_table.h"

namespace zornak::kernels_avx512 {

typedef double vd __attribute__((vector_size(64)));

#include "model/kernels_impl.h"

}  // namespace zornak::kernels_avx512

namespace zornak {

const kernel_table& avx512_kernels() {
  static const kernel_table table{kernels_avx512::add_weighted_rows, kernels_avx512::add_weighted_rows_block,
                                  kernels_avx512::add_outer_product, kernels_avx512::add_outer_products};
  return table;
}

}  // namespace zornak
