#include "learning/inference/energy.h"

#include <algorithm>

#include "learning/model/kernels.h"
#include "learning/model/thread_team.h"

namespace zornak {

namespace {

// t[u] = sum over r of weights[r][u] * inputs[r], each t[u] summed from 0 in
// ascending r; shared among the workspace's team by columns when large.
void layer_sums(double* t, const matrix_view& weights, std::span<const double> inputs, pass_workspace& ws) {
  share_range(ws.team, weights.cols, static_cast<long>(weights.rows) * weights.cols, 16384, 64,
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

// G, term by term in a fixed order (each inner sum t with its own accumulator):
//   per modality m: h[m][0]·(W[m][0]ᵀx[m]), h[m][k]·(W[m][k]ᵀh[m][k-1]), g[0]·(W[m][L]ᵀh[m][top]);
//     per layer: y·(U h) then b·h; a·x; per partner q > m: lambda(m, q)·(sum (h_q - mu_q)(h_m - mu_m))²;
//     offset: zeta[m]·(1 - sum h[m][top]²);
//   joint: g[j]·(Q[j] g[j+1]); per layer y·(R g) then d·g; finally y·e.
void compute_energy_of_the_system(std::span<double> result, int index, const network_state& state,
                                  const parameter_set& params, const architecture& arch, pass_workspace& ws) {
  const learnable_arrays& w = params.learnable;
  const transposed_weights& wt = params.transposed;
  const int M = arch.modalities;
  double* t = ws.net.data();
  double G = 0;

  for (int m = 0; m < M; ++m) {
    const int L = arch.modspec_layers[m];
    const int top = L - 1;
    for (int k = 0; k <= L; ++k) {
      if (k == 0) {
        layer_sums(t, w.modspec_weights[m][0], state.visible_state[m], ws);
        add_products(G, state.modspec_state[m][0], t);
      } else if (k < L) {
        layer_sums(t, w.modspec_weights[m][k], state.modspec_state[m][k - 1], ws);
        add_products(G, state.modspec_state[m][k], t);
      } else {
        layer_sums(t, w.modspec_weights[m][L], state.modspec_state[m][top], ws);
        add_products(G, state.joint_state[0], t);
      }
    }
    for (int l = 0; l < L; ++l) {
      layer_sums(t, wt.class_modspec_weights[m][l], state.modspec_state[m][l], ws);  // t[c] = sum_u U[c][u] h[u]
      add_products(G, state.class_state, t);
      add_products(G, state.modspec_state[m][l], w.modspec_bias[m][l].data());
    }
    add_products(G, state.visible_state[m], w.visible_bias[m].data());

    std::span<const double> h_m = state.modspec_state[m][top];
    std::span<const double> mu_m = params.modspec_top_mean(m);
    for (int q = m + 1; q < M; ++q) {
      std::span<const double> h_q = state.modspec_state[q][arch.top(q)];
      std::span<const double> mu_q = params.modspec_top_mean(q);
      double sum = 0;
      for (size_t u = 0; u < h_m.size(); ++u) sum += (h_q[u] - mu_q[u]) * (h_m[u] - mu_m[u]);
      G += sum * sum * w.pair_weight(m, q);
    }
    double squares = 0;
    for (double h : h_m) squares += h * h;
    G += (1 - squares) * w.modality_offset[m];
  }

  for (int j = 0; j + 1 < arch.joint_layers; ++j) {
    layer_sums(t, wt.joint_weights[j], state.joint_state[j + 1], ws);  // t[u] = sum_r Q[j][u][r] g[j+1][r]
    add_products(G, state.joint_state[j], t);
  }
  for (int j = 0; j < arch.joint_layers; ++j) {
    layer_sums(t, wt.class_joint_weights[j], state.joint_state[j], ws);
    add_products(G, state.class_state, t);
    add_products(G, state.joint_state[j], w.joint_bias[j].data());
  }
  add_products(G, state.class_state, w.class_bias.data());
  result[index] = result[index] - G;
}

}  // namespace zornak
