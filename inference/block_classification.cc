/*
 * Gives the samples of a block their class probabilities and one energy per class. The class-free
 * up and down passes produce the probabilities; then the block is loaded anew, and each class in
 * turn is clamped for an up pass and a column of energies. classify_block tries this for the whole
 * block with messages held back and otherwise repeats the rows through classify_sample.
 * run_blocks_in_order spreads blocks over threads and restores block order for messages and
 * errors.
 */
#include "inference/block_classification.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <ostream>
#include <sstream>
#include <string>

#include "core/error.h"
#include "inference/prediction.h"
#include "model/kernels.h"
#include "model/thread_team.h"

namespace zornak {

namespace {

// Clears the whole buffer, class and hidden layers and rows past count included, then copies in
// the visible rows, so nothing of the previous block or pass remains.
void load_block(int first, int count, const modality_rows& samples, state_block& b) {
  std::fill(b.values.begin(), b.values.end(), 0.0);
  for (size_t m = 0; m < b.visible_state.size(); ++m) {
    matrix_view& x = b.visible_state[m];
    for (int s = 0; s < count; ++s) {
      std::span<const double> row = samples.row(static_cast<int>(m), first + s);
      std::copy(row.begin(), row.end(), x.row(s));
    }
  }
}

bool all_finite(int first, int count, const modality_rows& samples) {
  for (size_t m = 0; m < samples.blocks.size(); ++m) {
    for (int s = 0; s < count; ++s) {
      for (double v : samples.row(static_cast<int>(m), first + s)) {
        if (!std::isfinite(v)) return false;
      }
    }
  }
  return true;
}

void classify_block_at_once(int first, int count, const modality_rows& samples, const parameter_set& params,
                            const architecture& arch, block_workspace& ws, std::span<double> probabilities,
                            std::span<double> energies) {
  state_block& b = ws.block;
  const int C = b.class_state.cols;
  load_block(first, count, samples, b);
  go_up_block(params, arch, ws, count, prediction_mode::class_free);
  go_down_block(params, arch, ws, count);
  for (int s = 0; s < count; ++s) {
    std::copy(b.class_state.row(s), b.class_state.row(s) + C, probabilities.begin() + static_cast<long>(s) * C);
  }

  load_block(first, count, samples, b);
  // These sums depend on the visible rows and the weights alone, so one computation serves all C
  // energy columns; between classes only the class rows are reset.
  compute_visible_sums(params, arch, ws, count);
  for (int c = 0; c < C; ++c) {
    for (int s = 0; s < count; ++s) {
      double* y = b.class_state.row(s);
      for (int k = 0; k < C; ++k) y[k] = k == c ? 1.0 : 0.0;
    }
    go_up_block(params, arch, ws, count, prediction_mode::class_coupled);
    // Stride C and offset c put sample s at s * C + c: with C = 3, sample 2 and class 1 (0-based)
    // land at 7.
    energy_block(params, arch, ws, count, energies, static_cast<size_t>(C), static_cast<size_t>(c));
  }
}

}  // namespace

void classify_block(int first, int count, const modality_rows& sample_values, const parameter_set& params,
                    const architecture& arch, block_workspace& ws, std::span<double> probabilities,
                    std::span<double> energies) {
  const int C = ws.block.class_state.cols;
  std::ostream& info = *ws.passes.info;
  if (count > 1 && all_finite(first, count, sample_values)) {
    // Messages of the block are held back: a block that prints any is done
    // again one sample at a time, which prints them in sample order.
    std::ostringstream held;
    ws.passes.info = &held;
    bool clean = true;
    try {
      classify_block_at_once(first, count, sample_values, params, arch, ws, probabilities, energies);
    } catch (const fatal_error&) {
      clean = false;
    }
    // The fallback below has to print to the caller's stream; its results overwrite whatever the
    // abandoned attempt wrote.
    ws.passes.info = &info;
    if (clean && held.str().empty()) return;
  }
  for (int s = 0; s < count; ++s) {
    const size_t offset = static_cast<size_t>(s) * static_cast<size_t>(C);
    classify_sample(first + s, sample_values, params, arch, ws.single, ws.passes,
                    probabilities.subspan(offset, static_cast<size_t>(C)),
                    energies.subspan(offset, static_cast<size_t>(C)));
  }
}

void run_blocks_in_order(int blocks, int threads, const architecture& arch, int C, int block_size,
                         product_kernels products, std::ostream& info,
                         const std::function<void(int block, block_workspace& ws)>& work) {
  const int members = std::max(1, std::min(threads, blocks));
  std::vector<std::exception_ptr> errors(static_cast<size_t>(blocks));
  std::vector<std::string> messages(static_cast<size_t>(blocks));
  std::atomic<int> next_block{0};
  std::atomic<int> first_failed{blocks};
  thread_team team(members);
  team.run(members, [&](int) {
    std::ostringstream held;
    block_workspace ws(arch, C, block_size, held);
    ws.products = products;
    // Blocks are taken in ascending order, so those before the lowest failed one have already been
    // taken and still run; only later ones are skipped.
    for (int b = next_block++; b < blocks && b < first_failed.load(); b = next_block++) {
      try {
        work(b, ws);
      } catch (...) {
        errors[static_cast<size_t>(b)] = std::current_exception();
        int failed = first_failed.load();
        // Keeps the minimum: a lost exchange reloads failed, so if blocks 5 and 3 fail, in either
        // order, 3 remains.
        while (b < failed && !first_failed.compare_exchange_weak(failed, b)) {
        }
      }
      // Stored after a failure too, so that what a block printed comes out before its error is
      // rethrown.
      messages[static_cast<size_t>(b)] = held.str();
      held.str("");
    }
  });
  for (int b = 0; b < blocks; ++b) {
    info << messages[static_cast<size_t>(b)];
    if (errors[static_cast<size_t>(b)]) std::rethrow_exception(errors[static_cast<size_t>(b)]);
  }
}

}  // namespace zornak
