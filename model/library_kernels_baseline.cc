// The library products for the baseline instruction set (see library_kernels_impl.h).
#define Eigen zornak_eigen_baseline
// Every product through the GEMM, however small (see library_kernels_impl.h).
#define EIGEN_GEMM_TO_COEFFBASED_THRESHOLD 0
#include <Eigen/Core>
#include <Eigen/QR>

#include "model/kernels_table.h"

namespace zornak::library_baseline {

#include "model/library_kernels_impl.h"

}  // namespace zornak::library_baseline

namespace zornak {

const library_kernel_table& baseline_library_kernels() {
  library_baseline::fix_cache_sizes();
  static const library_kernel_table table{library_baseline::add_product_block, library_baseline::add_outer_products,
                                          library_baseline::logistic, library_baseline::orthonormal_q};
  return table;
}

}  // namespace zornak
