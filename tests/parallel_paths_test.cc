// The fast paths give the bits of the plain ones: layers shared among a
// thread team, blocks of samples in classification, weight statistics added
// at the end of a phase, and every instruction-set level of the kernels.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <sstream>

#include "inference/block_classification.h"
#include "inference/mean_field.h"
#include "inference/prediction.h"
#include "model/kernels.h"
#include "model/library_products.h"
#include "model/simd.h"
#include "model/thread_team.h"
#include "tests/test_support.h"
#include "training/statistics.h"

namespace zornak {
namespace {

// Large enough for every layer to be shared among a team, with a square top
// matrix, two modalities and two joint layers; visible values with zeros.
const architecture& wide() {
  // Built on first use and kept until the program ends, so the tests can hold references to it.
  // 130 and 150 are not multiples of 8, which leaves vector kernels a remainder to handle in each
  // row.
  static const architecture a = testing::make_architecture({150, 120}, {{130, 130}, {130}}, {140, 40});
  return a;
}

// The values depend on nothing but the arguments: one generator runs on through all modalities and
// samples, and its unsigned arithmetic wraps by definition. The same seed therefore gives the same
// samples on every run.
sample_set samples_for(const architecture& a, int count, int classes, unsigned seed) {
  sample_set s(a, count);
  unsigned x = seed;
  for (int m = 0; m < a.modalities; ++m) {
    for (int i = 0; i < count; ++i) {
      for (double& v : s.sample_values.row(m, i)) {
        x = x * 1664525u + 1013904223u;
        // The top three bits run from 0 to 7, and 0, 1 and 2 give a zero, about three values in
        // eight. Otherwise the upper 24 bits divided by 2^24 give a value from 0.375 up to but not
        // including 1: a top part of exactly 3 gives 3/8.
        v = (x >> 29) < 3 ? 0.0 : static_cast<double>(x >> 8) / 16777216.0;
      }
    }
  }
  // Labels go round the classes, so with at least as many samples as classes no class is left
  // empty.
  for (int i = 0; i < count; ++i) s.sample_labels[static_cast<size_t>(i)] = i % classes;
  return s;
}

TEST(ThreadTeam, RunsEveryChunkOnceAndRethrowsTheLowestFailure) {
  thread_team team(3);
  std::vector<int> seen(100, 0);
  // Each chunk writes an element of its own, so the threads need no lock. A chunk that is skipped
  // leaves 0 and one that is repeated leaves 2, and both lower the count of ones.
  team.run(100, [&](int chunk) { seen[static_cast<size_t>(chunk)] += 1; });
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 100);
  EXPECT_EQ(testing::error_of([&] {
              // Chunks 5, 6 and 7 all fail, in an order that depends on the threads. The caller
              // must still see chunk 5, so the reported error does not vary from run to run.
              team.run(8, [](int chunk) {
                if (chunk >= 5) fail("chunk " + std::to_string(chunk));
              });
            }),
            "chunk 5");
  team.run(4, [&](int chunk) { seen[static_cast<size_t>(chunk)] = 7; });  // usable after a failure
  EXPECT_EQ(seen[3], 7);
}

// Jobs of 2 and 7 chunks in turn, as the layers of a pass alternate: a member
// still leaving a finished job must not claim a chunk of the next, larger one.
// When it can, a chunk runs twice and run() returns early or never (within a
// few thousand jobs on two cores).
TEST(ThreadTeam, JobsOfChangingSizeRunEveryChunkOnce) {
  thread_team team(2);
  constexpr int jobs = 200000;
  // Every job has seven counters of its own, even a job of two chunks. A chunk claimed by a late
  // thread is thus recorded against the job whose function it ran.
  std::vector<std::atomic<int>> runs(static_cast<size_t>(jobs) * 7);
  for (int j = 0; j < jobs; ++j) {
    std::atomic<int>* job_runs = runs.data() + static_cast<size_t>(j) * 7;
    // The pointer is captured by value, so each job's function keeps pointing at its own counters
    // when the loop moves on.
    team.run(j % 2 == 0 ? 2 : 7, [job_runs](int chunk) { job_runs[chunk].fetch_add(1); });
  }
  for (int j = 0; j < jobs; ++j) {
    for (int chunk = 0; chunk < 7; ++chunk) {
      // The comparison gives the expected count, 1 or 0. For a job of two chunks, counters 2 to 6
      // must still be 0, and a chunk that ran twice shows as 2.
      ASSERT_EQ(runs[static_cast<size_t>(j) * 7 + static_cast<size_t>(chunk)].load(), chunk < (j % 2 == 0 ? 2 : 7))
          << "job " << j << ", chunk " << chunk;
    }
  }
}

TEST(ThreadTeam, ShareOfCoversTheRangeOnMultiplesOfEight) {
  // 1 and 7 are smaller than one group of eight, so some parts must be empty. 130 leaves a
  // remainder of 2, and 8 and 512 divide evenly.
  for (int count : {1, 7, 8, 130, 512}) {
    for (int parts : {1, 2, 3, 8}) {
      int expected_first = 0;
      for (int part = 0; part < parts; ++part) {
        const column_range r = share_of(count, part, parts);
        EXPECT_EQ(r.first, expected_first);
        // A part may begin at `count` itself, which need not be a multiple of 8. With 7 columns in
        // two parts, for example, a boundary can only fall at 0 or 7.
        EXPECT_TRUE(r.first % 8 == 0 || r.first == count);
        // Each part has to begin where the one before ended, so the parts neither overlap nor
        // leave a gap, and the last must end at `count`.
        expected_first = r.last;
      }
      EXPECT_EQ(expected_first, count);
    }
  }
}

TEST(ParallelPaths, PassesSharedAmongATeamGiveTheSameBits) {
  const architecture& a = wide();
  parameter_set params(a, 4);
  testing::fill_parameters(params, 5, 0.3);
  std::ostringstream info;
  thread_team team(2);
  // The two workspaces differ only in the team. Both work with the same parameters, and both
  // states start from the same sample and class below.
  pass_workspace alone(a, 4, info), shared(a, 4, info, &team);
  network_state x(a, 4), y(a, 4);
  const sample_set samples = samples_for(a, 1, 4, 3);
  load_fantasy_to_visible_nodes(0, samples.sample_values, x);
  load_fantasy_to_visible_nodes(0, samples.sample_values, y);
  x.class_state[2] = y.class_state[2] = 1.0;
  // Repeating the passes feeds each result into the next one, so a difference in a single bit has
  // the chance to spread before the states are compared.
  for (int step = 0; step < 3; ++step) {
    go_up(x, params, a, alone, prediction_mode::class_coupled);
    go_up(y, params, a, shared, prediction_mode::class_coupled);
    go_down(x, params, a, alone, prediction_mode::class_coupled);
    go_down(y, params, a, shared, prediction_mode::class_coupled);
  }
  EXPECT_EQ(x.values, y.values);
}

TEST(ParallelPaths, BlocksClassifyAsOneSampleAtATime) {
  const architecture& a = wide();
  // Eleven samples do not divide by a capacity of 4: the blocks hold 4, 4 and 3 samples, so the
  // last one is only partly filled. Capacities 1 and 11 cover the two extremes.
  const int C = 3, S = 11;
  parameter_set params(a, C);
  testing::fill_parameters(params, 9, 0.3);
  sample_set samples = samples_for(a, S, C, 4);
  std::ostringstream info;
  pass_workspace ws(a, C, info);
  network_state state(a, C);
  std::vector<double> p1(S * C), e1(S * C);
  for (int i = 0; i < S; ++i) {
    // State and workspace are reused from sample to sample, and the outputs of sample i go to
    // entries i * C to i * C + 2. The blocks below write the same layout, so whole vectors can be
    // compared.
    classify_sample(i, samples.sample_values, params, a, state, ws, {p1.data() + i * C, C}, {e1.data() + i * C, C});
  }
  for (int capacity : {1, 4, 11}) {
    block_workspace block(a, C, capacity, info);
    std::vector<double> p2(S * C), e2(S * C);
    for (int first = 0; first < S; first += capacity) {
      const int count = std::min(capacity, S - first);
      classify_block(first, count, samples.sample_values, params, a, block,
                     {p2.data() + first * C, static_cast<size_t>(count * C)},
                     {e2.data() + first * C, static_cast<size_t>(count * C)});
    }
    // The comparison is exact, without a tolerance: grouping samples may not change even the
    // rounding.
    EXPECT_EQ(p1, p2) << "block of " << capacity;
    EXPECT_EQ(e1, e2) << "block of " << capacity;
  }
  // A sample that cannot be classified is reported as one sample at a time
  // reports it.
  samples.sample_values.row(1, 6)[3] = NAN;
  block_workspace block(a, C, 11, info);
  std::vector<double> p(S * C), e(S * C);
  EXPECT_EQ(testing::error_of([&] { classify_block(0, S, samples.sample_values, params, a, block, p, e); }),
            "6. ERROR fantasy visible node undefined input nan[1][3] for sample 6..\n");
}

TEST(ParallelPaths, WeightStatisticsAtTheEndOfAPhaseEqualOneCollectionAfterTheOther) {
  const architecture& a = wide();
  parameter_set one(a, 3), other(a, 3);
  testing::fill_parameters(one, 2, 0.3);
  testing::fill_parameters(other, 2, 0.3);
  // `direct` is added to after every sample, while `deferred` is filled in one step from the
  // recorded states.
  statistics_set direct(a, 3), deferred(a, 3);
  std::ostringstream info;
  thread_team team(2);
  pass_workspace ws(a, 3, info);
  network_state state(a, 3);
  state_history history;
  history.clear(state);
  const sample_set samples = samples_for(a, 5, 3, 8);
  for (int i = 0; i < 5; ++i) {
    // Without the reset, the hidden values and the class of the sample before would still be in
    // the state when the next one is loaded.
    initialize_state_to_zero(state);
    load_fantasy_to_visible_nodes(i, samples.sample_values, state);
    state.class_state[static_cast<size_t>(i % 3)] = 1.0;
    go_up(state, one, a, ws, prediction_mode::class_coupled);
    collect_expectation_estimates(state, one, direct, a, 0);
    // The state is recorded right after the direct collection and before the next turn overwrites
    // it, so both ways see the same values in the same sample order.
    history.add(state);
  }
  add_weight_statistics(history, state, deferred, a, &team);
  // Only the first weight_count values are compared, since add_weight_statistics() is asked for
  // the weights alone.
  for (size_t i = 0; i < direct.weight_count; ++i) ASSERT_EQ(direct.values[i], deferred.values[i]) << i;
}

TEST(ParallelPaths, EveryInstructionSetGivesTheSameBits) {
  const architecture& a = wide();
  parameter_set params(a, 4);
  testing::fill_parameters(params, 13, 0.3);
  const sample_set samples = samples_for(a, 9, 4, 1);
  std::vector<std::vector<double>> results;
  // The level is a setting of the whole process. It is remembered here and put back after the
  // loop, or the tests that follow would run at the last level tried.
  const simd_level best = active_simd_level();
  for (simd_level level : {simd_level::baseline, simd_level::avx2, simd_level::avx512}) {
    // A level that cannot be used is skipped. If only one remains, there is nothing to compare it
    // with and the final loop does not run.
    if (!use_simd_level(level)) continue;
    std::ostringstream info;
    block_workspace block(a, 4, 9, info);
    std::vector<double> p(9 * 4), e(9 * 4);
    classify_block(0, 9, samples.sample_values, params, a, block, p, e);
    pass_workspace ws(a, 4, info);
    network_state s(a, 4);
    load_fantasy_to_visible_nodes(2, samples.sample_values, s);
    go_up(s, params, a, ws, prediction_mode::class_coupled);
    // Class probabilities, energies and the state of a single pass are joined into one vector, so
    // one comparison covers the block path and the single-sample path.
    p.insert(p.end(), e.begin(), e.end());
    p.insert(p.end(), s.values.begin(), s.values.end());
    results.push_back(p);
  }
  use_simd_level(best);
  for (size_t k = 1; k < results.size(); ++k) EXPECT_EQ(results[0], results[k]) << "level " << k;
}

// The sampled rule's products through the library: the same sums as the row
// kernels up to roundings, and the same bits whether a team shares them or
// not (every output block is one library call whatever the team), at every
// instruction-set level.
TEST(ParallelPaths, LibraryProductsAreTheSameSumsAndDoNotDependOnTheTeam) {
  const architecture& a = wide();
  const int C = 4, S = 40;
  parameter_set params(a, C);
  testing::fill_parameters(params, 17, 0.3);
  const sample_set samples = samples_for(a, S, C, 6);
  // Up and down passes, the energies and the weight statistics of a block.
  auto run = [&](product_kernels products, thread_team* team) {
    std::ostringstream info;
    block_workspace ws(a, C, S, info, team);
    ws.products = products;
    for (int m = 0; m < a.modalities; ++m) {
      for (int s = 0; s < S; ++s) {
        std::span<const double> row = samples.sample_values.row(m, s);
        std::copy(row.begin(), row.end(), ws.block.visible_state[m].row(s));
      }
    }
    for (int s = 0; s < S; ++s) ws.block.class_state.at(s, s % C) = 1.0;
    go_up_block(params, a, ws, S, prediction_mode::class_coupled);
    go_up_block(params, a, ws, S, prediction_mode::class_coupled);
    // This must be a copy, because the down pass below writes into the same block.
    std::vector<double> result = ws.block.values;
    std::vector<double> energies(S);
    compute_visible_sums(params, a, ws, S);
    energy_block(params, a, ws, S, energies, 1, 0);
    result.insert(result.end(), energies.begin(), energies.end());
    go_down_block(params, a, ws, S);
    result.insert(result.end(), ws.block.values.begin(), ws.block.values.end());
    matrix_view& below = ws.block.visible_state[0];
    matrix_view& above = ws.block.modspec_state[0][0];
    std::vector<double> sums(static_cast<size_t>(below.cols) * above.cols, 0.0);
    matrix_view acc{sums.data(), below.cols, above.cols};
    // The library call receives the team and shares the work itself. The exact kernel takes a
    // range of rows instead and is given all of them here.
    if (products == product_kernels::library) {
      library_outer_products(acc, below, above, S, team);
    } else {
      add_outer_products(acc, below.data, static_cast<size_t>(below.cols), above.data, static_cast<size_t>(above.cols),
                         S, 0, acc.rows);
    }
    result.insert(result.end(), sums.begin(), sums.end());
    return result;
  };
  // One exact reference serves all levels, since the exact kernels give the same bits at each of
  // them.
  const std::vector<double> exact = run(product_kernels::exact, nullptr);
  const simd_level best = active_simd_level();
  thread_team two(2), three(3);
  for (simd_level level : {simd_level::baseline, simd_level::avx2, simd_level::avx512}) {
    if (!use_simd_level(level)) continue;
    SCOPED_TRACE(simd_level_name(level));
    const std::vector<double> alone = run(product_kernels::library, nullptr);
    ASSERT_EQ(alone.size(), exact.size());
    for (size_t i = 0; i < exact.size(); ++i) {
      // The tolerance grows with the value: about 1e-9 near zero and about 1e-6 for a value of
      // 1000. The library may add in another order, so equal bits are not expected here.
      ASSERT_NEAR(alone[i], exact[i], 1e-9 * (1 + std::abs(exact[i]))) << "value " << i;
    }
    // Between library runs equality is exact, with no team, two threads or three.
    EXPECT_EQ(alone, run(product_kernels::library, &two));
    EXPECT_EQ(alone, run(product_kernels::library, &three));
  }
  use_simd_level(best);
}

// Where the values lie in memory changes no bit of the library's results: the
// same product, statistic and logistic with every operand moved by 0 to 7
// doubles, small shapes (which a coefficient-wise product would sum by their
// alignment) and large.
TEST(ParallelPaths, LibraryResultsDoNotDependOnAddresses) {
  struct shape {
    int count, rows, cols;
  };
  for (const shape& sh : {shape{1, 3, 2}, shape{3, 4, 5}, shape{5, 7, 9}, shape{40, 70, 90}}) {
    SCOPED_TRACE(std::to_string(sh.count) + " x " + std::to_string(sh.rows) + " x " + std::to_string(sh.cols));
    std::vector<double> reference_product, reference_statistic, reference_logistic;
    for (int shift = 0; shift < 8; ++shift) {
      const size_t at = static_cast<size_t>(shift);
      // Each buffer has `shift` unused doubles in front, and its operand begins after them. Eight
      // shifts of 8 bytes cover every position of a double within a 64-byte line.
      std::vector<double> x(at + sh.count * sh.rows), w(at + sh.rows * sh.cols), z(at + sh.count * sh.cols, 0.5);
      std::vector<double> upper(at + sh.count * sh.cols), acc(at + sh.rows * sh.cols, 0.25), out(at + x.size());
      // The values depend on i - at and not on i, so the operand holds the same numbers wherever
      // it begins.
      for (size_t i = at; i < x.size(); ++i) x[i] = std::sin(static_cast<double>(i - at) * 0.7);
      for (size_t i = at; i < w.size(); ++i) w[i] = std::cos(static_cast<double>(i - at) * 1.3) * 0.3;
      for (size_t i = at; i < upper.size(); ++i) upper[i] = std::sin(static_cast<double>(i - at) * 0.4 + 1);
      const matrix_view weights{w.data() + at, sh.rows, sh.cols};
      library_product(z.data() + at, static_cast<size_t>(sh.cols), weights, x.data() + at, static_cast<size_t>(sh.rows),
                      sh.count, nullptr);
      matrix_view statistic{acc.data() + at, sh.rows, sh.cols};
      library_outer_products(statistic, {x.data() + at, sh.count, sh.rows}, {upper.data() + at, sh.count, sh.cols},
                             sh.count, nullptr);
      library_logistic(x.data() + at, out.data() + at, x.size() - at);
      // `out` was sized from x, which already includes the shift, so it has `shift` extra entries
      // at the end too. For the shape 1 x 3 x 2 moved by 3, out has 9 entries and the result is
      // entries 3 to 5.
      const std::vector<double> product(z.begin() + shift, z.end()), sums(acc.begin() + shift, acc.end()),
          logistic(out.begin() + shift, out.end() - shift);
      // The unshifted run is the reference, and the seven others must match it bit for bit.
      if (shift == 0) {
        reference_product = product;
        reference_statistic = sums;
        reference_logistic = logistic;
        continue;
      }
      EXPECT_EQ(product, reference_product) << "moved by " << shift;
      EXPECT_EQ(sums, reference_statistic) << "moved by " << shift;
      EXPECT_EQ(logistic, reference_logistic) << "moved by " << shift;
    }
  }
}

}  // namespace
}  // namespace zornak
