// Mean-field passes, energy, prediction files and accuracy report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "inference/energy.h"
#include "inference/evaluation.h"
#include "inference/mean_field.h"
#include "inference/prediction.h"
#include "inference/topology.h"
#include "tests/test_support.h"

namespace zornak {
namespace {

using testing::error_of;

// A plain transcription of the pass formulas: every sum recomputed in place
// as a dot product, the cross-covariance sum over r != u in the product form
// (s[r] - mu_q[r]) * ((s[u] - mu_q[u]) * (p[r] - mu_m[r])). The optimized passes
// must agree with it to rounding.
struct reference_passes {
  // Both references must outlive the struct. Aggregate initialization passes just the architecture
  // and the parameters; w then binds itself to the learnable part of ps.
  const architecture& a;
  const parameter_set& ps;
  const learnable_arrays& w = ps.learnable;

  double sig(double z) const { return 1 / (1 + std::exp(-z)); }
  double mu(int m, int u) const { return ps.modspec_top_mean(m)[u]; }

  // Divides by the Euclidean length through sqrt(v * v / sum), so results are non-negative: {3, 4}
  // has sum 25 and becomes {0.6, 0.8}. A layer of zeros would give 0 / 0; the callers here pass
  // fresh sigmoid outputs instead.
  void norm(std::span<double> t) const {
    double sum = 0;
    for (double v : t) sum += v * v;
    for (double& v : t) v = std::sqrt(v * v / sum);
  }

  // Extra net input of top unit u of modality m from the tops of the other modalities. Units are
  // paired by index, so the top layers of all modalities must have the same width. With one
  // modality the loop adds nothing and the result is 0.
  double crosscov(const network_state& s, int m, int u, bool up) const {
    double total = 0;
    const auto& p = s.modspec_state[m][a.top(m)];
    for (int q = 0; q < a.modalities; ++q) {
      if (q == m) continue;
      const auto& sq = s.modspec_state[q][a.top(q)];
      double S = 0;
      for (int r = 0; r < a.top_size(); ++r) {
        // Unit u is left out of this sum because its own value is the one being computed; its
        // share enters through D, which does not read p[u].
        if (r != u) S += (sq[r] - mu(q, r)) * ((sq[u] - mu(q, u)) * (p[r] - mu(m, r)));
      }
      const double D = up ? (sq[u] - 2 * sq[u] * mu(q, u) + mu(q, u)) * (1 - 2 * mu(m, u))
                          : std::pow(sq[u] - mu(q, u), 2) * (1 - 2 * mu(m, u));
      total += w.pair_weight(m, q) * (2 * S + D);
    }
    return total;
  }

  // Net input of modality-specific unit u of layer l, without the top-layer extras.
  double modspec_net(const network_state& s, int m, int l, int u, bool with_class) const {
    // Each weight matrix has the lower layer in its rows and the upper layer in its columns. Input
    // from below is therefore read as at(r, u) and input from above as at(u, r).
    double z = w.modspec_bias[m][l][u];
    const int C = static_cast<int>(s.class_state.size());
    if (with_class) {
      for (int c = 0; c < C; ++c) z += w.class_modspec_weights[m][l].at(c, u) * s.class_state[c];
    }
    const auto& below = l == 0 ? s.visible_state[m] : s.modspec_state[m][l - 1];
    for (size_t r = 0; r < below.size(); ++r) z += w.modspec_weights[m][l].at(static_cast<int>(r), u) * below[r];
    if (l < a.top(m)) {
      const auto& above = s.modspec_state[m][l + 1];
      for (size_t r = 0; r < above.size(); ++r) z += w.modspec_weights[m][l + 1].at(u, static_cast<int>(r)) * above[r];
    } else {
      // The stack of a modality has one matrix more than it has hidden layers: the one at index
      // top + 1 links its top layer to joint layer 0.
      const auto& g0 = s.joint_state[0];
      for (size_t r = 0; r < g0.size(); ++r) z += w.modspec_weights[m][l + 1].at(u, static_cast<int>(r)) * g0[r];
    }
    return z;
  }

  // The caller must pass with_above as false for the last joint layer, since joint_state[j + 1]
  // and joint_weights[j] are read without a check.
  double joint_net(const network_state& s, int j, int u, bool with_class, bool with_above) const {
    double z = w.joint_bias[j][u];
    if (with_class) {
      for (size_t c = 0; c < s.class_state.size(); ++c) {
        z += w.class_joint_weights[j].at(static_cast<int>(c), u) * s.class_state[c];
      }
    }
    // Joint layer 0 sums over the top layers of all modalities; a higher joint layer has just the
    // joint layer beneath it.
    if (j == 0) {
      for (int m = 0; m < a.modalities; ++m) {
        const auto& top = s.modspec_state[m][a.top(m)];
        for (size_t r = 0; r < top.size(); ++r)
          z += w.modspec_weights[m][a.top(m) + 1].at(static_cast<int>(r), u) * top[r];
      }
    } else {
      for (size_t r = 0; r < s.joint_state[j - 1].size(); ++r) {
        z += w.joint_weights[j - 1].at(static_cast<int>(r), u) * s.joint_state[j - 1][r];
      }
    }
    if (with_above) {
      for (size_t r = 0; r < s.joint_state[j + 1].size(); ++r) {
        z += w.joint_weights[j].at(u, static_cast<int>(r)) * s.joint_state[j + 1][r];
      }
    }
    return z;
  }

  // Updates the layer in place, one unit after another. In the top layer this order matters:
  // crosscov reads the other units of the same layer, so unit u sees new values for r < u and old
  // ones for r > u. A lower layer has no such coupling, so there the unit order has no effect.
  void modspec_layer(network_state& s, int m, int l, bool with_class, bool up) const {
    auto& h = s.modspec_state[m][l];
    for (size_t u = 0; u < h.size(); ++u) {
      double z = modspec_net(s, m, l, static_cast<int>(u), with_class);
      if (l == a.top(m)) z += crosscov(s, m, static_cast<int>(u), up) - w.modality_offset[m];
      h[u] = sig(z);
    }
    // Normalization has to wait until the last unit is done. Scaling earlier would change the
    // values that crosscov reads for the remaining units.
    if (l == a.top(m)) norm(h);
  }

  // Works from the bottom up, so each layer reads the new values below it and the old values above
  // it. Modality m also sees the already updated and normalized tops of modalities before m, but
  // the old tops of those after it. Visible and class values stay as they are.
  void up(network_state& s, prediction_mode mode) const {
    for (int m = 0; m < a.modalities; ++m) {
      for (int l = 0; l <= a.top(m); ++l) modspec_layer(s, m, l, mode == prediction_mode::class_coupled, true);
    }
    // The joint layers come after all stacks because joint layer 0 reads every top layer. The last
    // joint layer has nothing above it, hence the test on j + 1.
    for (int j = 0; j < a.joint_layers; ++j) {
      for (size_t u = 0; u < s.joint_state[j].size(); ++u) {
        s.joint_state[j][u] =
            sig(joint_net(s, j, static_cast<int>(u), mode == prediction_mode::class_coupled, j + 1 < a.joint_layers));
      }
    }
  }

  void down(network_state& s, prediction_mode mode) const {
    // Starts one below the top joint layer, which keeps its value and drives the pass. With a
    // single joint layer the start index is -1 and the loop does not run.
    for (int j = a.joint_layers - 2; j >= 0; --j) {
      for (size_t u = 0; u < s.joint_state[j].size(); ++u) {
        s.joint_state[j][u] = sig(joint_net(s, j, static_cast<int>(u), false, true));
      }
    }
    for (int m = 0; m < a.modalities; ++m) {
      // From the top down, so each layer reads the new value of the layer above. The class layer
      // feeds nothing here in either mode; it is computed last, from the finished hidden layers.
      for (int l = a.top(m); l >= 0; --l) modspec_layer(s, m, l, false, false);
      // In class-free mode the visible values are kept as input. In class-coupled mode they are
      // rebuilt from the first hidden layer, which the loop above has just finished.
      if (mode == prediction_mode::class_coupled) {
        for (size_t v = 0; v < s.visible_state[m].size(); ++v) {
          double z = w.visible_bias[m][v];
          for (size_t u = 0; u < s.modspec_state[m][0].size(); ++u) {
            z += w.modspec_weights[m][0].at(static_cast<int>(v), static_cast<int>(u)) * s.modspec_state[m][0][u];
          }
          s.visible_state[m][v] = sig(z);
        }
      }
    }
    // Softmax straight from the definition, without shifting by the largest input. That suits the
    // moderate net inputs of these tests; an input above about 709 would overflow exp.
    double sum = 0;
    std::vector<double> y(s.class_state.size());
    for (size_t c = 0; c < y.size(); ++c) {
      double z = w.class_bias[c];
      for (int m = 0; m < a.modalities; ++m) {
        for (int l = 0; l <= a.top(m); ++l) {
          for (size_t u = 0; u < s.modspec_state[m][l].size(); ++u) {
            z += w.class_modspec_weights[m][l].at(static_cast<int>(c), static_cast<int>(u)) * s.modspec_state[m][l][u];
          }
        }
      }
      for (int j = 0; j < a.joint_layers; ++j) {
        for (size_t u = 0; u < s.joint_state[j].size(); ++u) {
          z += w.class_joint_weights[j].at(static_cast<int>(c), static_cast<int>(u)) * s.joint_state[j][u];
        }
      }
      y[c] = std::exp(z);
      sum += y[c];
    }
    for (size_t c = 0; c < y.size(); ++c) s.class_state[c] = y[c] / sum;
  }
};

// Fills the whole state, class layer included, with repeatable values from 0 to 0.999 in steps of
// 0.001. The unsigned product wraps modulo 2^32 by design of the generator. Seed 5 gives x =
// 1222621274 first, then x >> 8 = 4775864, and so the value 0.864. The class values do not sum to
// 1.
void fill_state(network_state& s, unsigned seed) {
  unsigned x = seed;
  for (double& v : s.values) {
    x = x * 1103515245u + 12345u;
    v = static_cast<double>((x >> 8) % 1000) / 1000.0;
  }
}

void expect_near_states(const network_state& a, const network_state& b, const std::string& what) {
  // A fatal check, since the loop indexes b by the size of a. It leaves just this helper; the
  // calling test goes on.
  ASSERT_EQ(a.values.size(), b.values.size());
  for (size_t i = 0; i < a.values.size(); ++i) EXPECT_NEAR(a.values[i], b.values[i], 1e-12) << what << " value " << i;
}

struct pass_case {
  const char* name;
  architecture arch;
  int classes;
};

// The arguments are visible widths, hidden widths per modality and joint widths. In each case the
// last hidden widths agree across modalities, as the cross-covariance needs. The single-modality
// case has no cross-covariance at all, and in the last case the sum over r != u is empty.
std::vector<pass_case> pass_cases() {
  return {
      {"two modalities, deep stacks", testing::make_architecture({5, 4}, {{4, 3}, {3}}, {4, 3}), 3},
      {"three modalities", testing::make_architecture({3, 2, 4}, {{3}, {2, 3}, {3}}, {2}), 2},
      {"one modality", testing::make_architecture({4}, {{3, 3}}, {2}), 2},
      {"one class, one unit per layer", testing::make_architecture({1, 1}, {{1}, {1}}, {1}), 1},
  };
}

TEST(MeanField, PassesAgreeWithThePlainFormulas) {
  for (const pass_case& c : pass_cases()) {
    parameter_set params(c.arch, c.classes);
    testing::fill_parameters(params, 11, 1.0);
    const reference_passes reference{c.arch, params};
    std::ostringstream info;
    // One workspace serves both modes and both directions, so values left over from an earlier
    // pass and wrongly reused would show up as a difference.
    pass_workspace ws(c.arch, c.classes, info);
    for (prediction_mode mode : {prediction_mode::class_coupled, prediction_mode::class_free}) {
      network_state fast(c.arch, c.classes), slow(c.arch, c.classes);
      // Same seed, same starting values: any later difference comes from the passes themselves.
      fill_state(fast, 5);
      fill_state(slow, 5);
      go_up(fast, params, c.arch, ws, mode);
      reference.up(slow, mode);
      expect_near_states(fast, slow, std::string(c.name) + " up, mode " + std::to_string(static_cast<int>(mode)));
      // The down pass continues from the result of the up pass on both sides, so it starts from
      // normalized top layers and not from the raw fill.
      go_down(fast, params, c.arch, ws, mode);
      reference.down(slow, mode);
      expect_near_states(fast, slow, std::string(c.name) + " down, mode " + std::to_string(static_cast<int>(mode)));
    }
  }
}

TEST(MeanField, Invariants) {
  for (const pass_case& c : pass_cases()) {
    parameter_set params(c.arch, c.classes);
    testing::fill_parameters(params, 3, 2.0);
    std::ostringstream info;
    pass_workspace ws(c.arch, c.classes, info);
    network_state s(c.arch, c.classes), other(c.arch, c.classes);
    fill_state(s, 9);
    fill_state(other, 9);
    // Makes the class layers differ in each entry. 1 - x / 2 equals x just for x = 2/3, which is
    // not a multiple of 0.001 and so cannot come from fill_state.
    for (size_t k = 0; k < other.class_state.size(); ++k) other.class_state[k] = 1.0 - s.class_state[k] * 0.5;
    const std::vector<double> before = s.values;

    go_up(s, params, c.arch, ws, prediction_mode::class_free);
    go_up(other, params, c.arch, ws, prediction_mode::class_free);
    for (int m = 0; m < c.arch.modalities; ++m) {
      // Compared bit for bit: the two states differ in the class layer alone, so the first hidden
      // layers must be identical if that layer is not read.
      EXPECT_EQ(std::vector<double>(s.modspec_state[m][0].begin(), s.modspec_state[m][0].end()),
                std::vector<double>(other.modspec_state[m][0].begin(), other.modspec_state[m][0].end()))
          << c.name << ": with prediction_mode 1 the class layer does not feed the up pass";
      double norm = 0;
      for (double t : s.modspec_state[m][c.arch.top(m)]) norm += t * t;
      EXPECT_NEAR(norm, 1.0, 1e-12) << c.name;
      for (size_t v = 0; v < s.visible_state[m].size(); ++v) {
        // The visible spans point into s.values, so the pointer difference is the offset of this
        // layer in the flat copy taken before the pass.
        EXPECT_EQ(s.visible_state[m][v], before[v + (s.visible_state[m].data() - s.values.data())]);
      }
    }
    std::vector<double> visible_before;
    for (const auto& x : s.visible_state) visible_before.insert(visible_before.end(), x.begin(), x.end());
    // In class-free mode the down pass must leave the visible layer exactly as it was, while the
    // class layer becomes a distribution that sums to 1.
    go_down(s, params, c.arch, ws, prediction_mode::class_free);
    std::vector<double> visible_after;
    for (const auto& x : s.visible_state) visible_after.insert(visible_after.end(), x.begin(), x.end());
    EXPECT_EQ(visible_before, visible_after) << c.name;
    EXPECT_NEAR(std::accumulate(s.class_state.begin(), s.class_state.end(), 0.0), 1.0, 1e-12) << c.name;
    if (c.classes == 1) {
      // A single class is normalized by itself, so the result has to be exactly 1 and no tolerance
      // is given.
      EXPECT_EQ(s.class_state[0], 1.0);
    }
  }
}

TEST(MeanField, AllZeroTopLayerStaysZeroAndReportsTheSum) {
  std::ostringstream info;
  std::vector<double> top{0.0, 0.0};
  make_modspec_hidden_unit_norm_one(top, info);
  // A sum of zero must not lead to a division: the values stay 0 instead of turning into NaN, and
  // the log gets the sum message twice.
  EXPECT_EQ(top, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(info.str(), "\nsum is 0.000000...\n\nsum is 0.000000...\n");
  std::vector<double> t{3.0, 4.0};
  make_modspec_hidden_unit_norm_one(t, info);
  // The sum of squares is 25, so the values are divided by 5.
  EXPECT_DOUBLE_EQ(t[0], 0.6);
  EXPECT_DOUBLE_EQ(t[1], 0.8);
}

// ---- wiring -----------------------------------------------------------------------

// Architectures with one and three modalities, single-layer and deep stacks,
// one and three joint layers, and no two layers of the same width where a
// transposed matrix could pass for the right one.
std::vector<architecture> wiring_architectures() {
  // The top hidden layers are the exception to the different widths: all are 4 wide in the second
  // architecture, because the cross-covariance pairs their units by index.
  return {testing::make_architecture({5}, {{4}}, {3}),
          testing::make_architecture({7, 6, 9}, {{8, 4}, {4}, {10, 11, 4}}, {12, 3, 13})};
}

int width_of(const architecture& a, int classes, layer_id layer) {
  switch (layer.which) {
    case layer_id::kind::visible: return a.visible_nodes[layer.m];
    case layer_id::kind::class_layer: return classes;
    case layer_id::kind::modspec: return a.modspec_nodes[layer.m][layer.index];
    // The joint case shares the default branch, so the function returns a value on every path.
    case layer_id::kind::joint:
    default: return a.joint_nodes[layer.index];
  }
}

// A key for an unordered pair of layers.
std::pair<std::string, std::string> link_key(layer_id x, layer_id y) {
  // The name is built from kind, modality and index. Ids of the same layer must therefore agree in
  // all three fields, wherever they were made, or the sets compared below would differ.
  auto name = [](layer_id l) {
    return std::to_string(static_cast<int>(l.which)) + "/" + std::to_string(l.m) + "/" + std::to_string(l.index);
  };
  // Sorting the two names makes (x, y) and (y, x) the same key. minmax returns references to the
  // temporary strings; the declared return type copies them before they are destroyed, which a
  // deduced return type would not do.
  return std::minmax(name(x), name(y));
}

TEST(Wiring, EveryTermHasTheShapesOfItsLayersAndEveryPassComputesEachLayerOnce) {
  const int C = 2;
  for (const architecture& a : wiring_architectures()) {
    parameter_set params(a, C);
    std::vector<net_term> terms;
    for (const pass_direction direction : {pass_direction::up, pass_direction::down}) {
      for (const prediction_mode mode : {prediction_mode::class_coupled, prediction_mode::class_free}) {
        std::set<std::pair<std::string, std::string>> computed;
        int hidden = 0, visible = 0, classes = 0;
        for_each_pass_layer(a, direction, mode, [&](layer_id target) {
          // The key of a layer with itself stands for that single layer; a failed insert means the
          // pass visited it before.
          EXPECT_TRUE(computed.insert(link_key(target, target)).second) << "a layer computed twice";
          hidden += target.which == layer_id::kind::modspec || target.which == layer_id::kind::joint;
          visible += target.which == layer_id::kind::visible;
          classes += target.which == layer_id::kind::class_layer;
          EXPECT_EQ(bias_of(params, target).size(), static_cast<size_t>(width_of(a, C, target)));
          net_terms(a, params, target, direction, mode, terms);
          EXPECT_LE(terms.size(), most_net_terms(a));
          for (const net_term& term : terms) {
            // Rows belong to the source and columns to the target, even where the source lies
            // above the target. The learnable arrays have rows for the lower layer, so a term from
            // above must present its weights the other way round. The unequal widths expose a
            // matrix used untransposed.
            EXPECT_EQ(term.weights->rows, width_of(a, C, term.source));
            EXPECT_EQ(term.weights->cols, width_of(a, C, target));
            EXPECT_FALSE(term.source.which == layer_id::kind::class_layer &&
                         (direction == pass_direction::down || mode == prediction_mode::class_free))
                << "the class layer feeds the hidden layers only in a class-coupled up pass";
          }
        });
        // Counts the hidden layers. The second architecture has 3 joint layers and 2 + 1 + 3 in
        // the stacks, so 9 in an up pass and 8 in a down pass.
        int stacked = a.joint_layers;
        for (int L : a.modspec_layers) stacked += L;
        // The top joint layer keeps its value in a down pass.
        EXPECT_EQ(hidden, direction == pass_direction::up ? stacked : stacked - 1);
        const bool down = direction == pass_direction::down;
        EXPECT_EQ(visible, down && mode == prediction_mode::class_coupled ? a.modalities : 0);
        EXPECT_EQ(classes, down ? 1 : 0);
      }
    }
  }
}

TEST(Wiring, TheEnergyAndTheWeightArraysCoupleExactlyTheLayersThatFeedEachOther) {
  const int C = 2;
  for (const architecture& a : wiring_architectures()) {
    parameter_set params(a, C);
    // Every link of the passes, from the class-coupled up pass (hidden layers)
    // and the down pass (visible and class layers).
    std::set<std::pair<std::string, std::string>> pass_links;
    std::vector<net_term> terms;
    for (const pass_direction direction : {pass_direction::up, pass_direction::down}) {
      for_each_pass_layer(a, direction, prediction_mode::class_coupled, [&](layer_id target) {
        net_terms(a, params, target, direction, prediction_mode::class_coupled, terms);
        // A link between two hidden layers turns up from both of its ends. The unordered key and
        // the set merge these into one entry, so the set can be compared with the energy, where
        // each link may occur once.
        for (const net_term& term : terms) pass_links.insert(link_key(target, term.source));
      });
    }
    std::vector<energy_term> energy;
    energy_terms(a, params, energy);
    std::set<std::pair<std::string, std::string>> energy_links, biases;
    int pairs = 0, offsets = 0;
    for (const energy_term& term : energy) {
      switch (term.which) {
        case energy_term::kind::product:
          EXPECT_TRUE(energy_links.insert(link_key(term.a, term.b)).second) << "a link counted twice";
          // In a product term, a is the column side and b the row side of the matrix.
          EXPECT_EQ(term.weights->rows, width_of(a, C, term.b));
          EXPECT_EQ(term.weights->cols, width_of(a, C, term.a));
          break;
        case energy_term::kind::bias:
          EXPECT_TRUE(biases.insert(link_key(term.a, term.a)).second) << "a bias counted twice";
          break;
        case energy_term::kind::pair:
          // The strict order of the modalities keeps a pair from being counted in both directions
          // and rules out a modality paired with itself.
          EXPECT_LT(term.a.m, term.b.m);
          EXPECT_TRUE(term.a.is_top(a) && term.b.is_top(a));
          ++pairs;
          break;
        case energy_term::kind::offset:
          EXPECT_TRUE(term.a.is_top(a));
          ++offsets;
          break;
      }
    }
    // Equality of the sets works both ways: it fails for a link the energy lacks and for one that
    // no pass uses.
    EXPECT_EQ(energy_links, pass_links);
    // The weight arrays (and their statistics) link the same layers.
    std::set<std::pair<std::string, std::string>> array_links;
    for_each_weight_array(a, params.learnable, [&](const matrix_view& weights, layer_id lower, layer_id upper) {
      EXPECT_TRUE(array_links.insert(link_key(lower, upper)).second) << "an array visited twice";
      EXPECT_EQ(weights.rows, width_of(a, C, lower));
      EXPECT_EQ(weights.cols, width_of(a, C, upper));
    });
    EXPECT_EQ(array_links, pass_links);
    // One bias per layer: the class layer, one visible layer per modality, the joint layers and
    // the stacks. For the second architecture that is 1 + 3 + 3 + 6 = 13.
    int layers = 1 + a.modalities + a.joint_layers;
    for (int L : a.modspec_layers) layers += L;
    EXPECT_EQ(static_cast<int>(biases.size()), layers);
    // Three modalities give 3 pairs, a single one gives 0.
    EXPECT_EQ(pairs, a.modalities * (a.modalities - 1) / 2);
    EXPECT_EQ(offsets, a.modalities);
  }
}

TEST(Activations, SoftmaxIsDefinedForEveryFiniteInput) {
  // exp(1000) overflows a double, so a plain quotient would be infinity over infinity. Relative to
  // the largest input the terms are exp(0) = 1 and exp(-1000), which underflows to 0.
  std::vector<double> large{1000.0, 0.0};
  softmax(large);
  EXPECT_EQ(large[0], 1.0);
  EXPECT_EQ(large[1], 0.0);
  // Here both plain exponentials underflow to 0 and the quotient would be 0 / 0. Relative to the
  // largest input they are 1 and 1/3, which gives 0.75 and 0.25.
  std::vector<double> low{-1000.0, -1000.0 - std::log(3.0)};
  softmax(low);
  EXPECT_NEAR(low[0], 0.75, 1e-12);
  EXPECT_NEAR(low[1], 0.25, 1e-12);
  std::vector<double> undefined{0.0, NAN};
  // Only the first 38 characters are compared, which is the fixed start of the message.
  EXPECT_EQ(error_of([&] { softmax(undefined); }).substr(0, 38), "3. ERROR softmax output is not correct");
  EXPECT_EQ(logistic_sigmoid(-1000.0), 0.0);
  EXPECT_EQ(error_of([&] { logistic_sigmoid(INFINITY); }), "4. ERROR logistic fuction has undefined input inf..\n");
}

TEST(Loaders, CheckIndexesLabelsAndValues) {
  const architecture a = testing::make_architecture({2, 1}, {{1}, {1}}, {1});
  sample_set samples(a, 2);
  samples.sample_labels = {1, 3};
  samples.sample_values.row(0, 1)[1] = 0.5;
  network_state s(a, 3);
  // One batch with three positions. The entries count samples from 1: the 0 at position 0 gives
  // index -1 and an error, the 2 at position 1 means sample 1, and the 1 at position 2 means
  // sample 0.
  const batch_table batches{1, 3, {0, 2, 1}};
  EXPECT_EQ(error_of([&] { load_input_to_visible_nodes(batches, 0, 0, samples, s); }),
            "7. ERROR in sample index computation -1..\n");
  EXPECT_EQ(error_of([&] { load_input_to_class_nodes(batches, 0, 0, samples, s); }),
            "9. ERROR in sample index computation -1..\n");
  // Position 1 is sample 1 with label 3, just past the valid labels 0 to 2 of a state with three
  // classes.
  EXPECT_EQ(error_of([&] { load_input_to_class_nodes(batches, 0, 1, samples, s); }),
            "10. ERROR in class label computation 3..\n");
  load_input_to_visible_nodes(batches, 0, 1, samples, s);
  EXPECT_EQ(s.visible_state[0][1], 0.5);
  // Position 2 is sample 0 with label 1, which sets the second class node to 1 and the others to
  // 0.
  load_input_to_class_nodes(batches, 0, 2, samples, s);
  EXPECT_EQ(std::vector<double>(s.class_state.begin(), s.class_state.end()), (std::vector<double>{0, 1, 0}));
  samples.sample_values.row(1, 0)[0] = NAN;
  EXPECT_EQ(error_of([&] { load_fantasy_to_visible_nodes(0, samples.sample_values, s); }),
            "6. ERROR fantasy visible node undefined input nan[1][0] for sample 0..\n");
  // Sample 1 loaded without error above; now its value in modality 1 is infinite, so the same call
  // has to fail.
  samples.sample_values.row(1, 1)[0] = INFINITY;
  EXPECT_EQ(error_of([&] { load_input_to_visible_nodes(batches, 0, 1, samples, s); }),
            "8. ERROR visible node undefined input inf..\n");
}

// ---- energy -------------------------------------------------------------------

TEST(Energy, ZeroStateOneHotClassAndAccumulation) {
  const architecture a = testing::make_architecture({3, 2, 2}, {{2, 3}, {3}, {3}}, {2, 2});
  parameter_set params(a, 3);
  testing::fill_parameters(params, 21, 1.0);
  std::ostringstream info;
  pass_workspace ws(a, 3, info);
  const learnable_arrays& w = params.learnable;

  network_state zero(a, 3);
  // The 7 in the second entry shows that the call touches just the entry it is asked for.
  std::vector<double> result{0.0, 7.0};
  compute_energy_of_the_system(result, 0, zero, params, a, ws);
  // With a zero state the products and biases vanish. What remains are the offsets and, for each
  // pair of modalities, the squared sum of products of the means, because (0 - mu_m) * (0 - mu_q)
  // = mu_m * mu_q.
  double expected = 0;
  for (int m = 0; m < 3; ++m) expected -= w.modality_offset[m];
  for (int m = 0; m < 3; ++m) {
    for (int q = m + 1; q < 3; ++q) {
      double sum = 0;
      for (int u = 0; u < 3; ++u) sum += params.modspec_top_mean(m)[u] * params.modspec_top_mean(q)[u];
      expected -= w.pair_weight(m, q) * sum * sum;
    }
  }
  EXPECT_NEAR(result[0], expected, 1e-12);
  EXPECT_EQ(result[1], 7.0);

  network_state s(a, 3);
  fill_state(s, 4);
  // The energy is taken once without a class and once with class 1 switched on, all else equal.
  // The difference isolates the class bias and the class weights to the hidden layers.
  std::fill(s.class_state.begin(), s.class_state.end(), 0.0);
  std::vector<double> e(2, 0.0);
  compute_energy_of_the_system(e, 0, s, params, a, ws);
  s.class_state[1] = 1.0;
  compute_energy_of_the_system(e, 1, s, params, a, ws);
  double class_terms = w.class_bias[1];
  for (int m = 0; m < 3; ++m) {
    for (int l = 0; l < a.modspec_layers[m]; ++l) {
      for (size_t u = 0; u < s.modspec_state[m][l].size(); ++u) {
        class_terms += w.class_modspec_weights[m][l].at(1, static_cast<int>(u)) * s.modspec_state[m][l][u];
      }
    }
  }
  for (int j = 0; j < 2; ++j) {
    for (size_t u = 0; u < s.joint_state[j].size(); ++u) {
      class_terms += w.class_joint_weights[j].at(1, static_cast<int>(u)) * s.joint_state[j][u];
    }
  }
  // The terms enter the energy with a minus sign, so a positive class contribution lowers it.
  EXPECT_NEAR(e[1] - e[0], -class_terms, 1e-12);
  const double once = e[1];
  compute_energy_of_the_system(e, 1, s, params, a, ws);
  // The call adds to the entry instead of replacing it, so a caller must clear the entry first.
  // Exact equality holds if the finished total is added in one step, since doubling a double does
  // not round.
  EXPECT_EQ(e[1], once + once);
}

// ---- prediction -----------------------------------------------------------------

TEST(Prediction, ChoosersBreakTiesTowardsTheLowestClass) {
  // Classes 1 and 2 tie at 0.4 and the lower index wins. The answers count from 0, unlike the
  // labels in the files.
  EXPECT_EQ(obtain_classlabel_with_maxProbability(std::vector<double>{0.2, 0.4, 0.4}), 1);
  EXPECT_EQ(obtain_classlabel_with_minFreeEnergy(std::vector<double>{3, -1, -1, 0}), 1);
  EXPECT_EQ(obtain_classlabel_with_maxProbability(std::vector<double>{1.0}), 0);
}

TEST(Prediction, FilesGrowByOneBlockPerEvaluationAndDoNotDependOnThreads) {
  const architecture a = testing::make_architecture({3, 2}, {{3}, {2, 3}}, {2});
  parameter_set params(a, 3);
  testing::fill_parameters(params, 8, 1.0);
  sample_set samples(a, 5);
  for (int i = 0; i < 5; ++i) {
    samples.sample_labels[i] = i % 3;
    for (int m = 0; m < 2; ++m) {
      // Gives values from 0 to 1 in steps of 0.25 that vary with sample, modality and node; the
      // node index comes from the address of v. Sample 1 of modality 1 starts with 10 % 5 = 0,
      // then 11 % 5 = 1, so 0 and 0.25.
      for (double& v : samples.sample_values.row(m, i))
        v = ((i * 7 + m * 3 + static_cast<int>(&v - samples.sample_values.row(m, i).data())) % 5) / 4.0;
    }
  }
  testing::scratch_directory one, many;
  auto paths = [](const testing::scratch_directory& d) {
    return prediction_paths{d.file("pv.csv"), d.file("pl.txt"), d.file("ev.csv"), d.file("el.txt")};
  };
  std::ostringstream info;
  // Each directory gets two evaluations, the first with one thread and the second with three. Five
  // samples do not divide evenly among three threads, so the order of the output is tested with
  // uneven shares too.
  prediction_counts first = predict_with_minFreeEnergy_maxProb(samples, params, a, 3, paths(one), info, 1);
  predict_with_minFreeEnergy_maxProb(samples, params, a, 3, paths(one), info, 1);
  prediction_counts threaded = predict_with_minFreeEnergy_maxProb(samples, params, a, 3, paths(many), info, 3);
  predict_with_minFreeEnergy_maxProb(samples, params, a, 3, paths(many), info, 3);
  EXPECT_EQ(first.correct_by_energy, threaded.correct_by_energy);
  EXPECT_EQ(first.correct_by_probability, threaded.correct_by_probability);
  for (const char* name : {"pv.csv", "pl.txt", "ev.csv", "el.txt"}) {
    EXPECT_EQ(testing::read_text(one.file(name)), testing::read_text(many.file(name))) << name;
  }
  const auto values = testing::split_lines(testing::read_text(one.file("pv.csv")));
  ASSERT_EQ(values.size(), 12u);  // two blocks of 5 lines, each followed by an empty line
  EXPECT_EQ(values[5], "");
  EXPECT_EQ(values[11], "");
  // One tab after each of the three class values, the last one included.
  EXPECT_EQ(std::count(values[0].begin(), values[0].end(), '\t'), 3);
  const auto labels = testing::split_lines(testing::read_text(one.file("el.txt")));
  // A label file gets one line per evaluation, with one entry per sample.
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(std::count(labels[0].begin(), labels[0].end(), '\t'), 5);
  EXPECT_EQ(labels[0].back(), '\t');
  int correct = 0;
  // Each label is one digit and a tab, so sample i stands at character 2 * i; this holds for up to
  // 9 classes. The file counts classes from 1, and subtracting '1' gives the label used in the
  // samples.
  for (int i = 0; i < 5; ++i) correct += labels[0][2 * i] - '1' == samples.sample_labels[i];
  EXPECT_EQ(correct, first.correct_by_energy);

  // The first call succeeds and adds a third block to the files, which were read before this
  // point. The second must fail because directory x was not created. The expected text names x/pl,
  // although x/pv comes first among the paths.
  EXPECT_EQ(error_of([&] {
              predict_with_minFreeEnergy_maxProb(samples, params, a, 3, paths(one), info, 1);
              predict_with_minFreeEnergy_maxProb(
                  samples, params, a, 3,
                  prediction_paths{one.file("x/pv"), one.file("x/pl"), one.file("x/ev"), one.file("x/el")}, info, 1);
            }),
            "57. ERROR output file can not be written " + one.file("x/pl") + "..\n");
}

TEST(Prediction, SingleClassGivesCertainty) {
  const architecture a = testing::make_architecture({2}, {{2}}, {2});
  parameter_set params(a, 1);
  testing::fill_parameters(params, 2);
  sample_set samples(a, 2);
  testing::scratch_directory dir;
  std::ostringstream info;
  const prediction_counts counts = predict_with_minFreeEnergy_maxProb(
      samples, params, a, 1, {dir.file("pv"), dir.file("pl"), dir.file("ev"), dir.file("el")}, info, 2);
  // With one class the answer is class 0 for both samples. The labels are not set in this test, so
  // the counts rely on a new sample_set starting with label 0.
  EXPECT_EQ(counts.correct_by_probability, 2);
  EXPECT_EQ(counts.correct_by_energy, 2);
  EXPECT_EQ(testing::read_text(dir.file("pv")), "1.000000\t\n1.000000\t\n\n");
  EXPECT_EQ(testing::read_text(dir.file("pl")), "1\t1\t\n");
}

// A classification of the test set that puts every sample in one class gets
// a warning in the log where that begins, not again at every evaluation.
TEST(Evaluation, WarnsWhereEverySampleGoesToOneClass) {
  const architecture a = testing::make_architecture({2}, {{2}}, {2});
  parameter_set params(a, 2);  // all zero: both classes alike, the first one answered
  sample_set samples(a, 4);
  // Labels 0, 1, 0, 1: two samples per class. Answering the first class for all four is right for
  // 2, the same as the share of the largest class.
  for (int i = 0; i < 4; ++i) samples.sample_labels[i] = i % 2;
  testing::scratch_directory dir;
  evaluation_settings settings = evaluation_in(dir.path(), 1);
  // The watch carries what was seen from one evaluation to the next, which is what keeps the
  // second call quiet. The settings hold a pointer to it, so it must live through both calls.
  classification_watch watch;
  settings.watch = &watch;
  std::ostringstream info;
  evaluate_and_report(settings, a, 2, samples, samples, params, 0, info);
  evaluate_and_report(settings, a, 2, samples, samples, params, 1, info);
  const std::string log = info.str();
  for (const char* rule : {"probability", "energy"}) {
    const std::string warning = std::string("warning: at epoch 0 the classification of the test set by ") + rule +
                                " puts 4 of 4 samples in class 1 and is right for 2: no more than always answering "
                                "the largest class, 2 samples\n";
    EXPECT_NE(log.find(warning), std::string::npos) << log;
  }
  // The same parameters put all samples in one class again at epoch 1, but the condition began at
  // epoch 0, so no new warning may appear.
  EXPECT_EQ(log.find("at epoch 1"), std::string::npos) << log;
}

TEST(Prediction, AccuracyLine) {
  testing::scratch_directory dir;
  // The line gives percentage, correct count and sample count for each group. Results by energy
  // come first for both count arguments, then those by probability: 30 of 40 is 75, 1 of 3 is
  // 33.333333, 20 of 40 is 50 and 2 of 3 is 66.666667.
  print_accuracy(dir.file("accuracy.ods"), 1,
                 prediction_counts{.correct_by_probability = 20, .correct_by_energy = 30, .samples = 40},
                 {.correct_by_probability = 2, .correct_by_energy = 1, .samples = 3});
  EXPECT_EQ(testing::read_text(dir.file("accuracy.ods")),
            "Epoch:1\t75.000000\t30\t40\t33.333333\t1\t3\t50.000000\t20\t40\t66.666667\t2\t3\n");
  EXPECT_EQ(error_of([&] {
              // Directory none was not created, so opening the file fails and the error must name
              // the full path.
              print_accuracy(dir.file("none/a.ods"), 0, prediction_counts{0, 0, 1}, {0, 0, 1});
            }),
            "57. ERROR output file can not be written " + dir.file("none/a.ods") + "..\n");
}

}  // namespace
}  // namespace zornak
