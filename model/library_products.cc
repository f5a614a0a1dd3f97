/*
 * Both products cut their outputs with share_output_blocks, columns of z in the first and rows of
 * acc in the second, so each call writes a range that no other call touches and the members need
 * no lock.
 */
#include "model/library_products.h"

#include "model/kernels.h"

namespace zornak {

void library_product(double* z, size_t z_stride, const matrix_view& weights, const double* x, size_t x_stride,
                     int count, thread_team* team) {
  // Widened before multiplying: 4096 x 4096 x 256 is 2^32, past a 32-bit int.
  const long work = static_cast<long>(weights.rows) * weights.cols * count;
  share_output_blocks(team, weights.cols, work, [&](int first, int last) {
    library_add_product_block(z, z_stride, weights, x, x_stride, count, first, last);
  });
}

void library_outer_products(matrix_view& acc, const matrix_view& lower, const matrix_view& upper, int count,
                            thread_team* team) {
  const long work = static_cast<long>(acc.rows) * acc.cols * count;
  share_output_blocks(team, acc.rows, work, [&](int first, int last) {
    library_add_outer_products(acc, lower.data, static_cast<size_t>(lower.cols), upper.data,
                               static_cast<size_t>(upper.cols), count, first, last);
  });
}

}  // namespace zornak
