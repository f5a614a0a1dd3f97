// Inference with absent modalities: the classes of complete samples as
// before, inferred visible values that the passes leave where they are, and
// absent values that nothing reads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "inference/absent_modalities.h"
#include "inference/block_passes.h"
#include "inference/mean_field.h"
#include "inference/prediction.h"
#include "tests/test_support.h"

namespace zornak {
namespace {

// Three modalities (two layers in the first), two joint layers, four
// classes, and reproducible parameters and samples in [0, 1].
struct tiny_model {
  // arch must stay declared before params: members are built in declaration order, and params is
  // built from arch.
  tiny_model() : arch(testing::make_architecture({5, 3, 4}, {{4, 3}, {3}, {3}}, {6, 4})), params(arch, C) {
    testing::fill_parameters(params, 11, 0.8);
  }
  modality_rows samples(int S, unsigned seed) const {
    modality_rows rows(arch, S);
    std::mt19937 generator(seed);
    for (auto& block : rows.blocks) {
      // Dividing by the generator's largest value, 2^32 - 1, makes both ends reachable: a draw of
      // 0 gives 0.0 and 4294967295 gives exactly 1.0.
      for (double& v : block) v = static_cast<double>(generator()) / 4294967295.0;
    }
    return rows;
  }
  static constexpr int C = 4;
  architecture arch;
  parameter_set params;
};

// Modality 2 (and for every fifth sample also modality 1) absent from every
// third sample.
absent_modalities some_absent(int S, int M) {
  absent_modalities absent(S, M);
  for (int i = 0; i < S; i += 3) {
    absent.set(i, 1);
    // i is already a multiple of 3, so this picks 0, 15, 30 and so on. In the three-modality model
    // those samples keep only the third modality, while 3, 6, 9 and 12 lack just the second.
    if (i % 5 == 0) absent.set(i, 0);
  }
  return absent;
}

TEST(AbsentModalities, CompleteSamplesAreClassifiedAsWithoutAbsentOnes) {
  const tiny_model model;
  const int S = 150;  // more than a block of either kernels
  const modality_rows rows = model.samples(S, 3);
  for (product_kernels products : {product_kernels::exact, product_kernels::library}) {
    SCOPED_TRACE(products == product_kernels::exact ? "exact" : "library");
    std::ostringstream info;
    const sample_classes today = classify_samples(rows, model.params, model.arch, tiny_model::C, 2, info, products);
    // Nothing absent, with completion and features asked for: the classes of
    // today, the visible values as given.
    inference_request everything;
    everything.completion = true;
    everything.features = layer_id::joint(1);
    const inferred_samples complete = infer_samples(rows, absent_modalities(S, model.arch.modalities), model.params,
                                                    model.arch, tiny_model::C, 2, info, products, {}, everything);
    EXPECT_EQ(complete.probabilities, today.probabilities);
    EXPECT_EQ(complete.energies, today.energies);
    EXPECT_EQ(complete.completed.blocks, rows.blocks);
    // The features are the class-free state of one sample's passes.
    if (products == product_kernels::exact) {
      network_state state(model.arch, tiny_model::C);
      pass_workspace ws(model.arch, tiny_model::C, info);
      for (int i : {0, 77, S - 1}) {
        // One state serves all three samples, so it is cleared before each load; otherwise the
        // second and third would start from the layers the previous passes left behind.
        initialize_state_to_zero(state);
        load_fantasy_to_visible_nodes(i, rows, state);
        go_up(state, model.params, model.arch, ws, prediction_mode::class_free);
        go_down(state, model.params, model.arch, ws, prediction_mode::class_free);
        // 4 is the width of the second joint layer, not the class count that happens to equal it.
        // Features lie row after row, so sample 77 owns entries 308 to 311.
        for (int u = 0; u < 4; ++u)
          EXPECT_EQ(complete.features[static_cast<size_t>(i) * 4 + u], state.joint_state[1][u]);
      }
    }
    // With some samples incomplete, the complete ones keep their numbers:
    // in blocks of their own, through passes that settle at once (the
    // library's products to rounding: its blocks are cut at other samples).
    const double rounding = products == product_kernels::exact ? 0.0 : 1e-12;
    const inferred_samples mixed = infer_samples(rows, some_absent(S, model.arch.modalities), model.params, model.arch,
                                                 tiny_model::C, 2, info, products, {}, {});
    for (int i = 0; i < S; ++i) {
      const size_t first = static_cast<size_t>(i) * tiny_model::C;
      for (int c = 0; c < tiny_model::C; ++c) {
        // Must match the stride in some_absent: of the 150 samples, 100 are complete and compared
        // with the earlier run, 50 are incomplete.
        if (i % 3 != 0) {
          // With the exact kernels the tolerance is 0.0, which makes this an equality check; the
          // energies get a hundred times the probabilities' allowance, 1e-10 with the library.
          EXPECT_NEAR(mixed.probabilities[first + c], today.probabilities[first + c], rounding) << i;
          EXPECT_NEAR(mixed.energies[first + c], today.energies[first + c], rounding * 100) << i;
        } else {
          EXPECT_NE(mixed.probabilities[first + c], today.probabilities[first + c]) << i;
        }
      }
    }
    EXPECT_TRUE(info.str().empty());
  }
}

TEST(AbsentModalities, InferredVisibleValuesAreAFixedPointOfThePasses) {
  const tiny_model model;
  const architecture& arch = model.arch;
  const int S = 40;
  const modality_rows rows = model.samples(S, 5);
  for (const std::vector<unsigned char>& absent :
       {std::vector<unsigned char>{0, 1, 0}, std::vector<unsigned char>{1, 0, 1}}) {
    for (product_kernels products : {product_kernels::exact, product_kernels::library}) {
      std::ostringstream info;
      block_workspace ws(arch, tiny_model::C, S, info);
      ws.products = products;
      for (int m = 0; m < arch.modalities; ++m) {
        const std::vector<double> start = neutral_visible_values(model.params, m);
        for (int s = 0; s < S; ++s) {
          std::span<const double> row = absent[m] ? std::span<const double>(start) : rows.row(m, s);
          std::copy(row.begin(), row.end(), ws.block.visible_state[m].row(s));
        }
      }
      const settling until{500, 1e-10};
      std::vector<int> order, cycles(S);
      // Rows may change place while samples settle: afterwards order[r] names the sample that sits
      // in row r, and the lookup of given values below goes through it.
      settle_class_free(model.params, arch, ws, S, absent, until, order, &cycles);
      // Strictly below the cap of 500: a sample that used up its cycles may have stopped without
      // reaching the tolerance.
      for (int s = 0; s < S; ++s) EXPECT_LT(cycles[s], until.most_cycles);
      // The given values stay as they were, wherever their row went.
      for (int r = 0; r < S; ++r) {
        for (int m = 0; m < arch.modalities; ++m) {
          if (absent[m]) continue;
          std::span<const double> given = rows.row(m, order[r]);
          EXPECT_TRUE(std::equal(given.begin(), given.end(), ws.block.visible_state[m].row(r)));
        }
      }
      // One more cycle moves no absent value beyond the tolerance, and the
      // values have moved away from where they started.
      std::vector<std::vector<double>> settled;
      for (int m = 0; m < arch.modalities; ++m) {
        const matrix_view& x = ws.block.visible_state[m];
        // A deep copy, because x only views the workspace and the next cycle overwrites it. Given
        // modalities are copied too, which keeps settled indexed by m.
        settled.emplace_back(x.data, x.data + static_cast<size_t>(S) * x.cols);
      }
      absent_cycle(model.params, arch, ws, S, absent);
      double moved = 0, from_start = 0;
      for (int m = 0; m < arch.modalities; ++m) {
        if (!absent[m]) continue;
        const std::vector<double> start = neutral_visible_values(model.params, m);
        const matrix_view& x = ws.block.visible_state[m];
        for (size_t k = 0; k < settled[m].size(); ++k) {
          moved = std::max(moved, std::abs(x.data[k] - settled[m][k]));
          // The data is row after row while start is a single row, so the remainder picks the
          // column: at width 3, k = 7 is row 2, column 1.
          from_start = std::max(from_start, std::abs(settled[m][k] - start[k % start.size()]));
        }
      }
      EXPECT_LE(moved, until.tolerance);
      // Without this check, a model whose neutral start is already a fixed point would pass while
      // showing nothing about settling.
      EXPECT_GT(from_start, 1e-3);
    }
  }
}

TEST(AbsentModalities, AbsentValuesAreNeverReadAndThreadsChangeNothing) {
  const tiny_model model;
  const int S = 70;
  const int M = model.arch.modalities;
  const modality_rows rows = model.samples(S, 8);
  modality_rows other = rows;
  const absent_modalities absent = some_absent(S, M);
  for (int i = 0; i < S; ++i) {
    for (int m = 0; m < M; ++m) {
      if (!absent.of(i, m)) continue;
      std::span<double> row = other.row(m, i);
      // A NaN turns each sum it enters into NaN, and the other values, at most 4e300 for a
      // modality of five, stay finite but would swamp any real input. Either would show up in the
      // comparisons below.
      row[0] = std::numeric_limits<double>::quiet_NaN();
      for (size_t v = 1; v < row.size(); ++v) row[v] = 1e300 * static_cast<double>(v);
    }
  }
  inference_request everything;
  everything.completion = true;
  // The top layer of the first modality, which is itself absent from samples 0, 15, 30, 45 and 60,
  // so the features of an absent modality are compared too.
  everything.features = layer_id::modspec(0, 1);
  for (product_kernels products : {product_kernels::exact, product_kernels::library}) {
    std::ostringstream info;
    const inferred_samples a =
        infer_samples(rows, absent, model.params, model.arch, tiny_model::C, 1, info, products, {}, everything);
    // Differs from the first run in two ways at once, the overwritten values and three threads
    // instead of one, so a failure alone doesn't tell which of them caused it.
    const inferred_samples b =
        infer_samples(other, absent, model.params, model.arch, tiny_model::C, 3, info, products, {}, everything);
    EXPECT_EQ(a.probabilities, b.probabilities);
    EXPECT_EQ(a.energies, b.energies);
    EXPECT_EQ(a.completed.blocks, b.completed.blocks);
    EXPECT_EQ(a.features, b.features);
    EXPECT_EQ(a.cycles, b.cycles);
    for (int i = 0; i < S; ++i) {
      double sum = 0;
      for (int c = 0; c < tiny_model::C; ++c) sum += a.probabilities[static_cast<size_t>(i) * tiny_model::C + c];
      EXPECT_NEAR(sum, 1.0, 1e-12);
    }
  }
}

TEST(AbsentModalities, LayersByName) {
  const tiny_model model;
  const architecture& arch = model.arch;
  EXPECT_EQ(layer_named(arch, "joint1"), layer_id::joint(0));
  EXPECT_EQ(layer_named(arch, "joint2"), layer_id::joint(1));
  // Names count from 1 and layer ids from 0. A "top" name means the last layer of that modality,
  // hence layer index 1 for the first modality with its two layers and 0 for the third.
  EXPECT_EQ(layer_named(arch, "top1"), layer_id::modspec(0, 1));
  EXPECT_EQ(layer_named(arch, "top3"), layer_id::modspec(2, 0));
  // Numbers out of range, a missing number, trailing text, other case, a sign and the empty name:
  // the whole name has to match.
  for (const char* name : {"joint0", "joint3", "top0", "top4", "top", "joint1x", "Joint1", "top-1", ""}) {
    EXPECT_EQ(layer_named(arch, name), std::nullopt) << name;
  }
  EXPECT_EQ(layer_width(arch, layer_id::joint(0)), 6);
  EXPECT_EQ(layer_width(arch, layer_id::modspec(0, 0)), 4);
}

}  // namespace
}  // namespace zornak
