// Pretraining: the generator and the machines' schedule, the orthonormal
// layer, the model's classification state as the pretraining computes it, and
// the class layer fitted to it; the library's products against the row loops,
// and the same bytes on any team.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>

#include "formats/parameter_file.h"
#include "inference/mean_field.h"
#include "model/thread_team.h"
#include "pretraining/class_fit.h"
#include "pretraining/model_state.h"
#include "pretraining/pretraining.h"
#include "pretraining/rbm.h"
#include "tests/test_support.h"
#include "training/householder_qr.h"

namespace zornak {
namespace {

using testing::make_architecture;

TEST(PretrainingGenerator, FirstDrawsArePinned) {
  // SplitMix64's published sequence for seed 0.
  pretraining_generator g(0);
  EXPECT_EQ(g.next(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(g.next(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(g.next(), 0x06c45d188009454fULL);
  // The draws every pretraining run starts from: a change here changes every
  // initial parameter file.
  pretraining_generator h(20261217);
  std::vector<int> items(8);
  std::iota(items.begin(), items.end(), 0);
  h.shuffle(items);
  EXPECT_EQ(items, (std::vector<int>{6, 7, 5, 0, 2, 1, 3, 4}));
  EXPECT_EQ(h.below(1000), 65);
  EXPECT_EQ(h.uniform(), 0.31715770338222526);
}

TEST(PretrainingGenerator, DrawsStayInRange) {
  pretraining_generator g(7);
  for (int i = 0; i < 10000; ++i) {
    const double u = g.uniform();
    ASSERT_TRUE(u >= 0.0 && u < 1.0);
    const int k = g.below(3);
    ASSERT_TRUE(k >= 0 && k < 3);
  }
}

// Rows of four binary prototypes of 8 values, with a little noise.
std::vector<double> prototype_rows(int rows, pretraining_generator& g) {
  const int prototypes[4][8] = {
      {1, 1, 1, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 1, 1, 1}, {1, 0, 1, 0, 1, 0, 1, 0}, {0, 1, 0, 1, 0, 1, 0, 1}};
  std::vector<double> data;
  for (int i = 0; i < rows; ++i) {
    for (int v = 0; v < 8; ++v) data.push_back(std::fabs(prototypes[i % 4][v] - 0.1 * g.uniform()));
  }
  return data;
}

TEST(RbmSchedule, ReconstructionErrorFallsAndRunsRepeat) {
  auto train = [](std::uint64_t seed, std::ostringstream& info) {
    pretraining_generator g(seed);
    const std::vector<double> data = prototype_rows(40, g);
    std::vector<int> pool(40);
    std::iota(pool.begin(), pool.end(), 0);
    rbm machine(8, 4, g);
    rbm_schedule schedule;
    schedule.epochs = 40;
    schedule.minibatch = 5;
    schedule.learning_rate = 0.1;
    return train_rbm(machine, data, pool, schedule, g, "tiny", info);
  };
  std::ostringstream info;
  const std::vector<double> errors = train(1, info);
  ASSERT_EQ(errors.size(), 40u);
  EXPECT_LT(errors.back(), 0.3 * errors.front());
  EXPECT_LT(*std::max_element(errors.end() - 10, errors.end()), 0.5 * errors.front());
  // One line per epoch, the error as printed.
  const std::vector<std::string> lines = testing::split_lines(info.str());
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines[0].rfind("Pretraining tiny: epoch 1 of 40, reconstruction error ", 0), 0u);

  std::ostringstream again, other;
  EXPECT_EQ(train(1, again), errors);
  EXPECT_NE(train(2, other), errors);
}

TEST(RbmSchedule, PoolEntriesOutsideTheDataAreRefused) {
  pretraining_generator g(1);
  rbm machine(2, 2, g);
  std::ostringstream info;
  EXPECT_EQ(testing::error_of([&] {
              train_rbm(machine, {0, 1, 1, 0}, {0, 2}, {}, g, "x", info);
            }),
            "7. ERROR in sample index computation 2..\n");
}

std::vector<double> random_square(int n, std::uint64_t seed) {
  pretraining_generator g(seed);
  std::vector<double> m(static_cast<size_t>(n) * n);
  for (double& v : m) v = g.gaussian();
  return m;
}

TEST(Orthonormal, QuotientScalingAgreesWithTheQrStepAndIsItsOwnFactor) {
  for (int n : {2, 5, 12}) {
    const std::vector<double> m = random_square(n, static_cast<std::uint64_t>(n));
    const std::vector<double> expected = householder_q(m, n);
    std::vector<double> q;
    householder_q(m.data(), n, q, nullptr, norm_scaling::quotient);
    for (size_t i = 0; i < m.size(); ++i) ASSERT_NEAR(q[i], expected[i], 1e-12) << n << " " << i;
    // A factor written to the parameter file (six decimals) comes back from
    // the learning program's QR step nearly unchanged.
    std::vector<double> rounded = q;
    for (double& v : rounded) v = std::round(v * 1e6) / 1e6;
    const std::vector<double> again = householder_q(rounded, n);
    for (size_t i = 0; i < m.size(); ++i) ASSERT_NEAR(again[i], q[i], 1e-5) << n << " " << i;
  }
}

TEST(Orthonormal, SquareMachineKeepsOrthonormalWeights) {
  pretraining_generator g(3);
  const std::vector<double> data = prototype_rows(20, g);
  std::vector<int> pool(20);
  std::iota(pool.begin(), pool.end(), 0);
  rbm machine(8, 8, g);
  rbm_schedule schedule;
  schedule.epochs = 5;
  schedule.orthonormal = true;
  std::ostringstream info;
  train_rbm(machine, data, pool, schedule, g, "square", info);
  for (int a = 0; a < 8; ++a) {
    for (int b = 0; b < 8; ++b) {
      double dot = 0;
      for (int r = 0; r < 8; ++r) dot += machine.weights[r * 8 + a] * machine.weights[r * 8 + b];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12);
    }
  }
}

// The architectures of the state tests: one modality with one joint layer; two
// modalities with two joint layers and one single-layer modality; three
// modalities with three joint layers.
std::vector<architecture> state_architectures() {
  return {make_architecture({5}, {{4}}, {3}), make_architecture({6, 4}, {{5, 3}, {3}}, {4, 2}),
          make_architecture({3, 4, 5}, {{2, 4}, {4}, {3, 3, 4}}, {3, 5, 2})};
}

TEST(ClassificationState, MatchesTheModelsOwnPasses) {
  std::ostringstream info;
  for (const architecture& arch : state_architectures()) {
    const int C = 3, S = 4;
    parameter_set params(arch, C);
    testing::fill_parameters(params, 11, 1.5);
    // Pretraining leaves the pair weights at zero; everything else may be set.
    for (auto& row : params.learnable.crosscov_weights) std::fill(row.begin(), row.end(), 0.0);
    sample_set samples(arch, S);
    pretraining_generator g(5);
    for (auto& block : samples.sample_values.blocks) {
      for (double& v : block) v = g.uniform();
    }
    const int D = hidden_unit_count(arch);
    const std::vector<double> states = classification_states(arch, C, params, samples.sample_values);
    ASSERT_EQ(states.size(), static_cast<size_t>(S * D));

    network_state state(arch, C);
    pass_workspace ws(arch, C, info);
    std::vector<double> expected(static_cast<size_t>(D));
    for (int i = 0; i < S; ++i) {
      initialize_state_to_zero(state);
      load_fantasy_to_visible_nodes(i, samples.sample_values, state);
      go_up(state, params, arch, ws, prediction_mode::class_free);
      go_down(state, params, arch, ws, prediction_mode::class_free);
      flatten_hidden_state(arch, state, expected.data());
      for (int d = 0; d < D; ++d)
        ASSERT_NEAR(states[static_cast<size_t>(i) * D + d], expected[d], 1e-13) << i << " " << d;
    }
  }
}

TEST(ClassFit, SeparatesSeparablePointsAndPenaltyShrinksWeights) {
  // Three classes in the corners of the unit square, a little spread.
  pretraining_generator g(9);
  std::vector<double> features;
  std::vector<int> labels;
  const double corners[3][2] = {{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.9}};
  for (int i = 0; i < 30; ++i) {
    for (double c : corners[i % 3]) features.push_back(c + 0.1 * (g.uniform() - 0.5));
    labels.push_back(i % 3);
  }
  auto misclassified = [&](const softmax_regression& fit) {
    int wrong = 0;
    double scores[3];
    for (int i = 0; i < 30; ++i) {
      softmax_regression_scores(fit, 2, 3, features.data() + 2 * i, scores);
      wrong += std::max_element(scores, scores + 3) - scores != labels[i];
    }
    return wrong;
  };
  const softmax_regression loose = fit_softmax_regression(features, 2, labels, 3, 1e-4, 500);
  EXPECT_EQ(misclassified(loose), 0);
  EXPECT_LT(loose.loss, 0.05);
  const softmax_regression tight = fit_softmax_regression(features, 2, labels, 3, 1.0, 500);
  double loose_norm = 0, tight_norm = 0;
  for (double w : loose.weights) loose_norm += w * w;
  for (double w : tight.weights) tight_norm += w * w;
  EXPECT_LT(tight_norm, loose_norm);
  // Labels of one class only: the bias alone explains them.
  const softmax_regression single = fit_softmax_regression(features, 2, std::vector<int>(30, 1), 3, 1e-3, 500);
  EXPECT_EQ(std::max_element(single.bias.begin(), single.bias.end()) - single.bias.begin(), 1);
}

// Three classes, each a noisy prototype in both modalities; modality 2 has a
// single square layer (kept orthonormal), modality 1 a square layer under its
// top.
struct separable_case {
  architecture arch = make_architecture({6, 4}, {{5, 4, 4}, {4}}, {5});
  static constexpr int C = 3, S = 30;
  sample_set samples{arch, S};
  batch_table batches;

  separable_case() {
    pretraining_generator g(21);
    for (int i = 0; i < S; ++i) {
      const int c = i % C;
      samples.sample_labels[i] = c;
      for (int m = 0; m < 2; ++m) {
        const std::span<double> row = samples.sample_values.row(m, i);
        for (size_t v = 0; v < row.size(); ++v) {
          row[v] = std::fabs((static_cast<int>(v) % C == c ? 1.0 : 0.0) - 0.2 * g.uniform());
        }
      }
    }
    batches.batches = 3;
    batches.batch_size = 10;
    for (int k = 1; k <= S; ++k) batches.entries.push_back(k);
  }
};

TEST(Pretrain, FittedClassLayerClassifiesEveryTrainingSampleThroughTheModel) {
  separable_case data;
  const architecture& arch = data.arch;
  pretraining_settings settings;
  settings.schedule.epochs = 20;
  settings.schedule.minibatch = 5;
  parameter_set params(arch, data.C);
  std::ostringstream info;
  pretrain(arch, data.C, data.samples, data.batches, settings, params, info);
  EXPECT_NE(info.str().find("Pretraining joint layer 1: epoch 20 of 20, reconstruction error "), std::string::npos);
  EXPECT_NE(info.str().find("training accuracy 100.000000\n"), std::string::npos);

  // What the learning program starts from: the file's six decimals, then its
  // QR step on the square matrices under the top layers.
  testing::scratch_directory dir;
  print_parameters_to_file(dir.file("p.csv"), arch, params, {}, 0);
  parameter_set loaded(arch, data.C);
  std::ostringstream read_info;
  read_parameters_from_file(dir.file("p.csv"), arch, loaded, {}, 0, read_info);
  EXPECT_EQ(loaded.mean_count, 0);
  for (double v : loaded.learnable.modality_offset) EXPECT_EQ(v, 0.0);
  for (const int m : {0, 1}) {
    const matrix_view w = loaded.learnable.modspec_weights[m][arch.top(m)];
    const std::vector<double> q = householder_q(std::vector<double>(w.data, w.data + w.rows * w.cols), w.rows);
    for (int i = 0; i < w.rows * w.cols; ++i) {
      EXPECT_NEAR(q[i], w.data[i], 1e-5) << "orthonormal already, modality " << m;
      w.data[i] = q[i];
    }
  }
  loaded.refresh_transposed();

  network_state state(arch, data.C);
  pass_workspace ws(arch, data.C, read_info);
  for (int i = 0; i < data.S; ++i) {
    initialize_state_to_zero(state);
    load_fantasy_to_visible_nodes(i, data.samples.sample_values, state);
    go_up(state, loaded, arch, ws, prediction_mode::class_free);
    go_down(state, loaded, arch, ws, prediction_mode::class_free);
    const auto best = std::max_element(state.class_state.begin(), state.class_state.end());
    EXPECT_EQ(best - state.class_state.begin(), data.samples.sample_labels[i]) << "sample " << i;
  }

  // The same settings give the same parameters.
  parameter_set again(arch, data.C);
  std::ostringstream info_again;
  pretrain(arch, data.C, data.samples, data.batches, settings, again, info_again);
  EXPECT_EQ(again.learnable.values, params.learnable.values);
  EXPECT_EQ(info_again.str(), info.str());
}

TEST(Pretrain, SamplesOutsideTheBatchesShapeNothing) {
  // The batches name samples 1..24; the last six (a validation share) may
  // hold anything: the machines and the class layer never see them.
  separable_case data;
  data.batches.batches = 3;
  data.batches.batch_size = 8;
  data.batches.entries.resize(24);
  pretraining_settings settings;
  settings.schedule.epochs = 5;
  settings.schedule.minibatch = 4;
  auto pretrained = [&](const sample_set& samples) {
    parameter_set params(data.arch, data.C);
    std::ostringstream info;
    pretrain(data.arch, data.C, samples, data.batches, settings, params, info);
    return params.learnable.values;
  };
  const std::vector<double> start = pretrained(data.samples);
  sample_set other_values = data.samples, other_labels = data.samples;
  for (int i = 24; i < data.S; ++i) {
    for (int m = 0; m < 2; ++m) {
      for (double& v : other_values.sample_values.row(m, i)) v = 1 - v;
    }
    other_labels.sample_labels[static_cast<size_t>(i)] = (other_labels.sample_labels[static_cast<size_t>(i)] + 1) % 3;
  }
  EXPECT_EQ(pretrained(other_values), start);
  EXPECT_EQ(pretrained(other_labels), start);
}

void expect_near_all(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance,
                     const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], tolerance) << what << " " << i;
}

// 37 visible and 70 hidden units: the products cut their outputs into two
// blocks of the library's one way and one block the other, and the stacked
// rows of the gradient are odd in number for a partial mini-batch.
TEST(ContrastiveDivergence, LibraryProductsGiveTheRowLoopsSums) {
  const int V = 37, H = 70, rows = 30, B = 9;
  pretraining_generator g(5);
  std::vector<double> data(static_cast<size_t>(V) * rows);
  for (double& v : data) v = g.uniform();
  rbm machine(V, H, g);
  for (double& w : machine.weights) w = 0.3 * g.gaussian();
  for (double& b : machine.visible_bias) b = 0.5 * g.gaussian();
  for (double& b : machine.hidden_bias) b = 0.5 * g.gaussian();
  const std::vector<int> chosen = {3, 17, 0, 29, 3, 8, 12, 21, 5};  // row 3 twice
  thread_team team(3);
  for (const int count : {B, 4, 1}) {
    const std::string what = "mini-batch of " + std::to_string(count);
    contrastive_divergence by_rows(V, H, B), by_library(V, H, B);
    pretraining_generator a(9), b(9);
    // A statistic of an earlier mini-batch must not leak into this one.
    by_library.estimate(machine, data, chosen.data() + 2, 3, b, {product_kernels::library, &team});
    b = pretraining_generator(9);
    by_library.squared_error = 0;
    by_rows.estimate(machine, data, chosen.data(), count, a, {product_kernels::exact, nullptr});
    by_library.estimate(machine, data, chosen.data(), count, b, {product_kernels::library, &team});
    EXPECT_EQ(a.next(), b.next()) << what << ": the same number of draws";
    expect_near_all(by_library.gradient, by_rows.gradient, 1e-11, what + ", weights");
    expect_near_all(by_library.visible_gradient, by_rows.visible_gradient, 1e-12, what + ", visible biases");
    expect_near_all(by_library.hidden_gradient, by_rows.hidden_gradient, 1e-12, what + ", hidden biases");
    EXPECT_NEAR(by_library.squared_error, by_rows.squared_error, 1e-11) << what;
    EXPECT_GT(by_rows.squared_error, 0.1) << what;
  }
  expect_near_all(hidden_probabilities(machine, data, {product_kernels::library, &team}),
                  hidden_probabilities(machine, data, {product_kernels::exact, nullptr}), 1e-14,
                  "hidden probabilities");
}

TEST(ClassFit, LibraryProductsGiveTheRowLoopsFitOnAnyTeam) {
  // 600 rows: two whole blocks of the scores and a partial one; 70 features:
  // two output blocks of the gradient.
  const int S = 600, D = 70, C = 4;
  pretraining_generator g(8);
  std::vector<double> features(static_cast<size_t>(S) * D);
  std::vector<int> labels(S);
  for (int i = 0; i < S; ++i) {
    labels[i] = g.below(C);
    for (int d = 0; d < D; ++d) features[static_cast<size_t>(i) * D + d] = g.uniform() + (d % C == labels[i] ? 0.5 : 0);
  }
  const softmax_regression by_rows = fit_softmax_regression(features, D, labels, C, 1e-3, 5, product_kernels::exact);
  const softmax_regression alone = fit_softmax_regression(features, D, labels, C, 1e-3, 5, product_kernels::library);
  EXPECT_EQ(alone.iterations, by_rows.iterations);
  EXPECT_NEAR(alone.loss, by_rows.loss, 1e-12);
  expect_near_all(alone.weights, by_rows.weights, 1e-9, "weights");
  expect_near_all(alone.bias, by_rows.bias, 1e-9, "biases");
  for (const int members : {1, 2, 3}) {
    thread_team team(members);
    const softmax_regression shared =
        fit_softmax_regression(features, D, labels, C, 1e-3, 5, product_kernels::library, &team);
    EXPECT_EQ(shared.weights, alone.weights) << members;
    EXPECT_EQ(shared.bias, alone.bias) << members;
    EXPECT_EQ(shared.loss, alone.loss) << members;
  }
}

// Layers wide enough for the products to be shared among a team: 130 and 70
// visible values of modality 1 and 2 output blocks, an orthonormal square
// layer in modality 2, a joint layer of 96 on two tops of 64; 600 samples.
TEST(Pretrain, SameBytesOnTeamsOfOneTwoAndThree) {
  const architecture arch = make_architecture({130, 64}, {{70, 64}, {64}}, {96});
  const int C = 3, S = 600;
  sample_set samples(arch, S);
  pretraining_generator g(13);
  for (int i = 0; i < S; ++i) {
    samples.sample_labels[static_cast<size_t>(i)] = i % C;
    for (int m = 0; m < 2; ++m) {
      for (double& v : samples.sample_values.row(m, i)) v = g.uniform() < 0.3 + 0.2 * (i % C) ? 1.0 : 0.0;
    }
  }
  batch_table batches;
  batches.batches = 20;
  batches.batch_size = 30;
  for (int k = 1; k <= S; ++k) batches.entries.push_back(k);
  pretraining_settings settings;
  settings.schedule.epochs = 2;
  settings.schedule.minibatch = 20;
  settings.class_iterations = 20;
  auto pretrained = [&](int members, std::string& info_text) {
    thread_team team(members);
    parameter_set params(arch, C);
    std::ostringstream info;
    pretrain(arch, C, samples, batches, settings, params, info, &team);
    info_text = info.str();
    return params.learnable.values;
  };
  std::string info_one;
  const std::vector<double> one = pretrained(1, info_one);
  EXPECT_NE(info_one.find("Pretraining modality 2 layer 1: epoch 2 of 2"), std::string::npos) << info_one;
  for (const int members : {2, 3}) {
    std::string info;
    EXPECT_EQ(pretrained(members, info), one) << members << " threads";
    EXPECT_EQ(info, info_one) << members << " threads";
  }
}

}  // namespace
}  // namespace zornak
