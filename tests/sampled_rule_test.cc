// The sampled training rule: its statistics are the energy's derivatives, its
// class gradient is the derivative of the classification's log-likelihood,
// its chains keep apart, and a run is repeatable and resumes exactly.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <algorithm>
#include <csignal>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "formats/accuracy_report.h"
#include "inference/absent_modalities.h"
#include "inference/block_classification.h"
#include "inference/energy.h"
#include "model/thread_team.h"
#include "tests/test_support.h"
#include "training/sampled_rule.h"

namespace zornak {
namespace {

namespace fs = std::filesystem;

// Two modalities with two and one modality-specific layers, two joint layers:
// every kind of link appears (visible, layer to layer, top to joint, joint to
// joint, class to every hidden layer, the cross-covariance pair).
architecture small_model() { return testing::make_architecture({4, 3}, {{3, 2}, {2}}, {3, 2}); }
constexpr int classes = 3;

// The shapes the gradients are checked on: the model above, one joint layer
// (the top joint layer is then the one the modalities' top layers read in the
// down pass), one modality, and three modalities with three joint layers.
std::vector<architecture> gradient_models() {
  return {small_model(), testing::make_architecture({4, 3}, {{3, 2}, {2}}, {3}),
          testing::make_architecture({5}, {{3, 3, 2}}, {2}),
          testing::make_architecture({3, 2, 4}, {{2}, {3, 2}, {2}}, {3, 2, 2})};
}

// Fills the rows of a block with reproducible values in (0, 1) and one-hot
// classes, the top layers at unit norm as the passes leave them.
void fill_states(state_block& b, const architecture& a, int count, unsigned seed) {
  std::mt19937 generator(seed);
  auto next = [&] { return (static_cast<double>(generator()) + 0.5) / 4294967296.0; };
  for (double& v : b.values) v = next();
  for (int s = 0; s < count; ++s) {
    for (int c = 0; c < classes; ++c) b.class_state.at(s, c) = c == s % classes ? 1.0 : 0.0;
    for (int m = 0; m < a.modalities; ++m) {
      matrix_view& top = b.modspec_state[m][a.top(m)];
      double squares = 0;
      for (int u = 0; u < top.cols; ++u) squares += top.at(s, u) * top.at(s, u);
      for (int u = 0; u < top.cols; ++u) top.at(s, u) /= std::sqrt(squares);
    }
  }
}

// Row s of a block as a one-sample state.
void copy_row(const state_block& b, int s, network_state& state) {
  auto put = [s](const matrix_view& from, std::span<double> to) {
    std::copy(from.row(s), from.row(s) + to.size(), to.begin());
  };
  for (size_t m = 0; m < state.visible_state.size(); ++m) {
    put(b.visible_state[m], state.visible_state[m]);
    for (size_t l = 0; l < state.modspec_state[m].size(); ++l) put(b.modspec_state[m][l], state.modspec_state[m][l]);
  }
  put(b.class_state, state.class_state);
  for (size_t j = 0; j < state.joint_state.size(); ++j) put(b.joint_state[j], state.joint_state[j]);
}

// -E summed over the rows, with the parameters as they stand.
double negative_energy(const state_block& b, int count, const parameter_set& params, const architecture& a) {
  std::ostringstream info;
  pass_workspace ws(a, classes, info);
  network_state state(a, classes);
  double total = 0;
  for (int s = 0; s < count; ++s) {
    copy_row(b, s, state);
    double e = 0;
    compute_energy_of_the_system({&e, 1}, 0, state, params, a, ws);
    total -= e;
  }
  return total;
}

// The derivative of f with respect to every learnable value, by central
// differences.
std::vector<double> numeric_gradient(parameter_set& params, const std::function<double()>& f, double step) {
  std::vector<double> gradient(params.learnable.values.size());
  for (size_t i = 0; i < gradient.size(); ++i) {
    double& value = params.learnable.values[i];
    const double kept = value;
    value = kept + step;
    params.refresh_transposed();
    const double above = f();
    value = kept - step;
    params.refresh_transposed();
    const double below = f();
    value = kept;
    params.refresh_transposed();
    gradient[i] = (above - below) / (2 * step);
  }
  return gradient;
}

TEST(SampledRule, EveryStatisticIsTheEnergysDerivative) {
  for (const architecture& a : gradient_models()) {
    SCOPED_TRACE(a.modalities * 10 + a.joint_layers);
    parameter_set params(a, classes);
    testing::fill_parameters(params, 11);
    const int count = 4;
    state_block states(a, classes, count);
    fill_states(states, a, count, 5);

    statistics_set statistics(a, classes);
    initialize_parameters_to_zero(statistics);
    add_state_statistics(states, count, params, statistics, a, nullptr);
    const std::vector<double> expected = numeric_gradient(
        params, [&] { return negative_energy(states, count, params, a); }, 1e-4);
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR(statistics.values[i], expected[i], 1e-7 * (1 + std::abs(expected[i]))) << "value " << i;
    }
  }
}

// With dropout, the log-likelihood differentiated is that of the passes with
// the same units dropped (a fixed mask).
TEST(SampledRule, ClassGradientIsTheDerivativeOfTheClassificationsLogLikelihood) {
  for (const dropout_masks& masks : {dropout_masks{}, dropout_masks{0.3, 0.4, 99}})
    for (const architecture& a : gradient_models()) {
      SCOPED_TRACE(a.modalities * 10 + a.joint_layers + masks.input);
      parameter_set params(a, classes);
      testing::fill_parameters(params, 3, 1.0);
      // The cross-covariance term is held fixed by the gradient: without it the
      // derivative is exact.
      for (std::span<double> row : params.learnable.crosscov_weights) std::fill(row.begin(), row.end(), 0.0);
      params.refresh_transposed();
      const int count = 5;
      sample_set samples(a, count);
      std::mt19937 generator(8);
      for (int m = 0; m < a.modalities; ++m) {
        for (int s = 0; s < count; ++s) {
          for (double& v : samples.sample_values.row(m, s)) v = static_cast<double>(generator() % 1000) / 999.0;
        }
      }
      const std::vector<int> labels{0, 2, 1, 1, 0};

      std::ostringstream info;
      // The samples as the masks leave them.
      sample_set dropped = samples;
      for (int m = 0; m < a.modalities; ++m) {
        for (int s = 0; s < count; ++s) {
          std::span<double> row = dropped.sample_values.row(m, s);
          for (size_t u = 0; u < row.size(); ++u) {
            const bool kept = masks.kept(layer_id::visible(m), s, static_cast<int>(u), masks.input);
            row[u] = kept ? row[u] / (1 - masks.input) : 0.0;
          }
        }
      }
      auto log_likelihood = [&] {
        block_workspace ws(a, classes, count, info);
        if (masks.hidden > 0) {
          ws.after_logistic = [&](layer_id layer, matrix_view& rows, int rows_count) {
            if (layer.which != layer_id::kind::modspec && layer.which != layer_id::kind::joint) return;
            for (int s = 0; s < rows_count; ++s) {
              for (int u = 0; u < rows.cols; ++u) {
                rows.at(s, u) = masks.kept(layer, s, u, masks.hidden) ? rows.at(s, u) / (1 - masks.hidden) : 0.0;
              }
            }
          };
        }
        std::vector<double> probabilities(count * classes), energies(count * classes);
        classify_block(0, count, dropped.sample_values, params, a, ws, probabilities, energies);
        double total = 0;
        for (int s = 0; s < count; ++s) total += std::log(probabilities[static_cast<size_t>(s * classes + labels[s])]);
        return total;
      };
      discriminative_workspace ws(a, classes, count, info, nullptr);
      ws.dropout = masks;
      for (int m = 0; m < a.modalities; ++m) {
        for (int s = 0; s < count; ++s) {
          std::span<const double> row = samples.sample_values.row(m, s);
          std::copy(row.begin(), row.end(), ws.forward.block.visible_state[m].row(s));
        }
      }
      statistics_set gradient(a, classes);
      initialize_parameters_to_zero(gradient);
      add_class_likelihood_gradient(labels, count, params, gradient, a, ws);

      const std::vector<double> expected = numeric_gradient(params, log_likelihood, 1e-6);
      // The held term's weights come last.
      size_t held = 0;
      for (std::span<double> row : params.learnable.crosscov_weights) held += row.size();
      for (size_t i = 0; i + held < expected.size(); ++i) {
        EXPECT_NEAR(gradient.values[i], expected[i], 1e-6 * (1 + std::abs(expected[i]))) << "value " << i;
      }
    }
}

// With absent modalities the log-likelihood differentiated is that of the
// inference with absent modalities (a fixed number of cycles, the neutral
// start a function of the visible bias), row by row with the row's own
// modalities absent; the complete rows after them take one cycle.
TEST(SampledRule, ClassGradientWithAbsentModalitiesIsTheDerivativeOfTheirInference) {
  struct absence_case {
    int model;  // in gradient_models()
    int cycles;
    dropout_masks masks;
    std::vector<std::vector<unsigned char>> rows;  // [row][m]: absent; the rows with one first
  };
  const std::vector<absence_case> cases{
      {0, 1, {}, {{1, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}}},
      {0, 3, {}, {{1, 0}, {0, 1}, {1, 0}, {0, 0}, {0, 0}}},
      {1, 2, {0.3, 0.4, 99}, {{0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 0}}},
      {3, 3, {}, {{1, 1, 0}, {0, 1, 0}, {1, 0, 1}, {0, 0, 1}, {0, 0, 0}}},
      {3, 2, {0.2, 0.3, 7}, {{0, 1, 1}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
  };
  for (const absence_case& c : cases) {
    const architecture a = gradient_models()[static_cast<size_t>(c.model)];
    SCOPED_TRACE(c.model * 10 + c.cycles);
    const int M = a.modalities;
    parameter_set params(a, classes);
    testing::fill_parameters(params, 3, 1.0);
    for (std::span<double> row : params.learnable.crosscov_weights) std::fill(row.begin(), row.end(), 0.0);
    params.refresh_transposed();
    const int count = 5;
    sample_set samples(a, count);
    std::mt19937 generator(8);
    for (int m = 0; m < M; ++m) {
      for (int s = 0; s < count; ++s) {
        for (double& v : samples.sample_values.row(m, s)) v = static_cast<double>(generator() % 1000) / 999.0;
      }
    }
    const std::vector<int> labels{0, 2, 1, 1, 0};
    int absent_rows = 0;
    for (const std::vector<unsigned char>& r : c.rows) absent_rows += std::count(r.begin(), r.end(), 1) > 0 ? 1 : 0;

    // Row s's probability comes from a block whose rows all lack row s's
    // modalities, so the masks of row s apply to it.
    std::ostringstream info;
    const dropout_masks& masks = c.masks;
    auto log_likelihood = [&] {
      double total = 0;
      for (int s = 0; s < count; ++s) {
        const std::vector<unsigned char>& absent = c.rows[static_cast<size_t>(s)];
        block_workspace ws(a, classes, count, info);
        if (masks.hidden > 0) {
          ws.after_logistic = [&](layer_id layer, matrix_view& rows, int rows_count) {
            if (layer.which != layer_id::kind::modspec && layer.which != layer_id::kind::joint) return;
            for (int r = 0; r < rows_count; ++r) {
              for (int u = 0; u < rows.cols; ++u) {
                rows.at(r, u) = masks.kept(layer, r, u, masks.hidden) ? rows.at(r, u) / (1 - masks.hidden) : 0.0;
              }
            }
          };
        }
        for (int m = 0; m < M; ++m) {
          const std::vector<double> neutral = neutral_visible_values(params, m);
          for (int r = 0; r < count; ++r) {
            std::span<const double> row = samples.sample_values.row(m, r);
            for (int u = 0; u < a.visible_nodes[m]; ++u) {
              const bool kept = masks.kept(layer_id::visible(m), r, u, masks.input);
              ws.block.visible_state[m].at(r, u) = absent[static_cast<size_t>(m)] != 0 ? neutral[static_cast<size_t>(u)]
                                                   : kept ? row[static_cast<size_t>(u)] / (1 - masks.input)
                                                          : 0.0;
            }
          }
        }
        std::vector<int> order;
        settle_class_free(params, a, ws, count, absent, settling{c.cycles, -1.0}, order);
        const int r = static_cast<int>(std::find(order.begin(), order.end(), s) - order.begin());
        total += std::log(ws.block.class_state.at(r, labels[static_cast<size_t>(s)]));
      }
      return total;
    };

    discriminative_workspace ws(a, classes, count, info, nullptr);
    ws.dropout = masks;
    ws.allow_absent_modalities(a, classes, c.cycles);
    ws.absent_rows = absent_rows;
    for (int s = 0; s < count; ++s) {
      for (int m = 0; m < M; ++m) {
        const bool absent = c.rows[static_cast<size_t>(s)][static_cast<size_t>(m)] != 0;
        ws.absent[static_cast<size_t>(s * M + m)] = absent ? 1 : 0;
        // An absent modality's values are never read.
        std::span<const double> row = samples.sample_values.row(m, s);
        double* x = ws.forward.block.visible_state[m].row(s);
        for (size_t u = 0; u < row.size(); ++u) x[u] = absent ? 7.0 : row[u];
      }
    }
    statistics_set gradient(a, classes);
    initialize_parameters_to_zero(gradient);
    add_class_likelihood_gradient(labels, count, params, gradient, a, ws);

    const std::vector<double> expected = numeric_gradient(params, log_likelihood, 1e-6);
    size_t held = 0;
    for (std::span<double> row : params.learnable.crosscov_weights) held += row.size();
    for (size_t i = 0; i + held < expected.size(); ++i) {
      EXPECT_NEAR(gradient.values[i], expected[i], 1e-6 * (1 + std::abs(expected[i]))) << "value " << i;
    }
  }
}

// Each modality of a row is absent with the probability, never all of a
// row's; the draws depend on the key, the row and the modality alone.
TEST(SampledRule, AbsentModalitiesKeepOneAndFollowTheirProbability) {
  for (const int M : {1, 2, 3}) {
    for (const double p : {0.25, 0.5, 0.9}) {
      std::vector<unsigned char> absent(static_cast<size_t>(M)), again(static_cast<size_t>(M));
      const int rows = 20000;
      int absent_count = 0;
      for (int row = 0; row < rows; ++row) {
        draw_absent_modalities(42, row, M, p, absent);
        draw_absent_modalities(42, row, M, p, again);
        EXPECT_EQ(absent, again);
        const int n = static_cast<int>(std::count(absent.begin(), absent.end(), 1));
        ASSERT_LT(n, M) << "row " << row;
        absent_count += n;
      }
      // P(a modality absent) with the rows that would lose every one given one back.
      const double all = std::pow(p, M);
      const double expected = M == 1 ? 0.0 : (p * M - all) / M;
      EXPECT_NEAR(static_cast<double>(absent_count) / (rows * M), expected, 0.01) << M << " " << p;
    }
  }
}

// The class term of the classification by energy: its states are those the
// classification's class-clamped passes reach (the same energies), and its
// value is the derivative of the sum of log softmax(-E)[label] over the rows
// with each class's state held there.
TEST(SampledRule, EnergyClassGradientIsTheDerivativeOfTheEnergyClassificationsLogLikelihood) {
  for (const architecture& a : gradient_models()) {
    SCOPED_TRACE(a.modalities * 10 + a.joint_layers);
    parameter_set params(a, classes);
    testing::fill_parameters(params, 4, 1.0);
    const int count = 5;
    sample_set samples(a, count);
    std::mt19937 generator(12);
    for (int m = 0; m < a.modalities; ++m) {
      for (int s = 0; s < count; ++s) {
        for (double& v : samples.sample_values.row(m, s)) v = static_cast<double>(generator() % 1000) / 999.0;
      }
    }
    const std::vector<int> labels{2, 0, 1, 2, 1};

    std::ostringstream info;
    energy_class_workspace ws(a, classes, count, info, nullptr);
    for (int m = 0; m < a.modalities; ++m) {
      for (int s = 0; s < count; ++s) {
        std::span<const double> row = samples.sample_values.row(m, s);
        std::copy(row.begin(), row.end(), ws.passes.block.visible_state[m].row(s));
      }
    }
    statistics_set gradient(a, classes);
    initialize_parameters_to_zero(gradient);
    add_energy_class_gradient(labels, count, params, gradient, a, ws);

    block_workspace classification(a, classes, count, info);
    std::vector<double> probabilities(count * classes), energies(count * classes);
    classify_block(0, count, samples.sample_values, params, a, classification, probabilities, energies);
    for (size_t i = 0; i < energies.size(); ++i) {
      EXPECT_NEAR(ws.energies[i], energies[i], 1e-9 * (1 + std::abs(energies[i]))) << "energy " << i;
    }

    const state_block& held = ws.states;
    pass_workspace energy_ws(a, classes, info);
    network_state state(a, classes);
    auto log_likelihood = [&] {
      double total = 0;
      for (int s = 0; s < count; ++s) {
        double e[classes];
        for (int c = 0; c < classes; ++c) {
          copy_row(held, c * count + s, state);
          e[c] = 0;
          compute_energy_of_the_system({&e[c], 1}, 0, state, params, a, energy_ws);
        }
        double normaliser = 0;
        for (double ec : e) normaliser += std::exp(-ec);
        total += -e[labels[static_cast<size_t>(s)]] - std::log(normaliser);
      }
      return total;
    };
    const std::vector<double> expected = numeric_gradient(params, log_likelihood, 1e-5);
    double largest = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      largest = std::max(largest, std::abs(expected[i]));
      EXPECT_NEAR(gradient.values[i], expected[i], 1e-6 * (1 + std::abs(expected[i]))) << "value " << i;
    }
    EXPECT_GT(largest, 0.01);  // the classes' energies differ: the term moves the parameters
  }
}

TEST(SampledRule, ChainsKeepApart) {
  // Fixed parameters, many sweeps: the chains stay different from each other
  // (the mean-field particles of the other rule become one state).
  const architecture a = small_model();
  parameter_set params(a, classes);
  testing::fill_parameters(params, 21, 1.0);
  const int F = 8;
  fantasy_particles particles(a, F, classes);
  for (int p = 0; p < F; ++p) {
    particles.fantasy_class(p)[static_cast<size_t>(p % classes)] = 1.0;
    for (int m = 0; m < a.modalities; ++m) {
      for (double& v : particles.fantasy_visible.row(m, p)) v = 0.5;
    }
  }
  sample_set training(a, 4);
  training.sample_labels = {0, 1, 2, 0};
  const batch_table batches{1, 4, {1, 2, 3, 4}};
  std::ostringstream info;
  sampled_rule rule(a, classes, 4, F, 2, {7, 0.0, 1}, nullptr, info);
  rule.start_chains(particles, params, 0);
  batch_statistics statistics(a, classes, 4, F);
  double energy = 0;
  std::set<std::vector<double>> states_seen;
  for (int batch = 0; batch < 50; ++batch) {
    rule.estimate({training, batches, 0}, params, statistics, energy);
    rule.save_particles(particles);
    std::set<std::vector<double>> distinct;
    for (int p = 0; p < F; ++p) {
      std::span<const double> y = particles.fantasy_class(p);
      std::vector<double> key(y.begin(), y.end());
      for (double v : particles.fantasy_visible.row(0, p)) key.push_back(v);
      distinct.insert(key);
      states_seen.insert(key);
    }
    // A hidden layer of three binary units leaves few visible states: two
    // chains may meet, but they never become one.
    EXPECT_GE(distinct.size(), static_cast<size_t>(F / 2)) << "after batch " << batch;
  }
  EXPECT_GT(states_seen.size(), static_cast<size_t>(2 * F));  // and they move
}

TEST(SampledRule, EveryChainDrawsFromItsOwnNetInput) {
  // Guards the row of net inputs each chain draws from: four chains are put
  // back into one state, with their generators moved on, before each of many
  // sweeps, and the frequencies of two layers whose net inputs are known are
  // compared with the probabilities of each chain's own net input.
  // - Modality layer 0, the first layer of a sweep: chain p's visible layer is
  //   the unit vector e_p and the layers above are zero, so its net input is
  //   bias + y U + x W (by hand below). Three probe units take row p of
  //   `probe`; four pinned units (+-40 from W) make unit 3 + p the only one on
  //   in chain p.
  // - The class layer, drawn after the hidden layers: its only nonzero input
  //   is U from the pinned units, so chain p's net input is row p of `logits`.
  // 4000 draws: a frequency within 5 standard deviations of a binomial
  // proportion (at most 0.04) of its probability, while the probabilities of
  // row p and of row p - 1 or row 0 differ by at least 0.38 somewhere.
  constexpr int F = 4, probes = 3, width = probes + F, draws = 4000;
  const double probe[F][probes] = {{-2, 0, 2}, {2, -2, 0}, {0, 2, -2}, {-2, 2, 0}};
  const double logits[F][classes] = {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}, {0, 0, 0}};
  const architecture a = testing::make_architecture({F}, {{width, 2}}, {2});
  parameter_set params(a, classes);  // zero but for W and U of layer 0
  matrix_view& W = params.learnable.modspec_weights[0][0];
  matrix_view& U = params.learnable.class_modspec_weights[0][0];
  for (int p = 0; p < F; ++p) {
    for (int u = 0; u < probes; ++u) W.at(p, u) = probe[p][u];
    for (int k = 0; k < F; ++k) W.at(p, probes + k) = k == p ? 40 : -40;
    for (int c = 0; c < classes; ++c) U.at(c, probes + p) = logits[p][c];
  }
  params.refresh_transposed();

  state_block start(a, classes, F);  // zero but for the visible and class layers
  for (int p = 0; p < F; ++p) {
    start.visible_state[0].at(p, p) = 1;
    start.class_state.at(p, p % classes) = 1;
  }
  double expected_unit[F][width], expected_class[F][classes];
  for (int p = 0; p < F; ++p) {
    for (int u = 0; u < width; ++u) {
      double z = params.learnable.modspec_bias[0][0][static_cast<size_t>(u)];
      for (int c = 0; c < classes; ++c) z += start.class_state.at(p, c) * U.at(c, u);
      for (int r = 0; r < F; ++r) z += start.visible_state[0].at(p, r) * W.at(r, u);
      expected_unit[p][u] = 1 / (1 + std::exp(-z));
    }
    double total = 0;
    for (int c = 0; c < classes; ++c) total += std::exp(logits[p][c]);
    for (int c = 0; c < classes; ++c) expected_class[p][c] = std::exp(logits[p][c]) / total;
  }

  sample_set training(a, 1);
  const batch_table batches{1, 1, {1}};
  std::ostringstream info;
  sampled_rule rule(a, classes, 1, F, 1, {3, 0.0, 1}, nullptr, info);  // one sweep, no class gradient
  batch_statistics statistics(a, classes, 1, F);
  double energy = 0;
  chain_generators generators;
  generators.seed(3, F);
  double unit_counts[F][width] = {}, class_counts[F][classes] = {};
  state_block drawn(a, classes, F);
  for (int d = 0; d < draws; ++d) {
    rule.restore_chains(start.values, generators.states);
    rule.estimate({training, batches, 0}, params, statistics, energy);
    generators.states.assign(rule.generator_states().begin(), rule.generator_states().end());
    std::copy(rule.chain_values().begin(), rule.chain_values().end(), drawn.values.begin());
    for (int p = 0; p < F; ++p) {
      for (int u = 0; u < width; ++u) unit_counts[p][u] += drawn.modspec_state[0][0].at(p, u);
      for (int c = 0; c < classes; ++c) class_counts[p][c] += drawn.class_state.at(p, c);
    }
  }

  auto bound = [](double probability) { return 5 * std::sqrt(probability * (1 - probability) / draws); };
  for (int p = 0; p < F; ++p) {
    for (int u = 0; u < width; ++u) {
      EXPECT_NEAR(unit_counts[p][u] / draws, expected_unit[p][u], bound(expected_unit[p][u]))
          << "chain " << p << ", unit " << u;
    }
    for (int c = 0; c < classes; ++c) {
      EXPECT_NEAR(class_counts[p][c] / draws, expected_class[p][c], bound(expected_class[p][c]))
          << "chain " << p << ", class " << c;
    }
  }
}

// A tiny run directory: data, batches and pretrained parameters.
class SampledRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new testing::scratch_directory;
    const std::string dir = base_->path();
    ASSERT_EQ(testing::prepare_tiny_run(dir), "");
  }
  static void TearDownTestSuite() { delete base_; }

  // A copy of the prepared output directory named `name`.
  static std::string fresh_output(const std::string& name) {
    const std::string out = base_->file(name);
    fs::remove_all(out);
    fs::create_directory(out);
    for (const char* file : {"initial_parameters.csv", "batchwise_training_samples_batchsize4.csv"}) {
      fs::copy_file(base_->file(std::string("out_dir/") + file), out + "/" + file);
    }
    return out;
  }

  static testing::command_result learn(const std::string& out, int starting_epoch, const std::string& seed,
                                       const std::vector<std::string>& environment = {},
                                       const std::vector<std::string>& extra = {}) {
    return testing::run_program("learning_zornak.out", arguments(out, starting_epoch, seed, extra), base_->path(),
                                environment);
  }
  static std::vector<std::string> arguments(const std::string& out, int starting_epoch, const std::string& seed,
                                            const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = testing::tiny_learning_arguments(starting_epoch, fs::path(out).filename());
    // The sampled rule ends after the end epoch: these runs train all 100.
    *(std::find(arguments.begin(), arguments.end(), "-e") + 1) = "100";
    arguments.insert(arguments.end(), {"-R", "sampled", "-S", seed});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  // Starts a fresh run into out and kills it once a checkpoint with its run
  // state past epoch `after` is complete: the newest such epoch, or 0 when
  // the run ended first.
  static int start_and_kill(const std::string& out, const std::string& seed, int after,
                            const std::vector<std::string>& extra = {}) {
    testing::controlled_run child("learning_zornak.out", arguments(out, 0, seed, extra), base_->path());
    auto newest = [&] {
      for (int e = 100; e > 0; --e) {
        const std::string n = std::to_string(e);
        if (testing::file_exists(out + "/run_state_epoch" + n + ".txt") &&
            testing::file_exists(out + "/parameters_epoch" + n + ".csv") &&
            testing::file_exists(out + "/fantasy_epoch" + n + ".csv")) {
          return e;
        }
      }
      return 0;
    };
    static_cast<void>(child.run_until([&] { return newest() > after; }));
    static_cast<void>(child.signal_and_wait(SIGKILL));
    return testing::finished(out) ? 0 : newest();
  }

  // Every file a finished run leaves, the report without its time.
  static std::map<std::string, std::string> results(const std::string& out) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(out)) {
      const std::string name = entry.path().filename();
      if (name == "log.txt") continue;
      files[name] = testing::read_text(entry.path());
    }
    std::string& report = files["accuracy.ods"];
    const size_t time = report.find("TrainingTime:\t");
    if (time != std::string::npos) report.erase(time + 14);
    return files;
  }

  static testing::scratch_directory* base_;
};

testing::scratch_directory* SampledRun::base_ = nullptr;

TEST_F(SampledRun, SameSeedSameBytesOnAnyThreadCountAndAnotherSeedOtherBytes) {
  const std::string first = fresh_output("first"), second = fresh_output("second"), other = fresh_output("other");
  ASSERT_EQ(learn(first, 0, "5", {"ZORNAK_THREADS=1"}).status, 0);
  ASSERT_EQ(learn(second, 0, "5", {"ZORNAK_THREADS=2"}).status, 0);
  ASSERT_EQ(learn(other, 0, "6").status, 0);
  EXPECT_EQ(results(first), results(second));
  EXPECT_NE(results(first)["final_parameters.csv"], results(other)["final_parameters.csv"]);
}

TEST_F(SampledRun, ResumeFromACheckpointWithItsRunStateContinuesExactly) {
  const std::string whole = fresh_output("whole"), cut = fresh_output("cut");
  ASSERT_EQ(learn(whole, 0, "9").status, 0);

  // The same run killed once a checkpoint of epoch 20 or later is complete,
  // then resumed from its newest pair.
  const int t = start_and_kill(cut, "9", 19);
  ASSERT_GE(t, 20) << "the run ended before it could be cut";
  const testing::command_result run = learn(cut, t, "9");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Resuming from the run state of epoch " + std::to_string(t)), std::string::npos)
      << run.output;
  EXPECT_EQ(results(cut), results(whole));
}

// The class term's regularisation (dropout, warm-up, its own weight decay,
// absent modalities) and the evaluation with the parameters' average change
// the run; the same
// seed gives the same bytes on any thread count, and a run killed and resumed
// from its run state ends with the bytes of the run never killed. Dropout is
// part of training only: the run's own classification of the test set after
// the last epoch is zornak predict's with the final parameters (the average,
// to the six decimals the parameter file keeps).
TEST_F(SampledRun, RegularisedRunIsSeededResumesExactlyAndEvaluatesWithoutDropout) {
  const std::vector<std::string> regularised = {"-X", "0.2",  "-H", "0.5", "-W", "5",
                                                "-Y", "0.01", "-A", "3",   "-M", "0.5"};
  const std::string whole = fresh_output("regularised"), again = fresh_output("regularised_again"),
                    plain = fresh_output("plain"), cut = fresh_output("regularised_cut");
  ASSERT_EQ(learn(whole, 0, "9", {"ZORNAK_THREADS=1"}, regularised).status, 0);
  ASSERT_EQ(learn(again, 0, "9", {"ZORNAK_THREADS=2"}, regularised).status, 0);
  ASSERT_EQ(learn(plain, 0, "9").status, 0);
  EXPECT_EQ(results(again), results(whole));
  EXPECT_NE(results(plain)["final_parameters.csv"], results(whole)["final_parameters.csv"]);

  const int t = start_and_kill(cut, "9", 19, regularised);
  ASSERT_GE(t, 20) << "the run ended before it could be cut";
  const testing::command_result run = learn(cut, t, "9", {}, regularised);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Resuming from the run state of epoch " + std::to_string(t)), std::string::npos)
      << run.output;
  EXPECT_EQ(results(cut), results(whole));

  const testing::command_result predicted = testing::run_program(
      "zornak",
      {"predict", "--rule", "sampled", "-p", whole + "/final_parameters.csv", "-a", "arch.txt", "-o", "p.csv"},
      base_->path());
  ASSERT_EQ(predicted.status, 0) << predicted.output;
  const std::vector<std::string> rows = testing::split_lines(testing::read_text(base_->file("p.csv")));
  std::vector<std::string> values = testing::split_lines(testing::read_text(whole + "/predicted_test_prob_values.csv"));
  while (!values.empty() && values.back().empty()) values.pop_back();
  ASSERT_EQ(rows.size(), 7u);  // a header and 6 samples
  ASSERT_GE(values.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    // sample,label,predicted,by probability,by energy,2 probabilities,2 energies
    std::istringstream own(values[values.size() - 6 + i]);
    std::vector<std::string> fields;
    std::string field;
    std::istringstream row(rows[i + 1]);
    while (std::getline(row, field, ',')) fields.push_back(field);
    ASSERT_EQ(fields.size(), 9u) << rows[i + 1];
    for (size_t c = 0; c < 2; ++c) {
      double value = 0;
      own >> value;
      EXPECT_NEAR(std::stod(fields[5 + c]), value, 1e-4) << "sample " << i << ", class " << c;
    }
  }
}

// The class term of the energy rule changes the run; a run with it gives the
// same bytes on any thread count (it keeps no state of its own to resume).
TEST_F(SampledRun, EnergyTermIsSeededOnAnyThreadCount) {
  const std::vector<std::string> energy = {"-N", "30"};
  const std::string one = fresh_output("energy1"), two = fresh_output("energy2"), plain = fresh_output("no_energy");
  ASSERT_EQ(learn(one, 0, "9", {"ZORNAK_THREADS=1"}, energy).status, 0);
  ASSERT_EQ(learn(two, 0, "9", {"ZORNAK_THREADS=2"}, energy).status, 0);
  ASSERT_EQ(learn(plain, 0, "9").status, 0);
  EXPECT_EQ(results(one), results(two));
  EXPECT_NE(results(plain)["final_parameters.csv"], results(one)["final_parameters.csv"]);
}

// The sampled rule ends after its end epoch, and with -E classifies the
// training set at that last epoch too.
// No modality absent is the run without the setting, byte for byte; with
// modalities absent the run is another.
TEST_F(SampledRun, ModalityDropoutZeroIsTheRunWithoutIt) {
  const std::string without = fresh_output("without_absent"), zero = fresh_output("absent_zero"),
                    some = fresh_output("absent_some");
  ASSERT_EQ(learn(without, 0, "4").status, 0);
  ASSERT_EQ(learn(zero, 0, "4", {}, {"-M", "0"}).status, 0);
  ASSERT_EQ(learn(some, 0, "4", {}, {"-M", "0.3"}).status, 0);
  EXPECT_EQ(results(zero), results(without));
  EXPECT_NE(results(some)["final_parameters.csv"], results(without)["final_parameters.csv"]);
}

TEST_F(SampledRun, EndsAfterItsEndEpoch) {
  const std::string out = fresh_output("end25");
  const testing::command_result run = learn(out, 0, "4", {}, {"-E", "10", "-e", "25"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Final epoch is 25..."), std::string::npos) << run.output;
  EXPECT_TRUE(testing::finished(out));
  std::map<int, bool> training_classified;
  for (const std::string& line : testing::split_lines(testing::read_text(out + "/accuracy.ods"))) {
    if (!line.starts_with("Epoch:")) continue;
    training_classified[std::stoi(line.substr(6))] = line.find("\t-\t") == std::string::npos;
  }
  ASSERT_EQ(training_classified.size(), 26u);
  for (const auto& [epoch, classified] : training_classified) {
    EXPECT_EQ(classified, epoch % 10 == 0 || epoch == 25) << "epoch " << epoch;
  }
}

// The lines of a text at the given indices.
std::vector<std::string> lines_at(const std::string& text, const std::vector<size_t>& indices) {
  const std::vector<std::string> lines = testing::split_lines(text);
  std::vector<std::string> picked;
  for (size_t i : indices) picked.push_back(i < lines.size() ? lines[i] : "(none)");
  return picked;
}

// The report line with its training fields (1-3 and 7-9) "-".
std::string without_training(const std::string& line) {
  std::vector<std::string> fields;
  for (size_t begin = 0, end; begin <= line.size(); begin = end + 1) {
    end = std::min(line.find('\t', begin), line.size());
    fields.push_back(line.substr(begin, end - begin));
  }
  std::string marked;
  for (size_t k = 0; k < fields.size(); ++k) {
    const bool training = k >= 1 && (k - 1) % 6 < 3;
    if (k > 0) marked += '\t';
    marked += training ? std::string("-") : fields[k];
  }
  return marked;
}

// -E 10 classifies the training set at epochs 0, 10, ..., 100 only, and
// changes nothing else: the model and the test set's files are those of a run
// without it, the training set's files hold its blocks of those epochs, and
// the report its lines, the others with "-" for the training fields.
TEST_F(SampledRun, TrainingSetClassifiedEveryTenthEpoch) {
  const std::string every = fresh_output("every10"), each = fresh_output("each");
  const testing::command_result run = learn(every, 0, "4", {}, {"-E", "10"});
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(learn(each, 0, "4").status, 0);
  std::map<std::string, std::string> sparse = results(every), full = results(each);
  ASSERT_EQ(sparse.size(), full.size());
  for (const char* name :
       {"final_parameters.csv", "final_fantasy.csv", "predicted_test_prob_values.csv", "predicted_test_prob_labels.txt",
        "predicted_test_energy_values.csv", "predicted_test_energy_labels.txt"}) {
    EXPECT_EQ(sparse[name], full[name]) << name;
  }

  std::vector<size_t> tenth_epochs, tenth_blocks;  // the label lines and the value lines (12 samples and a blank)
  for (size_t e = 0; e <= 100; e += 10) {
    tenth_epochs.push_back(e);
    for (size_t line = 0; line < 13; ++line) tenth_blocks.push_back(e * 13 + line);
  }
  for (const char* rule : {"prob", "energy"}) {
    const std::string values = std::string("predicted_train_") + rule + "_values.csv";
    const std::string labels = std::string("predicted_train_") + rule + "_labels.txt";
    EXPECT_EQ(testing::split_lines(sparse[labels]).size(), 11u);
    EXPECT_EQ(testing::split_lines(sparse[values]).size(), 11u * 13);
    EXPECT_EQ(testing::split_lines(sparse[labels]), lines_at(full[labels], tenth_epochs));
    EXPECT_EQ(testing::split_lines(sparse[values]), lines_at(full[values], tenth_blocks));
    EXPECT_EQ(testing::split_lines(full[labels]).size(), 101u);
  }

  const std::vector<std::string> sparse_report = testing::split_lines(sparse["accuracy.ods"]);
  const std::vector<std::string> full_report = testing::split_lines(full["accuracy.ods"]);
  ASSERT_EQ(sparse_report.size(), full_report.size());
  ASSERT_EQ(sparse_report.size(), 103u);  // 101 epochs, a blank line and the time
  for (size_t e = 0; e <= 100; ++e) {
    EXPECT_EQ(sparse_report[e], e % 10 == 0 ? full_report[e] : without_training(full_report[e])) << "epoch " << e;
  }
  EXPECT_TRUE(sparse_report[5].starts_with("Epoch:5\t-\t-\t-\t")) << sparse_report[5];
  const accuracy_report read = read_accuracy_report(every + "/accuracy.ods");
  ASSERT_EQ(read.lines.size(), 101u);
  for (const accuracy_line& a : read.lines) EXPECT_EQ(a.training_classified, a.epoch % 10 == 0) << a.epoch;
}

// -E 1 is the default: the same bytes as a run without it; -E 100 classifies
// the training set at epochs 0 and 100 only.
TEST_F(SampledRun, EveryEpochIsTheDefault) {
  const std::string one = fresh_output("one"), plain = fresh_output("plain"), hundred = fresh_output("hundred");
  ASSERT_EQ(learn(one, 0, "3", {}, {"-E", "1"}).status, 0);
  ASSERT_EQ(learn(plain, 0, "3").status, 0);
  EXPECT_EQ(results(one), results(plain));
  ASSERT_EQ(learn(hundred, 0, "3", {}, {"-E", "100"}).status, 0);
  EXPECT_EQ(testing::split_lines(testing::read_text(hundred + "/predicted_train_prob_labels.txt")).size(), 2u);
  EXPECT_EQ(testing::read_text(hundred + "/final_parameters.csv"), testing::read_text(plain + "/final_parameters.csv"));
}

// A run with -E 10 killed and resumed from its run state ends with the files
// of a run never interrupted; a resume with another -E does not use the
// state, and its files still hold a training block per line that has one.
TEST_F(SampledRun, ResumeWithEveryTenthEpoch) {
  const std::string whole = fresh_output("whole10"), cut = fresh_output("cut10"), other = fresh_output("other10");
  ASSERT_EQ(learn(whole, 0, "8", {}, {"-E", "10"}).status, 0);

  const int t = start_and_kill(cut, "8", 24, {"-E", "10"});
  ASSERT_GE(t, 25) << "the run ended before it could be cut";
  const testing::command_result run = learn(cut, t, "8", {}, {"-E", "10"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Resuming from the run state of epoch " + std::to_string(t)), std::string::npos)
      << run.output;
  EXPECT_EQ(results(cut), results(whole));

  const int u = start_and_kill(other, "8", 24, {"-E", "10"});
  ASSERT_GE(u, 25) << "the run ended before it could be cut";
  const testing::command_result resumed = learn(other, u, "8", {}, {"-E", "7"});
  ASSERT_EQ(resumed.status, 0) << resumed.output;
  EXPECT_NE(resumed.output.find("The run state of epoch " + std::to_string(u) +
                                " belongs to a run with other options (train_evaluation_every (-E): 10 in the state, "
                                "7 now); resuming from the pair alone"),
            std::string::npos)
      << resumed.output;
  // Resumed from the pair alone, the evaluation of epoch u is not made again:
  // a kill during it leaves no line of that epoch.
  const accuracy_report report = read_accuracy_report(other + "/accuracy.ods");
  ASSERT_GE(report.lines.size(), 100u);
  int training_lines = 0;
  for (const accuracy_line& a : report.lines) {
    const int every = a.epoch <= u ? 10 : 7;
    EXPECT_EQ(a.training_classified, a.epoch % every == 0 || a.epoch == 100) << a.epoch;
    training_lines += a.training_classified;
  }
  EXPECT_EQ(testing::split_lines(testing::read_text(other + "/predicted_train_energy_labels.txt")).size(),
            static_cast<size_t>(training_lines));
  EXPECT_EQ(testing::split_lines(testing::read_text(other + "/predicted_train_energy_values.csv")).size(),
            static_cast<size_t>(training_lines) * 13);
}

}  // namespace
}  // namespace zornak
