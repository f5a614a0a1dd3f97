// The library products for the avx512 instruction set (see library_kernels_impl.h).
#define Eigen zornak_eigen_avx512
// Every product through the GEMM, however small (see library_kernels_impl.h).
#define EIGEN_GEMM_TO_COEFFBASED_THRESHOLD 0
#include <Eigen/Core>
#include <Eigen/QR>

#include "model/kernels_table.h"

namespace zornak::library_avx512 {

#include "model/library_kernels_impl.h"

}  // namespace zornak::library_avx512

namespace zornak {

const library_kernel_table& avx512_library_kernels() {
  library_avx512::fix_cache_sizes();
  static const library_kernel_table table{library_avx512::add_product_block, library_avx512::add_outer_products,
                                          library_avx512::logistic, library_avx512::orthonormal_q};
  return table;
}

}  // namespace zornak
