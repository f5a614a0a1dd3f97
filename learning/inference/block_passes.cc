/*
 * Runs the up and down passes and the energy for a whole block of samples, one layer at a time. A
 * layer's net input is its bias plus a list of weight-matrix terms, summed by block_net into
 * ws.net and then turned into states by the logistic function, the top-layer update or, for the
 * classes, softmax. States are overwritten in place, so each layer reads the newest values of its
 * neighbours and the order of the loops is part of the result. ws.net and ws.terms are scratch
 * shared by all steps and hold nothing between layers. compute_visible_sums must run after the
 * visible states are loaded and before energy_block, which reads its sums.
 */
#include "learning/inference/block_passes.h"

#include <algorithm>
#include <cmath>

#include "learning/model/kernels.h"
#include "learning/model/thread_team.h"

namespace zornak {

namespace {

size_t width_of(const matrix_view& layer) { return static_cast<size_t>(layer.cols); }

std::span<double> row_of(const matrix_view& layer, int s) { return {layer.row(s), width_of(layer)}; }

// Modality m's norms start at m * capacity, not m * count, so a partly filled block keeps the same
// layout: with capacity 64, modality 2 starts at 128. Null means the norms are not collected.
double* norms_of(const block_workspace& ws, int m) {
  return ws.top_norms == nullptr ? nullptr
                                 : ws.top_norms + static_cast<size_t>(m) * static_cast<size_t>(ws.block.capacity);
}

// Below this many multiply-adds a block's layer stays on one thread.
constexpr long smallest_shared_block_layer = 65536;

}  // namespace

// Computes z[s][u] = bias[u] + the sum over terms of inputs[s] * weights[.][u]. z is packed with a
// stride of exactly `columns`, which the activation steps rely on. Terms are added in list order,
// and since floating-point sums depend on order, reordering a caller's push_back calls can change
// the last bits.
void block_net(double* z, int columns, std::span<const double> bias, const std::vector<block_term>& terms, int count,
               thread_team* team) {
  // Multiply-adds of the whole layer: terms with 500 and 100 rows, 200 columns and 64 samples make
  // 600 * 200 * 64 = 7,680,000, well over the sharing limit, while 10 rows by 8 columns make 5,120
  // and stay on one thread.
  long work = 0;
  for (const block_term& term : terms) work += static_cast<long>(term.weights->rows) * columns * count;
  // The split is by columns, not samples: a worker handles columns first..last-1 of every row,
  // bias first and then all terms, so no element of z is written by two threads.
  share_range(team, columns, work, smallest_shared_block_layer, 32, [&](int first, int last) {
    for (int s = 0; s < count; ++s) {
      std::copy(bias.begin() + first, bias.begin() + last, z + static_cast<size_t>(s) * columns + first);
    }
    for (const block_term& term : terms) {
      add_weighted_rows_block(z, static_cast<size_t>(columns), *term.weights, term.inputs->data, width_of(*term.inputs),
                              count, first, last);
    }
  });
}

// Treats the first count rows as one flat run, which works because z and the layer are both packed
// without gaps. Rows from count on keep their old values.
void block_logistic(const double* z, const matrix_view& out, int count) {
  const size_t n = static_cast<size_t>(count) * static_cast<size_t>(out.cols);
  for (size_t i = 0; i < n; ++i) out.data[i] = logistic_sigmoid(z[i]);
}

// The top layers are updated sample by sample, since update_top_layer takes one sample's top
// states of all modalities. The spans placed in ws.passes.tops point into the block itself, so
// nothing is copied back. Stepping z by T requires every modality's top layer to have the same
// width.
void update_top_layers(int m, const double* z, const architecture& arch, const parameter_set& params,
                       block_workspace& ws, int count, bool up_pass, double* norms) {
  const int T = arch.top_size();
  for (int s = 0; s < count; ++s) {
    for (int q = 0; q < arch.modalities; ++q) {
      ws.passes.tops[static_cast<size_t>(q)] = row_of(ws.block.modspec_state[q][arch.top(q)], s);
    }
    update_top_layer(m, z + static_cast<size_t>(s) * T, ws.passes.tops, params, ws.passes, up_pass);
    // Read at once, because ws.passes holds a single norm and the next sample reuses it.
    if (norms != nullptr) norms[s] = ws.passes.top_norm;
  }
}

// Updates hidden layers from the bottom up. Layer l thus sees the new state of l - 1 but the old
// state of l + 1, and modality m's top update sees new tops for earlier modalities and old ones
// for later. The class states contribute only in class_coupled mode and are not changed here.
void go_up_block(const parameter_set& params, const architecture& arch, block_workspace& ws, int count,
                 prediction_mode mode) {
  const learnable_arrays& w = params.learnable;
  const transposed_weights& wt = params.transposed;
  state_block& b = ws.block;
  const bool class_feeds = mode == prediction_mode::class_coupled;
  double* z = ws.net.data();
  std::vector<block_term>& terms = ws.terms;

  for (int m = 0; m < arch.modalities; ++m) {
    const int top = arch.top(m);
    for (int l = 0; l <= top; ++l) {
      terms.clear();
      if (class_feeds) terms.push_back({&w.class_modspec_weights[m][l], &b.class_state});
      terms.push_back({&w.modspec_weights[m][l], l == 0 ? &b.visible_state[m] : &b.modspec_state[m][l - 1]});
      // The weights at index l + 1 join layer l to the one above, so they are used transposed.
      // With two layers in a modality, index 0 joins visible to layer 0, index 1 joins layer 0 to
      // layer 1, and index 2 joins layer 1 to the first joint layer.
      terms.push_back({&wt.modspec_weights[m][l + 1], l < top ? &b.modspec_state[m][l + 1] : &b.joint_state[0]});
      const matrix_view& h = b.modspec_state[m][l];
      block_net(z, h.cols, w.modspec_bias[m][l], terms, count, ws.team);
      if (l < top) {
        block_logistic(z, h, count);
      } else {
        update_top_layers(m, z, arch, params, ws, count, true, norms_of(ws, m));
      }
    }
  }
  const int J = arch.joint_layers;
  for (int j = 0; j < J; ++j) {
    terms.clear();
    if (class_feeds) terms.push_back({&w.class_joint_weights[j], &b.class_state});
    // The first joint layer is where the modalities meet: it sums the top layer of each one, while
    // later joint layers have a single layer below.
    if (j == 0) {
      for (int m = 0; m < arch.modalities; ++m) {
        terms.push_back({&w.modspec_weights[m][arch.modspec_layers[m]], &b.modspec_state[m][arch.top(m)]});
      }
    } else {
      terms.push_back({&w.joint_weights[j - 1], &b.joint_state[j - 1]});
    }
    // The last joint layer has nothing above it, so it gets no term from there.
    if (j < J - 1) terms.push_back({&wt.joint_weights[j], &b.joint_state[j + 1]});
    const matrix_view& g = b.joint_state[j];
    block_net(z, g.cols, w.joint_bias[j], terms, count, ws.team);
    block_logistic(z, g, count);
  }
}

// The down pass of classification (prediction_mode::class_free): the visible
// layer stays as loaded.
void go_down_block(const parameter_set& params, const architecture& arch, block_workspace& ws, int count) {
  const learnable_arrays& w = params.learnable;
  const transposed_weights& wt = params.transposed;
  state_block& b = ws.block;
  double* z = ws.net.data();
  std::vector<block_term>& terms = ws.terms;

  // Starts at the second-last joint layer: the last one has only the layer below as input and
  // keeps its value from the up pass. With a single joint layer the loop does not run.
  for (int j = arch.joint_layers - 2; j >= 0; --j) {
    terms.clear();
    terms.push_back({&wt.joint_weights[j], &b.joint_state[j + 1]});
    if (j > 0) {
      terms.push_back({&w.joint_weights[j - 1], &b.joint_state[j - 1]});
    } else {
      for (int m = 0; m < arch.modalities; ++m) {
        terms.push_back({&w.modspec_weights[m][arch.modspec_layers[m]], &b.modspec_state[m][arch.top(m)]});
      }
    }
    block_net(z, b.joint_state[j].cols, w.joint_bias[j], terms, count, ws.team);
    block_logistic(z, b.joint_state[j], count);
  }
  for (int m = 0; m < arch.modalities; ++m) {
    const int top = arch.top(m);
    // Going downwards, layer l reads the just updated l + 1 and the not yet updated l - 1, the
    // reverse of the up pass.
    for (int l = top; l >= 0; --l) {
      terms.clear();
      terms.push_back({&w.modspec_weights[m][l], l == 0 ? &b.visible_state[m] : &b.modspec_state[m][l - 1]});
      terms.push_back({&wt.modspec_weights[m][l + 1], l < top ? &b.modspec_state[m][l + 1] : &b.joint_state[0]});
      const matrix_view& h = b.modspec_state[m][l];
      block_net(z, h.cols, w.modspec_bias[m][l], terms, count, ws.team);
      if (l < top) {
        block_logistic(z, h, count);
      } else {
        update_top_layers(m, z, arch, params, ws, count, false, norms_of(ws, m));
      }
    }
  }
  const int C = b.class_state.cols;
  // The class layer comes last so that it is computed from the finished states of every hidden
  // layer, modality layers first and then joint ones.
  terms.clear();
  for (int m = 0; m < arch.modalities; ++m) {
    for (int l = 0; l < arch.modspec_layers[m]; ++l) {
      terms.push_back({&wt.class_modspec_weights[m][l], &b.modspec_state[m][l]});
    }
  }
  for (int j = 0; j < arch.joint_layers; ++j) terms.push_back({&wt.class_joint_weights[j], &b.joint_state[j]});
  block_net(z, C, w.class_bias, terms, count, ws.team);
  for (int s = 0; s < count; ++s) {
    // The net inputs are copied into the state row first because softmax works in place on it.
    std::copy(z + static_cast<size_t>(s) * C, z + static_cast<size_t>(s + 1) * C, b.class_state.row(s));
    softmax(row_of(b.class_state, s));
  }
}

namespace {

// t (count x weights.cols) = inputs * weights, every sum from zero.
void block_sums(double* t, const matrix_view& weights, const matrix_view& inputs, int count) {
  // Unlike block_net this starts from zero and adds no bias, because the energy multiplies the
  // bias by the states separately. inputs must be as wide as weights has rows.
  std::fill(t, t + static_cast<size_t>(count) * weights.cols, 0.0);
  add_weighted_rows_block(t, static_cast<size_t>(weights.cols), weights, inputs.data, width_of(inputs), count, 0,
                          weights.cols);
}

// G[s] += sum over u of values[s][u] * t[s][u], u ascending.
void add_block_products(std::vector<double>& G, const matrix_view& values, const double* t, size_t t_stride,
                        int count) {
  // Products are added straight onto the running total rather than to a subtotal, as add_products
  // does in energy.cc; a subtotal would round differently and break the equality of bits with the
  // one-sample energy.
  for (int s = 0; s < count; ++s) {
    const double* v = values.row(s);
    const double* ts = t + static_cast<size_t>(s) * t_stride;
    double g = G[static_cast<size_t>(s)];
    for (int u = 0; u < values.cols; ++u) g += v[u] * ts[u];
    G[static_cast<size_t>(s)] = g;
  }
}

void add_bias_products(std::vector<double>& G, const matrix_view& values, std::span<const double> bias, int count) {
  for (int s = 0; s < count; ++s) {
    const double* v = values.row(s);
    double g = G[static_cast<size_t>(s)];
    for (int u = 0; u < values.cols; ++u) g += v[u] * bias[static_cast<size_t>(u)];
    G[static_cast<size_t>(s)] = g;
  }
}

}  // namespace

// Each modality's sums take first-layer width * capacity places even when count is smaller, and
// energy_block steps by the same amount. With capacity 4 and first widths 3 and 5, modality 1
// starts at 12. The sums stay valid until other visible states are loaded.
void compute_visible_sums(const parameter_set& params, const architecture& arch, block_workspace& ws, int count) {
  size_t offset = 0;
  for (int m = 0; m < arch.modalities; ++m) {
    block_sums(ws.visible_sums.data() + offset, params.learnable.modspec_weights[m][0], ws.block.visible_state[m],
               count);
    offset += static_cast<size_t>(arch.modspec_nodes[m][0]) * static_cast<size_t>(ws.block.capacity);
  }
}

// The energies of the block's states into column c of energies, term by term
// in the order of compute_energy_of_the_system; the visible term W[m][0]^T x
// of every modality comes from ws.visible_sums, computed once per block.
void energy_block(const parameter_set& params, const architecture& arch, block_workspace& ws, int count,
                  std::span<double> energies, size_t stride, size_t offset) {
  const size_t classes = static_cast<size_t>(ws.block.class_state.cols);
  const learnable_arrays& w = params.learnable;
  const transposed_weights& wt = params.transposed;
  const state_block& b = ws.block;
  double* t = ws.net.data();
  std::vector<double>& G = ws.energy_totals;
  // The totals still hold the previous call's values, so they are cleared for the rows in use.
  std::fill(G.begin(), G.begin() + count, 0.0);
  size_t visible_offset = 0;

  for (int m = 0; m < arch.modalities; ++m) {
    const int L = arch.modspec_layers[m];
    const int top = L - 1;
    const size_t first_width = static_cast<size_t>(arch.modspec_nodes[m][0]);
    add_block_products(G, b.modspec_state[m][0], ws.visible_sums.data() + visible_offset, first_width, count);
    visible_offset += first_width * static_cast<size_t>(ws.block.capacity);
    // Starts at 1 because the term for k = 0 was just added from the stored visible sums. At k = L
    // the partner is the first joint layer.
    for (int k = 1; k <= L; ++k) {
      const matrix_view& weights = w.modspec_weights[m][k];
      block_sums(t, weights, b.modspec_state[m][k - 1], count);
      add_block_products(G, k < L ? b.modspec_state[m][k] : b.joint_state[0], t, width_of(weights), count);
    }
    for (int l = 0; l < L; ++l) {
      block_sums(t, wt.class_modspec_weights[m][l], b.modspec_state[m][l], count);
      add_block_products(G, b.class_state, t, classes, count);
      add_bias_products(G, b.modspec_state[m][l], w.modspec_bias[m][l], count);
    }
    add_bias_products(G, b.visible_state[m], w.visible_bias[m], count);

    for (int s = 0; s < count; ++s) {
      const double* h_m = b.modspec_state[m][top].row(s);
      std::span<const double> mu_m = params.modspec_top_mean(m);
      double g = G[static_cast<size_t>(s)];
      // Starting at m + 1 counts each pair of modalities once. Deviations (1, 2) and (3, -1) from
      // the means give sum = 3 - 2 = 1, which is squared, so its sign has no effect, and then
      // scaled by the pair weight.
      for (int q = m + 1; q < arch.modalities; ++q) {
        const double* h_q = b.modspec_state[q][arch.top(q)].row(s);
        std::span<const double> mu_q = params.modspec_top_mean(q);
        double sum = 0;
        for (size_t u = 0; u < mu_m.size(); ++u) sum += (h_q[u] - mu_q[u]) * (h_m[u] - mu_m[u]);
        g += sum * sum * w.pair_weight(m, q);
      }
      // The offset counts by how far the top layer's squared length is from 1: a state (0.6, 0.8)
      // adds nothing, while (0.6, 0) adds 0.64 times the offset.
      double squares = 0;
      for (size_t u = 0; u < mu_m.size(); ++u) squares += h_m[u] * h_m[u];
      g += (1 - squares) * w.modality_offset[m];
      G[static_cast<size_t>(s)] = g;
    }
  }
  // The transposed weights carry layer j + 1 back to the width of layer j, where the product is
  // taken.
  for (int j = 0; j + 1 < arch.joint_layers; ++j) {
    block_sums(t, wt.joint_weights[j], b.joint_state[j + 1], count);
    add_block_products(G, b.joint_state[j], t, width_of(wt.joint_weights[j]), count);
  }
  for (int j = 0; j < arch.joint_layers; ++j) {
    block_sums(t, wt.class_joint_weights[j], b.joint_state[j], count);
    add_block_products(G, b.class_state, t, classes, count);
    add_bias_products(G, b.joint_state[j], w.joint_bias[j], count);
  }
  add_bias_products(G, b.class_state, w.class_bias, count);
  for (int s = 0; s < count; ++s) {
    // With stride 10 and offset 3, sample 2 writes element 23, so a caller can fill one class
    // column per call.
    double& e = energies[static_cast<size_t>(s) * stride + offset];
    e = 0;
    // Subtracting from 0 instead of negating gives +0 rather than -0 when G is 0, the same bits as
    // the one-sample code on a zeroed result.
    e = e - G[static_cast<size_t>(s)];
  }
}

// All layers share one allocation, and the views are plain pointers into it, so values must not be
// resized afterwards. Widths of 4 visible, 3 and 2 hidden, 2 joint and 2 class nodes total 13, or
// 104 doubles at capacity 8.
state_block::state_block(const architecture& arch, int classes, int block_capacity) : capacity(block_capacity) {
  size_t total = static_cast<size_t>(classes);
  for (int v : arch.visible_nodes) total += static_cast<size_t>(v);
  for (const auto& layers : arch.modspec_nodes) {
    for (int h : layers) total += static_cast<size_t>(h);
  }
  for (int n : arch.joint_nodes) total += static_cast<size_t>(n);
  values.assign(total * static_cast<size_t>(capacity), 0.0);
  double* next = values.data();
  // Hands out consecutive stretches of values without a bounds check; the widths taken must add up
  // to the total counted above.
  auto take = [&](int width) {
    const matrix_view view{next, capacity, width};
    next += static_cast<size_t>(capacity) * static_cast<size_t>(width);
    return view;
  };
  for (int v : arch.visible_nodes) visible_state.push_back(take(v));
  class_state = take(classes);
  modspec_state.resize(static_cast<size_t>(arch.modalities));
  for (int m = 0; m < arch.modalities; ++m) {
    for (int h : arch.modspec_nodes[m]) modspec_state[m].push_back(take(h));
  }
  for (int n : arch.joint_nodes) joint_state.push_back(take(n));
}

block_workspace::block_workspace(const architecture& arch, int classes, int capacity, std::ostream& info,
                                 thread_team* workers)
    : block(arch, classes, capacity),
      net(static_cast<size_t>(capacity) * static_cast<size_t>(std::max(arch.largest_layer(), classes)), 0.0),
      energy_totals(static_cast<size_t>(capacity), 0.0),
      passes(arch, classes, info),
      single(arch, classes),
      team(workers) {
  // The most terms of a layer: the class layer's, one per hidden layer.
  size_t hidden_layers = static_cast<size_t>(arch.joint_layers);
  for (int L : arch.modspec_layers) hidden_layers += static_cast<size_t>(L);
  // Reserving here spares the passes from allocating while they build term lists. The first joint
  // layer needs at most the class, every modality and one layer above, which is the number of
  // modalities plus 2.
  terms.reserve(std::max(hidden_layers, static_cast<size_t>(arch.modalities) + 3));
  size_t first_layers = 0;
  for (const auto& layers : arch.modspec_nodes) first_layers += static_cast<size_t>(layers[0]);
  visible_sums.assign(first_layers * static_cast<size_t>(capacity), 0.0);
}

}  // namespace zornak
