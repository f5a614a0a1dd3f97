// The library products for the avx2 instruction set (see library_kernels_impl.h).
#define Eigen zornak_eigen_avx2
// Every product through the GEMM, however small (see library_kernels_impl.h).
#define EIGEN_GEMM_TO_COEFFBASED_THRESHOLD 0
#include <Eigen/Core>
#include <Eigen/QR>

#include "model/kernels_table.h"

namespace zornak::library_avx2 {

#include "model/library_kernels_impl.h"

}  // namespace zornak::library_avx2

namespace zornak {

const library_kernel_table& avx2_library_kernels() {
  library_avx2::fix_cache_sizes();
  static const library_kernel_table table{library_avx2::add_product_block, library_avx2::add_outer_products,
                                          library_avx2::logistic, library_avx2::orthonormal_q};
  return table;
}

}  // namespace zornak
