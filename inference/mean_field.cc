#include "inference/mean_field.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "core/error.h"
#include "model/kernels.h"
#include "model/thread_team.h"

namespace zornak {

namespace {

void compute_columns(const pass_workspace& ws, double* z, std::span<const double> bias, std::span<double> out,
                     int first, int last) {
  for (int u = first; u < last; ++u) z[u] = bias[static_cast<size_t>(u)];
  for (const layer_term& term : ws.terms) add_weighted_rows(z, *term.weights, term.inputs, first, last);
  if (!out.empty()) {
    for (int u = first; u < last; ++u) out[static_cast<size_t>(u)] = logistic_sigmoid(z[u]);
  }
}

// The top modality-specific layer of modality m, unit by unit. z holds every
// term of the net input up to the joint-layer term; added here, in order: the
// cross-covariance term (up-pass or down-pass factor D) and -offset.
//
// For partner q with deviation d = s_q - mu_q, the term of unit u is
//   lambda(m, q) * (2 * S + D),  S = d[u] * sum over r != u of d[r] * (p[r] - mu_m[r]),
// where p holds the new values for r < u and the values from before the pass
// for r > u. The two parts of that sum are kept as a running prefix over the
// new values and a suffix over the old ones, so a unit costs O(M) instead of
// O(M * T).
}  // namespace

void update_top_layer(int m, const double* z, std::span<const std::span<double>> tops, const parameter_set& params,
                      pass_workspace& ws, bool up_pass) {
  const learnable_arrays& w = params.learnable;
  std::span<double> p = tops[static_cast<size_t>(m)];
  std::span<const double> mu_m = params.modspec_top_mean(m);
  const int T = static_cast<int>(p.size());
  const int M = static_cast<int>(tops.size());
  const size_t stride = static_cast<size_t>(T) + 1;

  for (int q = 0; q < M; ++q) {
    if (q == m) continue;
    std::span<const double> s = tops[static_cast<size_t>(q)];
    std::span<const double> mu_q = params.modspec_top_mean(q);
    double* d = ws.partner_deviation.data() + static_cast<size_t>(q) * T;
    double* suffix = ws.partner_suffix.data() + static_cast<size_t>(q) * stride;
    for (int r = 0; r < T; ++r) d[r] = s[r] - mu_q[r];
    suffix[T] = 0.0;
    for (int r = T - 1; r >= 0; --r) suffix[r] = d[r] * (p[r] - mu_m[r]) + suffix[r + 1];
    ws.partner_prefix[q] = 0.0;
  }

  for (int u = 0; u < T; ++u) {
    double net = z[u];
    const double centre_factor = 1 - 2 * mu_m[u];
    for (int q = 0; q < M; ++q) {
      if (q == m) continue;
      const double* d = ws.partner_deviation.data() + static_cast<size_t>(q) * T;
      const double* suffix = ws.partner_suffix.data() + static_cast<size_t>(q) * stride;
      const double S = d[u] * (ws.partner_prefix[q] + suffix[u + 1]);
      double D;
      if (up_pass) {
        const double s_u = tops[static_cast<size_t>(q)][static_cast<size_t>(u)];
        const double mu_qu = params.modspec_top_mean(q)[u];
        D = (s_u - 2 * s_u * mu_qu + mu_qu) * centre_factor;
      } else {
        D = d[u] * d[u] * centre_factor;
      }
      net += w.pair_weight(m, q) * ((S + S) + D);
    }
    net -= w.modality_offset[m];
    p[u] = logistic_sigmoid(net);
    for (int q = 0; q < M; ++q) {
      if (q == m) continue;
      ws.partner_prefix[q] += ws.partner_deviation[static_cast<size_t>(q) * T + u] * (p[u] - mu_m[u]);
    }
  }
  double squares = 0;
  for (double v : p) squares += v * v;
  ws.top_norm = std::sqrt(squares);
  make_modspec_hidden_unit_norm_one(p, *ws.info);
}

namespace {

std::span<const std::span<double>> top_layers(network_state& state, const architecture& arch, pass_workspace& ws) {
  for (int m = 0; m < arch.modalities; ++m) ws.tops[static_cast<size_t>(m)] = state.modspec_state[m][arch.top(m)];
  return ws.tops;
}

}  // namespace

void compute_layer(pass_workspace& ws, double* z, std::span<const double> bias, std::span<double> out) {
  long work = 0;
  for (const layer_term& term : ws.terms) work += static_cast<long>(term.weights->rows) * term.weights->cols;
  share_range(ws.team, static_cast<int>(bias.size()), work, smallest_shared_layer, 64,
              [&](int first, int last) { compute_columns(ws, z, bias, out, first, last); });
}

pass_workspace::pass_workspace(const architecture& arch, int classes, std::ostream& info_stream, thread_team* workers)
    : net(static_cast<size_t>(std::max(arch.largest_layer(), classes))),
      partner_deviation(static_cast<size_t>(arch.modalities) * arch.top_size(), 0.0),
      partner_suffix(static_cast<size_t>(arch.modalities) * (arch.top_size() + 1), 0.0),
      partner_prefix(static_cast<size_t>(arch.modalities), 0.0),
      tops(static_cast<size_t>(arch.modalities)),
      first_layer_input(static_cast<size_t>(arch.modalities), nullptr),
      info(&info_stream),
      team(workers) {
  wiring.reserve(most_net_terms(arch));
  terms.reserve(most_net_terms(arch));
  // The energy: three terms per modality-specific layer and per joint layer,
  // three more per modality, and the pairs.
  size_t hidden_layers = static_cast<size_t>(arch.joint_layers);
  for (int L : arch.modspec_layers) hidden_layers += static_cast<size_t>(L);
  const size_t M = static_cast<size_t>(arch.modalities);
  energy_wiring.reserve(3 * hidden_layers + 3 * M + M * M);
}

double logistic_sigmoid(double z) {
  if (!std::isfinite(z)) fail(format_message("4. ERROR logistic fuction has undefined input %lf..\n", z));
  const double r = 1 / (1 + std::exp(-z));
  if (!std::isfinite(r)) fail(format_message("5. ERROR logistic fuction has undefined output %lf..\n", r));
  return r;
}

// Shifted by the largest input: the same distribution as exp(v) / sum exp(v),
// but defined for every finite input (no overflow, no all-zero sum). A
// non-finite input still ends in message 3.
void softmax(std::span<double> values) {
  if (values.empty()) return;
  const double largest = *std::max_element(values.begin(), values.end());
  for (double& v : values) v = std::exp(v - largest);
  double sum = 0;
  for (double v : values) sum += v;
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = values[i] / sum;
    if (values[i] < 0 || values[i] > 1.0 || !std::isfinite(values[i])) {
      fail(format_message("3. ERROR softmax output is not correct %lf[%d]...\n", values[i], static_cast<int>(i)));
    }
  }
}

void make_modspec_hidden_unit_norm_one(std::span<double> top_layer, std::ostream& info) {
  double sum = 0;
  for (double t : top_layer) sum += t * t;
  for (double& t : top_layer) {
    t = std::sqrt(t * t / sum);
    if (!std::isfinite(t)) {
      info << format_message("\nsum is %lf...\n", sum);
      t = 0;
    }
  }
}

void initialize_state_to_zero(network_state& state) { std::fill(state.values.begin(), state.values.end(), 0.0); }

namespace {

// One layer of a pass: its net input from the terms of topology.h, then its
// values. In an up pass, a first layer whose net input without the term from
// above is known (ws.first_layer_input) starts from it.
void compute_pass_layer(layer_id target, pass_direction direction, prediction_mode mode, network_state& state,
                        const parameter_set& params, const architecture& arch, pass_workspace& ws) {
  std::span<const double> start = bias_of(params, target);
  const double* known = direction == pass_direction::up && target.which == layer_id::kind::modspec && target.index == 0
                            ? ws.first_layer_input[static_cast<size_t>(target.m)]
                            : nullptr;
  if (known != nullptr) start = {known, start.size()};
  net_terms(arch, params, target, direction, mode, ws.wiring);
  ws.terms.clear();
  for (const net_term& term : ws.wiring) {
    if (known == nullptr || term.from_above) ws.terms.push_back({term.weights, layer_of(state, term.source).data()});
  }
  double* z = ws.net.data();
  if (target.is_top(arch)) {
    compute_layer(ws, z, start, {});
    update_top_layer(target.m, z, top_layers(state, arch, ws), params, ws, direction == pass_direction::up);
  } else if (target.which == layer_id::kind::class_layer) {
    compute_layer(ws, z, start, {});
    std::copy(z, z + state.class_state.size(), state.class_state.begin());
    softmax(state.class_state);
  } else {
    compute_layer(ws, z, start, layer_of(state, target));
  }
}

}  // namespace

void go_up(network_state& state, const parameter_set& params, const architecture& arch, pass_workspace& ws,
           prediction_mode mode) {
  for_each_pass_layer(arch, pass_direction::up, mode, [&](layer_id target) {
    compute_pass_layer(target, pass_direction::up, mode, state, params, arch, ws);
  });
}

void go_down(network_state& state, const parameter_set& params, const architecture& arch, pass_workspace& ws,
             prediction_mode mode) {
  for_each_pass_layer(arch, pass_direction::down, mode, [&](layer_id target) {
    compute_pass_layer(target, pass_direction::down, mode, state, params, arch, ws);
  });
}

void load_fantasy_to_visible_nodes(int i, const modality_rows& source, network_state& state) {
  for (size_t m = 0; m < state.visible_state.size(); ++m) {
    std::span<const double> row = source.row(static_cast<int>(m), i);
    std::span<double> x = state.visible_state[m];
    for (size_t v = 0; v < x.size(); ++v) {
      x[v] = row[v];
      if (!std::isfinite(x[v])) {
        fail(format_message("6. ERROR fantasy visible node undefined input %lf[%d][%d] for sample %d..\n", x[v],
                            static_cast<int>(m), static_cast<int>(v), i));
      }
    }
  }
}

void load_input_to_visible_nodes(const batch_table& batches, int b, int k, const sample_set& samples,
                                 network_state& state) {
  const int s = batches.at(b, k) - 1;
  if (s < 0 || s >= samples.count()) fail(format_message("7. ERROR in sample index computation %d..\n", s));
  for (size_t m = 0; m < state.visible_state.size(); ++m) {
    std::span<const double> row = samples.sample_values.row(static_cast<int>(m), s);
    std::span<double> x = state.visible_state[m];
    for (size_t v = 0; v < x.size(); ++v) {
      x[v] = row[v];
      if (!std::isfinite(x[v])) fail(format_message("8. ERROR visible node undefined input %lf..\n", x[v]));
    }
  }
}

void load_input_to_class_nodes(const batch_table& batches, int b, int k, const sample_set& samples,
                               network_state& state) {
  const int s = batches.at(b, k) - 1;
  if (s < 0 || s >= samples.count()) fail(format_message("9. ERROR in sample index computation %d..\n", s));
  const int c = samples.sample_labels[s];
  const int C = static_cast<int>(state.class_state.size());
  if (c < 0 || c >= C) fail(format_message("10. ERROR in class label computation %d..\n", c));
  for (int k2 = 0; k2 < C; ++k2) state.class_state[k2] = k2 == c ? 1.0 : 0.0;
}

}  // namespace zornak
