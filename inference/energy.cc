#include "inference/energy.h"

#include <algorithm>

#include "model/kernels.h"
#include "model/thread_team.h"

namespace zornak {

namespace {

// t[u] = sum over r of weights[r][u] * inputs[r], each t[u] summed from 0 in
// ascending r; shared among the workspace's team by columns when large.
void layer_sums(double* t, const matrix_view& weights, std::span<const double> inputs, pass_workspace& ws) {
  share_range(ws.team, weights.cols, static_cast<long>(weights.rows) * weights.cols, smallest_shared_layer, 64,
              [&](int first, int last) {
                std::fill(t + first, t + last, 0.0);
                add_weighted_rows(t, weights, inputs.data(), first, last);
              });
}

// G += sum over u of values[u] * t[u], in ascending u.
void add_products(double& G, std::span<const double> values, const double* t) {
  for (size_t u = 0; u < values.size(); ++u) G += values[u] * t[u];
}

}  // namespace

double pair_energy(const double* h_m, std::span<const double> mu_m, const double* h_q, std::span<const double> mu_q,
                   double pair_weight) {
  double sum = 0;
  for (size_t u = 0; u < mu_m.size(); ++u) sum += (h_q[u] - mu_q[u]) * (h_m[u] - mu_m[u]);
  return sum * sum * pair_weight;
}

double offset_energy(const double* top, size_t size, double offset) {
  double squares = 0;
  for (size_t u = 0; u < size; ++u) squares += top[u] * top[u];
  return (1 - squares) * offset;
}

// G, term by term in the order of energy_terms (topology.h), each inner sum t
// with its own accumulator.
void compute_energy_of_the_system(std::span<double> result, int index, const network_state& state,
                                  const parameter_set& params, const architecture& arch, pass_workspace& ws) {
  const learnable_arrays& w = params.learnable;
  double* t = ws.net.data();
  double G = 0;
  energy_terms(arch, params, ws.energy_wiring);
  for (const energy_term& term : ws.energy_wiring) {
    const std::span<const double> a = layer_of(state, term.a);
    switch (term.which) {
      case energy_term::kind::product:
        layer_sums(t, *term.weights, layer_of(state, term.b), ws);
        add_products(G, a, t);
        break;
      case energy_term::kind::bias: add_products(G, a, bias_of(params, term.a).data()); break;
      case energy_term::kind::pair:
        G += pair_energy(a.data(), params.modspec_top_mean(term.a.m), layer_of(state, term.b).data(),
                         params.modspec_top_mean(term.b.m), w.pair_weight(term.a.m, term.b.m));
        break;
      case energy_term::kind::offset: G += offset_energy(a.data(), a.size(), w.modality_offset[term.a.m]); break;
    }
  }
  result[index] = result[index] - G;
}

}  // namespace zornak
