/*
 * Computes the model's passes and energies for a block of samples layer by layer. In a pass,
 * block_layer_net leaves a layer's net inputs in ws.net, and the top-layer update, the softmax or
 * the logistic function turns them into that layer's rows before the next layer is computed. The
 * energies are taken from finished states and need compute_visible_sums first, for the same
 * visible rows. ws.net is scratch shared by both, so its contents last only until the next layer
 * or energy product. ws.products selects the kernels and, with them, how work is divided among
 * ws.team.
 */
#include "inference/block_passes.h"

#include <algorithm>
#include <cmath>

#include "inference/energy.h"
#include "model/kernels.h"
#include "model/thread_team.h"

namespace zornak {

namespace {

size_t width_of(const matrix_view& layer) { return static_cast<size_t>(layer.cols); }

std::span<double> row_of(matrix_view& layer, int s) { return {layer.row(s), width_of(layer)}; }

// Null when no norms are wanted. Modality m's entries start at m * capacity, not m * count, so a
// partly filled block uses the same places.
double* norms_of(const block_workspace& ws, int m) {
  return ws.top_norms == nullptr ? nullptr
                                 : ws.top_norms + static_cast<size_t>(m) * static_cast<size_t>(ws.block.capacity);
}

}  // namespace

// Writes the bias plus the sum of inputs * weights over the terms into z, one row per sample.
// Threads divide the columns, not the rows: each part fills columns first..last-1 of every row, so
// no two parts write the same element. The bias has to be copied first because the kernels add to
// what z holds.
void block_net(double* z, int columns, std::span<const double> bias, const std::vector<block_term>& terms, int count,
               thread_team* team, product_kernels products) {
  long work = 0;
  for (const block_term& term : terms) work += static_cast<long>(term.weights->rows) * columns * count;
  auto part = [&](int first, int last) {
    for (int s = 0; s < count; ++s) {
      std::copy(bias.begin() + first, bias.begin() + last, z + static_cast<size_t>(s) * columns + first);
    }
    for (const block_term& term : terms) {
      if (products == product_kernels::library) {
        library_add_product_block(z, static_cast<size_t>(columns), *term.weights, term.inputs->data,
                                  width_of(*term.inputs), count, first, last);
      } else {
        add_weighted_rows_block(z, static_cast<size_t>(columns), *term.weights, term.inputs->data,
                                width_of(*term.inputs), count, first, last);
      }
    }
  };
  if (products == product_kernels::library) {
    share_output_blocks(team, columns, work, part);
  } else {
    share_range(team, columns, work, smallest_shared_block, 32, part);
  }
}

void block_logistic(const double* z, matrix_view& out, int count, product_kernels products) {
  // The rows are treated as one run of count * cols numbers, which needs them packed without gaps,
  // as state_block lays them out.
  const size_t n = static_cast<size_t>(count) * static_cast<size_t>(out.cols);
  if (products == product_kernels::library) {
    for (size_t i = 0; i < n; ++i) {
      if (!std::isfinite(z[i])) static_cast<void>(logistic_sigmoid(z[i]));  // its message
    }
    library_logistic(z, out.data, n);
    return;
  }
  for (size_t i = 0; i < n; ++i) out.data[i] = logistic_sigmoid(z[i]);
}

namespace {

// Rows [first, last) of update_top_layers with the scratch of passes.
void update_top_rows(int m, const double* z, const architecture& arch, const parameter_set& params, state_block& block,
                     int first, int last, bool up_pass, double* norms, pass_workspace& passes) {
  const int T = arch.top_size();
  for (int s = first; s < last; ++s) {
    for (int q = 0; q < arch.modalities; ++q) {
      passes.tops[static_cast<size_t>(q)] = row_of(block.modspec_state[q][arch.top(q)], s);
    }
    update_top_layer(m, z + static_cast<size_t>(s) * T, passes.tops, params, passes, up_pass);
    if (norms != nullptr) norms[s] = passes.top_norm;
  }
}

// The same for the library's products: update_top_layer's arithmetic, eight
// rows side by side, so that their logistic functions go through the vector
// exponential together (library_logistic); each row keeps its own order of
// operations, and its values do not depend on the rows beside it.
void update_top_rows_library(int m, const double* z, const architecture& arch, const parameter_set& params,
                             state_block& block, int first, int last, bool up_pass, double* norms, std::ostream& info) {
  constexpr int L = 8;
  const int T = arch.top_size();
  const int M = arch.modalities;
  const size_t t = static_cast<size_t>(T);
  std::span<const double> mu_m = params.modspec_top_mean(m);
  const double offset = params.learnable.modality_offset[m];
  // [q][r][lane]: s_q[r] - mu_q[r]; [q][r][lane]: the sums over k >= r of
  // deviation * (p[k] - mu_m[k]) with the values before the update;
  // [q][lane]: the same sum over the units already updated.
  thread_local std::vector<double> deviation, suffix, prefix;
  // resize does not clear, and the vectors keep values of earlier calls on this thread, so an
  // entry has to be written below before it is read. suffix has T + 1 rows per modality to hold
  // the empty sum at r = T.
  deviation.resize(static_cast<size_t>(M) * t * L);
  suffix.resize(static_cast<size_t>(M) * (t + 1) * L);
  prefix.resize(static_cast<size_t>(M) * L);
  // The eight lanes of a unit lie next to each other: with T = 10, modality 1, unit 2, lane 3 is
  // at (10 + 2) * 8 + 3 = 99.
  auto dev = [&](int q, int r, int k) -> double& { return deviation[(static_cast<size_t>(q) * t + r) * L + k]; };
  auto suf = [&](int q, int r, int k) -> double& { return suffix[(static_cast<size_t>(q) * (t + 1) + r) * L + k]; };
  double net[L], value[L];
  double* p[L];
  const double* partner[L];
  for (int s0 = first; s0 < last; s0 += L) {
    const int n = std::min(L, last - s0);
    for (int k = 0; k < n; ++k) p[k] = block.modspec_state[m][arch.top(m)].row(s0 + k);
    for (int q = 0; q < M; ++q) {
      if (q == m) continue;
      std::span<const double> mu_q = params.modspec_top_mean(q);
      for (int k = 0; k < n; ++k) {
        const double* s = block.modspec_state[q][arch.top(q)].row(s0 + k);
        for (int r = 0; r < T; ++r) dev(q, r, k) = s[r] - mu_q[static_cast<size_t>(r)];
        suf(q, T, k) = 0.0;
        // Runs downwards so that each sum extends the one above it. With products 0.2, 0.1 and
        // -0.3 for units 0 to 2, suf becomes -0.3 at 2, -0.2 at 1 and 0 at 0.
        for (int r = T - 1; r >= 0; --r) {
          suf(q, r, k) = dev(q, r, k) * (p[k][r] - mu_m[static_cast<size_t>(r)]) + suf(q, r + 1, k);
        }
        prefix[static_cast<size_t>(q) * L + k] = 0.0;
      }
    }
    // Units go one after the other, since the net of unit u depends on the new values of the units
    // below it and the old values of those above; only rows can be handled side by side.
    for (int u = 0; u < T; ++u) {
      // Equals (1 - mu)^2 - mu^2, the change in the squared deviation when the unit goes from 0 to
      // 1: for mu = 0.3, 0.49 - 0.09 = 0.4.
      const double centre_factor = 1 - 2 * mu_m[static_cast<size_t>(u)];
      for (int k = 0; k < n; ++k) net[k] = z[static_cast<size_t>(s0 + k) * t + u];
      for (int q = 0; q < M; ++q) {
        if (q == m) continue;
        const double lambda = params.learnable.pair_weight(m, q);
        const double mu_qu = params.modspec_top_mean(q)[static_cast<size_t>(u)];
        for (int k = 0; k < n; ++k) partner[k] = block.modspec_state[q][arch.top(q)].row(s0 + k);
        for (int k = 0; k < n; ++k) {
          const double d = dev(q, u, k);
          // Unit u's own product is left out: the prefix covers the units before it, suf(q, u + 1)
          // those after it. At u = 1 of three units, that is the new unit 0 and the old unit 2.
          const double S = d * (prefix[static_cast<size_t>(q) * L + k] + suf(q, u + 1, k));
          const double s_u = partner[k][u];
          const double D = up_pass ? (s_u - 2 * s_u * mu_qu + mu_qu) * centre_factor : d * d * centre_factor;
          net[k] += lambda * ((S + S) + D);
        }
      }
      for (int k = 0; k < n; ++k) {
        net[k] -= offset;
        if (!std::isfinite(net[k])) static_cast<void>(logistic_sigmoid(net[k]));  // its message
      }
      library_logistic(net, value, static_cast<size_t>(n));
      // Stored before the prefix grows, because the loop below has to add the new value; suf still
      // holds the old ones.
      for (int k = 0; k < n; ++k) p[k][u] = value[k];
      for (int q = 0; q < M; ++q) {
        if (q == m) continue;
        for (int k = 0; k < n; ++k) {
          prefix[static_cast<size_t>(q) * L + k] += dev(q, u, k) * (p[k][u] - mu_m[static_cast<size_t>(u)]);
        }
      }
    }
    for (int k = 0; k < n; ++k) {
      double squares = 0;
      for (int u = 0; u < T; ++u) squares += p[k][u] * p[k][u];
      // The length is recorded before the row is normalised: a row of 0.3 and 0.4 leaves 0.5 in
      // norms.
      if (norms != nullptr) norms[s0 + k] = std::sqrt(squares);
      make_modspec_hidden_unit_norm_one({p[k], t}, info);
    }
  }
}

// Rows [first, last) of update_top_layers by the workspace's products.
void update_top_rows_by(product_kernels products, int m, const double* z, const architecture& arch,
                        const parameter_set& params, state_block& block, int first, int last, bool up_pass,
                        double* norms, pass_workspace& passes) {
  if (products == product_kernels::library) {
    update_top_rows_library(m, z, arch, params, block, first, last, up_pass, norms, *passes.info);
  } else {
    update_top_rows(m, z, arch, params, block, first, last, up_pass, norms, passes);
  }
}

}  // namespace

// Each share prints to its own stream, so the threads do not write to the caller's at the same
// time.
block_workspace::row_share::row_share(const architecture& arch, int classes) : passes(arch, classes, messages) {}

// Turns the net inputs z into the new top layer of modality m, in the block itself, reading the
// other modalities' top layers as they stand. The order in which a pass visits the modalities
// therefore matters.
void update_top_layers(int m, const double* z, const architecture& arch, const parameter_set& params,
                       block_workspace& ws, int count, bool up_pass, double* norms) {
  // Every row is updated on its own, so the rows can be shared; the messages
  // of the shares follow each other in row order.
  const int shares = ws.team == nullptr ? 1 : ws.team->size();
  const long work = static_cast<long>(count) * arch.top_size() * 32;  // an exponential costs about 32 multiply-adds
  // Splitting takes the library's products, at least two rows per share and enough work: a team of
  // 4 needs 8 rows. Otherwise one call does all rows with ws.passes.
  if (ws.products != product_kernels::library || shares < 2 || count < 2 * shares || work < smallest_shared_block) {
    update_top_rows_by(ws.products, m, z, arch, params, ws.block, 0, count, up_pass, norms, ws.passes);
    return;
  }
  const int C = ws.block.class_state.cols;
  // Made before the threads start, so that none of them changes the vector, and kept for later
  // calls.
  while (static_cast<int>(ws.row_shares.size()) < shares) {
    ws.row_shares.push_back(std::make_unique<block_workspace::row_share>(arch, C));
  }
  ws.team->run(shares, [&](int k) {
    // One share's last is the next one's first: 10 rows in 4 shares are cut at 0, 2, 5, 7 and 10,
    // with no row lost or done twice.
    const int first = static_cast<int>(static_cast<long>(count) * k / shares);
    const int last = static_cast<int>(static_cast<long>(count) * (k + 1) / shares);
    update_top_rows_by(ws.products, m, z, arch, params, ws.block, first, last, up_pass, norms,
                       ws.row_shares[k]->passes);
  });
  for (int k = 0; k < shares; ++k) {
    std::ostringstream& held = ws.row_shares[static_cast<size_t>(k)]->messages;
    if (held.tellp() > 0) {
      *ws.passes.info << held.str();
      held.str("");
    }
  }
}

// Computes the net only: it stays in ws.net until that buffer is used again, and the returned rows
// still hold the layer's former values for the caller to replace. ws.terms points at the layers in
// the block, so the sums read whatever the pass has left there so far.
matrix_view& block_layer_net(layer_id target, pass_direction direction, prediction_mode mode,
                             const parameter_set& params, const architecture& arch, block_workspace& ws, int count) {
  net_terms(arch, params, target, direction, mode, ws.wiring);
  ws.terms.clear();
  for (const net_term& term : ws.wiring) ws.terms.push_back({term.weights, &layer_of(ws.block, term.source)});
  matrix_view& rows = layer_of(ws.block, target);
  block_net(ws.net.data(), rows.cols, bias_of(params, target), ws.terms, count, ws.team, ws.products);
  return rows;
}

namespace {

// The passes of topology.h over rows 0..count-1 of ws.block: the top layers
// through update_top_layers, the class layer through the softmax, every other
// layer through the logistic function.
void run_block_pass(pass_direction direction, prediction_mode mode, const parameter_set& params,
                    const architecture& arch, block_workspace& ws, int count) {
  const double* z = ws.net.data();
  for_each_pass_layer(arch, direction, mode, [&](layer_id target) {
    matrix_view& rows = block_layer_net(target, direction, mode, params, arch, ws, count);
    if (target.is_top(arch)) {
      update_top_layers(target.m, z, arch, params, ws, count, direction == pass_direction::up, norms_of(ws, target.m));
    } else if (target.which == layer_id::kind::class_layer) {
      const size_t C = width_of(rows);
      for (int s = 0; s < count; ++s) {
        std::copy(z + static_cast<size_t>(s) * C, z + static_cast<size_t>(s + 1) * C, rows.row(s));
        softmax(row_of(rows, s));
      }
    } else {
      block_logistic(z, rows, count, ws.products);
      // The hook runs once the new values are stored and before the pass goes on to the next
      // layer; top and class layers do not reach it.
      if (ws.after_logistic) ws.after_logistic(target, rows, count);
    }
  });
}

}  // namespace

void go_up_block(const parameter_set& params, const architecture& arch, block_workspace& ws, int count,
                 prediction_mode mode) {
  run_block_pass(pass_direction::up, mode, params, arch, ws, count);
}

void go_down_block(const parameter_set& params, const architecture& arch, block_workspace& ws, int count) {
  run_block_pass(pass_direction::down, prediction_mode::class_free, params, arch, ws, count);
}

namespace {

// t (count x weights.cols) = inputs * weights, every sum from zero.
// The library's products are shared by the team (the row kernels' are not).
void block_sums(double* t, const matrix_view& weights, const matrix_view& inputs, int count,
                const block_workspace& ws) {
  std::fill(t, t + static_cast<size_t>(count) * weights.cols, 0.0);
  if (ws.products == product_kernels::library) {
    library_product(t, static_cast<size_t>(weights.cols), weights, inputs.data, width_of(inputs), count, ws.team);
    return;
  }
  add_weighted_rows_block(t, static_cast<size_t>(weights.cols), weights, inputs.data, width_of(inputs), count, 0,
                          weights.cols);
}

// G[s] += sum over u of values[s][u] * t[s][u], u ascending.
void add_block_products(std::vector<double>& G, const matrix_view& values, const double* t, size_t t_stride,
                        int count) {
  for (int s = 0; s < count; ++s) {
    const double* v = values.row(s);
    const double* ts = t + static_cast<size_t>(s) * t_stride;
    // Continues from the row's running total instead of summing apart and adding afterwards:
    // floating-point results depend on the order of the additions.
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

// Lays the modalities' sums one after the other, each with room for capacity rows: with capacity 8
// and first layers of 5 and 3 units, modality 1 starts at 40. A change of the visible values or
// the first-layer weights makes the sums stale, so they have to be computed again before the next
// energy_block.
void compute_visible_sums(const parameter_set& params, const architecture& arch, block_workspace& ws, int count) {
  size_t offset = 0;
  for (int m = 0; m < arch.modalities; ++m) {
    block_sums(ws.visible_sums.data() + offset, params.learnable.modspec_weights[m][0], ws.block.visible_state[m],
               count, ws);
    offset += static_cast<size_t>(arch.modspec_nodes[m][0]) * static_cast<size_t>(ws.block.capacity);
  }
}

// The energies of the block's states into column c of energies, term by term
// in the order of energy_terms (topology.h); the visible term W[m][0]^T x of
// every modality comes from ws.visible_sums, computed once per block.
void energy_block(const parameter_set& params, const architecture& arch, block_workspace& ws, int count,
                  std::span<double> energies, size_t stride, size_t offset) {
  const learnable_arrays& w = params.learnable;
  const state_block& b = ws.block;
  double* t = ws.net.data();
  std::vector<double>& G = ws.energy_totals;
  std::fill(G.begin(), G.begin() + count, 0.0);
  energy_terms(arch, params, ws.passes.energy_wiring);
  for (const energy_term& term : ws.passes.energy_wiring) {
    const matrix_view& a = layer_of(b, term.a);
    switch (term.which) {
      case energy_term::kind::product:
        if (term.b.which == layer_id::kind::visible) {
          // Has to arrive at the offsets compute_visible_sums used: the first-layer widths of the
          // modalities before this one, times the capacity.
          size_t visible_offset = 0;
          for (int m = 0; m < term.b.m; ++m) {
            visible_offset += static_cast<size_t>(arch.modspec_nodes[m][0]) * static_cast<size_t>(b.capacity);
          }
          add_block_products(G, a, ws.visible_sums.data() + visible_offset, width_of(*term.weights), count);
        } else {
          // ws.net is free for these products because the passes have already turned their nets
          // into layer values.
          block_sums(t, *term.weights, layer_of(b, term.b), count, ws);
          add_block_products(G, a, t, width_of(*term.weights), count);
        }
        break;
      case energy_term::kind::bias: add_bias_products(G, a, bias_of(params, term.a), count); break;
      case energy_term::kind::pair: {
        const matrix_view& partner = layer_of(b, term.b);
        for (int s = 0; s < count; ++s) {
          G[static_cast<size_t>(s)] +=
              pair_energy(a.row(s), params.modspec_top_mean(term.a.m), partner.row(s),
                          params.modspec_top_mean(term.b.m), w.pair_weight(term.a.m, term.b.m));
        }
        break;
      }
      case energy_term::kind::offset:
        for (int s = 0; s < count; ++s) {
          G[static_cast<size_t>(s)] += offset_energy(a.row(s), width_of(a), w.modality_offset[term.a.m]);
        }
        break;
    }
  }
  for (int s = 0; s < count; ++s) {
    // The energy is minus the total. Subtracting from 0 gives +0 for a zero total, where a plain
    // negation would give -0. The row's other columns are left alone.
    double& e = energies[static_cast<size_t>(s) * stride + offset];
    e = 0;
    e = e - G[static_cast<size_t>(s)];
  }
}

// All layers live in one buffer, cut up in the order visible, class, modality-specific, joint. The
// views hold raw pointers into it, so values must not be reallocated afterwards. With capacity 8,
// visible layers of 4 and 6 units and 3 classes, the class rows start at 80 and the first
// modality-specific layer at 104.
state_block::state_block(const architecture& arch, int classes, int block_capacity) : capacity(block_capacity) {
  size_t total = static_cast<size_t>(classes);
  for (int v : arch.visible_nodes) total += static_cast<size_t>(v);
  for (const auto& layers : arch.modspec_nodes) {
    for (int h : layers) total += static_cast<size_t>(h);
  }
  for (int n : arch.joint_nodes) total += static_cast<size_t>(n);
  values.assign(total * static_cast<size_t>(capacity), 0.0);
  double* next = values.data();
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
  wiring.reserve(most_net_terms(arch));
  terms.reserve(most_net_terms(arch));
  // Only each modality's first hidden layer counts here, since visible_sums holds nothing but the
  // products with the visible layers.
  size_t first_layers = 0;
  for (const auto& layers : arch.modspec_nodes) first_layers += static_cast<size_t>(layers[0]);
  visible_sums.assign(first_layers * static_cast<size_t>(capacity), 0.0);
}

}  // namespace zornak
