// The row kernels for the baseline instruction set (see kernels_impl.h).
#include "model/kernels_table.h"

namespace zornak::kernels_baseline {

typedef double vd __attribute__((vector_size(16)));

#include "model/kernels_impl.h"

}  // namespace zornak::kernels_baseline

namespace zornak {

const kernel_table& baseline_kernels() {
  static const kernel_table table{kernels_baseline::add_weighted_rows, kernels_baseline::add_weighted_rows_block,
                                  kernels_baseline::add_outer_product, kernels_baseline::add_outer_products};
  return table;
}

}  // namespace zornak
