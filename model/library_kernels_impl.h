// The library products' bodies: Eigen's matrix product over views of the
// row-major blocks, compiled once per instruction-set level. Eigen's GEMM
// packs its operands and multiplies them with fused multiply-add where the
// level has it (avx2, avx512), so its roundings differ from the row kernels'
// and between levels, but not from one call to another: for the same shapes
// every element is summed in the same order.
//
// No result may depend on where a value lies in memory: the outputs of one
// product are the same wherever its blocks start. Eigen's GEMM packs its
// operands, so its arithmetic follows the shapes alone; its coefficient-wise
// path for small products, which would sum an element in one order or
// another by its address's alignment, is switched off
// (EIGEN_GEMM_TO_COEFFBASED_THRESHOLD 0), and the logistic function takes
// every value through the same vector exponential.
//
// Included only by library_kernels_<level>.cc, which first renames Eigen's
// namespace for its level (each level's copy of Eigen's templates is then its
// own code, and the linker can not take one level's for another's), inside
// namespace zornak::library_<level> after including <Eigen/Core>.

using row_major = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using const_block = Eigen::Map<const row_major, Eigen::Unaligned, Eigen::OuterStride<>>;
using block = Eigen::Map<row_major, Eigen::Unaligned, Eigen::OuterStride<>>;

inline Eigen::Index index(size_t n) { return static_cast<Eigen::Index>(n); }

// The blocking of Eigen's GEMM follows the cache sizes it finds on the
// processor; fixed sizes make it, and with it every rounding, the same on
// every machine of a level.
inline void fix_cache_sizes() {
  static const bool fixed = [] {
    Eigen::setCpuCacheSizes(32 * 1024, 1024 * 1024, 8 * 1024 * 1024);
    return true;
  }();
  static_cast<void>(fixed);
}

void add_product_block(double* z, size_t z_stride, const matrix_view& w, const double* x, size_t x_stride, int count,
                       int first, int last) {
  if (count == 0 || first >= last) return;
  block Z(z + first, count, last - first, Eigen::OuterStride<>(index(z_stride)));
  const_block X(x, count, w.rows, Eigen::OuterStride<>(index(x_stride)));
  const_block W(w.data + first, w.rows, last - first, Eigen::OuterStride<>(w.cols));
  Z.noalias() += X * W;
}

// out[i] = 1 / (1 + exp(-z[i])) with Eigen's vectorized exponential, eight
// values at a time (the last few padded), so that every value takes the
// vector path whatever its position.
void logistic(const double* z, double* out, size_t n) {
  using eight = Eigen::Array<double, 8, 1>;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const eight in = Eigen::Map<const eight>(z + i);
    Eigen::Map<eight>(out + i) = 1.0 / (1.0 + (-in).exp());
  }
  if (i == n) return;
  eight in = eight::Zero();
  std::copy(z + i, z + n, in.data());
  const eight result = 1.0 / (1.0 + (-in).exp());
  std::copy(result.data(), result.data() + (n - i), out + i);
}

// The n x n row-major matrix replaced by the Q of its Householder QR
// decomposition (Eigen's blocked HouseholderQR; each reflector's sign makes
// R's diagonal element -sign(a) |a|, as LINPACK's reflections do, so Q is the
// one those give, up to roundings).
void orthonormal_q(double* matrix, int n) {
  thread_local Eigen::MatrixXd work, q;
  thread_local Eigen::HouseholderQR<Eigen::MatrixXd> qr;
  work = block(matrix, n, n, Eigen::OuterStride<>(n));
  qr.compute(work);
  q = qr.householderQ();
  block(matrix, n, n, Eigen::OuterStride<>(n)) = q;
}

void add_outer_products(matrix_view& acc, const double* lower, size_t lower_stride, const double* upper,
                        size_t upper_stride, int count, int first_row, int last_row) {
  if (count == 0 || first_row >= last_row) return;
  block A(acc.row(first_row), last_row - first_row, acc.cols, Eigen::OuterStride<>(acc.cols));
  const_block L(lower + first_row, count, last_row - first_row, Eigen::OuterStride<>(index(lower_stride)));
  const_block U(upper, count, acc.cols, Eigen::OuterStride<>(index(upper_stride)));
  A.noalias() += L.transpose() * U;
}
