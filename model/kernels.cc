/*
 * Chooses at run time which compiled variant of the arithmetic loops is used. One table holds the
 * project's own loops and another the Eigen-backed ones, and the public functions at the end
 * forward to the current table. Both start at the best level the processor supports, and
 * use_simd_level replaces them together with the recorded level. These are three separate atomics
 * stored one after another, so a thread computing during a switch could meet a mix of levels.
 */
#include "model/kernels.h"

#include <atomic>
#include <cstdlib>

#include "core/error.h"

#include "model/kernels_table.h"
#include "model/simd.h"

namespace zornak {

namespace {

// The level must be one the processor supports, or the chosen code may hit an illegal instruction.
// Callers pass best_simd_level() or a level that simd_level_supported has accepted.
const kernel_table& table_for(simd_level level) {
  switch (level) {
    case simd_level::avx512: return avx512_kernels();
    case simd_level::avx2: return avx2_kernels();
    case simd_level::baseline: break;
  }
  return baseline_kernels();
}

// Eigen's avx2 code fuses multiply-adds: it needs the processor's FMA too.
const library_kernel_table& library_table_for(simd_level level) {
  // On a processor with AVX2 but no FMA, level avx2 gets the baseline library table, while
  // table_for still returns the AVX2 loops and active_simd_level() reports avx2.
  switch (level) {
    case simd_level::avx512: return avx512_library_kernels();
    case simd_level::avx2:
      if (__builtin_cpu_supports("fma")) return avx2_library_kernels();
      break;
    case simd_level::baseline: break;
  }
  return baseline_library_kernels();
}

// The static inside the function is set up on first use, in a thread-safe way, so a kernel called
// during static initialization still finds a table. The two accessors below work alike.
std::atomic<const library_kernel_table*>& active_library_table() {
  static std::atomic<const library_kernel_table*> table{&library_table_for(best_simd_level())};
  return table;
}

std::atomic<const kernel_table*>& active_table() {
  static std::atomic<const kernel_table*> table{&table_for(best_simd_level())};
  return table;
}

std::atomic<simd_level>& active_level() {
  static std::atomic<simd_level> level{best_simd_level()};
  return level;
}

// The pointer is loaded anew for each kernel call, so a switch takes effect from the next call on.
const kernel_table& kernels() { return *active_table().load(std::memory_order_relaxed); }

}  // namespace

const char* simd_level_name(simd_level level) {
  switch (level) {
    case simd_level::avx512: return "avx512";
    case simd_level::avx2: return "avx2";
    case simd_level::baseline: break;
  }
  return "baseline";
}

// Compares with simd_level_name, so the spellings are kept in one place. Case matters: AVX2 gives
// nullopt.
std::optional<simd_level> simd_level_named(std::string_view name) {
  for (simd_level level : {simd_level::baseline, simd_level::avx2, simd_level::avx512}) {
    if (name == simd_level_name(level)) return level;
  }
  return std::nullopt;
}

bool simd_level_supported(simd_level level) {
  switch (level) {
    // Only the foundation subset is tested, so code chosen for this level cannot count on other
    // AVX-512 extensions being present.
    case simd_level::avx512: return __builtin_cpu_supports("avx512f");
    case simd_level::avx2: return __builtin_cpu_supports("avx2");
    case simd_level::baseline: break;
  }
  return true;
}

simd_level best_simd_level() {
  static const simd_level best = simd_level_supported(simd_level::avx512) ? simd_level::avx512
                                 : simd_level_supported(simd_level::avx2) ? simd_level::avx2
                                                                          : simd_level::baseline;
  return best;
}

simd_level active_simd_level() { return active_level().load(); }

bool use_simd_level(simd_level level) {
  // Refused before anything is stored, so a false result leaves the current level in force.
  if (!simd_level_supported(level)) return false;
  active_table().store(&table_for(level));
  active_library_table().store(&library_table_for(level));
  active_level().store(level);
  return true;
}

void use_simd_level_from_environment() {
  const char* name = std::getenv("ZORNAK_SIMD");
  // An unset or empty variable keeps the level already active.
  if (name == nullptr || *name == '\0') return;
  const std::optional<simd_level> level = simd_level_named(name);
  // An unknown name and an unsupported level end in the same message; the short circuit keeps an
  // empty level from being dereferenced.
  if (!level || !use_simd_level(*level)) {
    fail(
        format_message("70. ERROR ZORNAK_SIMD is %s but must be baseline, avx2 or avx512 and supported by this "
                       "processor (best here: %s)..\n",
                       name, simd_level_name(best_simd_level())));
  }
}

void add_weighted_rows(double* z, const matrix_view& weights, const double* inputs, int first, int last) {
  // A negative last is resolved here: with 500 columns, -1 becomes 500. The block variants pass
  // their range on unchanged.
  kernels().add_weighted_rows(z, weights, inputs, first, last < 0 ? weights.cols : last);
}

void add_weighted_rows_block(double* z, size_t z_stride, const matrix_view& weights, const double* x, size_t x_stride,
                             int count, int first, int last) {
  kernels().add_weighted_rows_block(z, z_stride, weights, x, x_stride, count, first, last);
}

void add_outer_product(matrix_view& acc, const double* lower, const double* upper) {
  kernels().add_outer_product(acc, lower, upper);
}

// Calls with disjoint row ranges update different elements of acc.
void add_outer_products(matrix_view& acc, const double* lower, size_t lower_stride, const double* upper,
                        size_t upper_stride, int count, int first_row, int last_row) {
  kernels().add_outer_products(acc, lower, lower_stride, upper, upper_stride, count, first_row, last_row);
}

void library_add_product_block(double* z, size_t z_stride, const matrix_view& weights, const double* x, size_t x_stride,
                               int count, int first, int last) {
  active_library_table()
      .load(std::memory_order_relaxed)
      ->add_product_block(z, z_stride, weights, x, x_stride, count, first, last);
}

void library_add_outer_products(matrix_view& acc, const double* lower, size_t lower_stride, const double* upper,
                                size_t upper_stride, int count, int first_row, int last_row) {
  active_library_table()
      .load(std::memory_order_relaxed)
      ->add_outer_products(acc, lower, lower_stride, upper, upper_stride, count, first_row, last_row);
}

void library_logistic(const double* z, double* out, size_t n) {
  active_library_table().load(std::memory_order_relaxed)->logistic(z, out, n);
}

void library_orthonormal_q(double* matrix, int n) {
  active_library_table().load(std::memory_order_relaxed)->orthonormal_q(matrix, n);
}

}  // namespace zornak
