#include "pretraining/model_state.h"

#include <algorithm>
#include <cmath>

#include "inference/mean_field.h"
#include "inference/topology.h"
#include "model/kernels.h"

namespace zornak {

namespace {

// The logistic function without the model's checks: a non-finite value goes
// through, and the parameter file refuses to hold what it produces (message
// 59) instead of a pass stopping half-way.
double sigmoid(double z) { return 1 / (1 + std::exp(-z)); }

// t[u] = sqrt(t[u]^2 / sum of squares); an all-zero layer stays zero, silently.
void unit_norm(std::span<double> top) {
  double sum = 0;
  for (double t : top) sum += std::pow(t, 2.0);
  for (double& t : top) {
    t = std::sqrt(std::pow(t, 2.0) / sum);
    if (!std::isfinite(t)) t = 0;
  }
}

// The model's classification passes (topology.h, prediction_mode::class_free)
// up to the hidden layers, with the units computed as above and the top
// layers without their cross-covariance term, which is zero for parameters
// whose pair weights are zero, as the pretraining leaves them. The hidden
// layers must be zero on entry.
void classification_passes(const architecture& arch, const parameter_set& params, network_state& state,
                           std::vector<net_term>& wiring, std::vector<double>& net) {
  for (const pass_direction direction : {pass_direction::up, pass_direction::down}) {
    for_each_pass_layer(arch, direction, prediction_mode::class_free, [&](layer_id target) {
      if (target.which == layer_id::kind::class_layer) return;
      net_terms(arch, params, target, direction, prediction_mode::class_free, wiring);
      const std::span<const double> bias = bias_of(params, target);
      net.assign(bias.begin(), bias.end());
      for (const net_term& term : wiring) {
        add_weighted_rows(net.data(), *term.weights, layer_of(state, term.source).data());
      }
      if (target.is_top(arch)) {
        for (double& z : net) z -= params.learnable.modality_offset[target.m];
      }
      const std::span<double> layer = layer_of(state, target);
      for (size_t u = 0; u < layer.size(); ++u) layer[u] = sigmoid(net[u]);
      if (target.is_top(arch)) unit_norm(layer);
    });
  }
}

}  // namespace

int hidden_unit_count(const architecture& arch) {
  int count = 0;
  for (int m = 0; m < arch.modalities; ++m) {
    for (int l = 0; l < arch.modspec_layers[m]; ++l) count += arch.modspec_nodes[m][l];
  }
  for (int j = 0; j < arch.joint_layers; ++j) count += arch.joint_nodes[j];
  return count;
}

void flatten_hidden_state(const architecture& arch, const network_state& state, double* out) {
  for (int m = 0; m < arch.modalities; ++m) {
    for (int l = 0; l < arch.modspec_layers[m]; ++l)
      out = std::copy(state.modspec_state[m][l].begin(), state.modspec_state[m][l].end(), out);
  }
  for (int j = 0; j < arch.joint_layers; ++j)
    out = std::copy(state.joint_state[j].begin(), state.joint_state[j].end(), out);
}

std::vector<double> classification_states(const architecture& arch, int classes, const parameter_set& params,
                                          const modality_rows& samples) {
  const int D = hidden_unit_count(arch);
  std::vector<double> out(static_cast<size_t>(samples.rows) * D);
  network_state state(arch, classes);
  std::vector<net_term> wiring;
  std::vector<double> net;
  for (int i = 0; i < samples.rows; ++i) {
    initialize_state_to_zero(state);
    for (int m = 0; m < arch.modalities; ++m) {
      const std::span<const double> row = samples.row(m, i);
      std::copy(row.begin(), row.end(), state.visible_state[m].begin());
    }
    classification_passes(arch, params, state, wiring, net);
    flatten_hidden_state(arch, state, out.data() + static_cast<size_t>(i) * D);
  }
  return out;
}

}  // namespace zornak
