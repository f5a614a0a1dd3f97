#include "pretraining/model_state.h"

#include <algorithm>
#include <cmath>

#include "learning/model/kernels.h"

namespace zornak {

namespace {

double sigmoid(double z) { return 1 / (1 + std::exp(-z)); }

// t[u] = sqrt(t[u]^2 / sum of squares); an all-zero layer stays zero.
void unit_norm(std::span<double> top) {
  double sum = 0;
  for (double t : top) sum += std::pow(t, 2.0);
  for (double& t : top) {
    t = std::sqrt(std::pow(t, 2.0) / sum);
    if (!std::isfinite(t)) t = 0;
  }
}

void activate(std::span<double> layer, const std::vector<double>& net) {
  for (size_t u = 0; u < layer.size(); ++u) layer[u] = sigmoid(net[u]);
}

// Net input of modality-specific layer l of modality m: bias, the layer below
// (or the visible layer), the layer above (or joint layer 0 and the offset).
void modspec_net(const architecture& arch, const parameter_set& params, const network_state& state, int m, int l,
                 std::vector<double>& net) {
  const learnable_arrays& p = params.learnable;
  const transposed_weights& t = params.transposed;
  const int top = arch.top(m);
  net.assign(p.modspec_bias[m][l].begin(), p.modspec_bias[m][l].end());
  const std::span<const double> below = l == 0 ? state.visible_state[m] : state.modspec_state[m][l - 1];
  add_weighted_rows(net.data(), p.modspec_weights[m][l], below.data());
  if (l < top) {
    add_weighted_rows(net.data(), t.modspec_weights[m][l + 1], state.modspec_state[m][l + 1].data());
  } else {
    add_weighted_rows(net.data(), t.modspec_weights[m][arch.modspec_layers[m]], state.joint_state[0].data());
    for (double& z : net) z -= p.modality_offset[m];
  }
}

// Net input of joint layer j: bias, the layer above (when there is one), the
// layer below or the top layers of all modalities.
void joint_net(const architecture& arch, const parameter_set& params, const network_state& state, int j,
               bool above_first, std::vector<double>& net) {
  const learnable_arrays& p = params.learnable;
  net.assign(p.joint_bias[j].begin(), p.joint_bias[j].end());
  auto add_above = [&] {
    if (j + 1 < arch.joint_layers) {
      add_weighted_rows(net.data(), params.transposed.joint_weights[j], state.joint_state[j + 1].data());
    }
  };
  if (above_first) add_above();
  if (j == 0) {
    for (int m = 0; m < arch.modalities; ++m) {
      add_weighted_rows(net.data(), p.modspec_weights[m][arch.modspec_layers[m]],
                        state.modspec_state[m][arch.top(m)].data());
    }
  } else {
    add_weighted_rows(net.data(), p.joint_weights[j - 1], state.joint_state[j - 1].data());
  }
  if (!above_first) add_above();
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

void classification_passes(const architecture& arch, const parameter_set& params, network_state& state) {
  std::vector<double> net(static_cast<size_t>(arch.largest_layer()));
  // Up pass: each modality bottom to top, the top layer normalized; then the
  // joint layers bottom to top.
  for (int m = 0; m < arch.modalities; ++m) {
    for (int l = 0; l < arch.modspec_layers[m]; ++l) {
      modspec_net(arch, params, state, m, l, net);
      activate(state.modspec_state[m][l], net);
    }
    unit_norm(state.modspec_state[m][arch.top(m)]);
  }
  for (int j = 0; j < arch.joint_layers; ++j) {
    joint_net(arch, params, state, j, false, net);
    activate(state.joint_state[j], net);
  }
  // Down pass: joint layers J-2..0, then each modality top to bottom, the top
  // layer normalized as soon as it is complete.
  for (int j = arch.joint_layers - 2; j >= 0; --j) {
    joint_net(arch, params, state, j, true, net);
    activate(state.joint_state[j], net);
  }
  for (int m = 0; m < arch.modalities; ++m) {
    for (int l = arch.top(m); l >= 0; --l) {
      modspec_net(arch, params, state, m, l, net);
      activate(state.modspec_state[m][l], net);
      if (l == arch.top(m)) unit_norm(state.modspec_state[m][l]);
    }
  }
}

std::vector<double> classification_states(const architecture& arch, int classes, const parameter_set& params,
                                          const modality_rows& samples) {
  const int D = hidden_unit_count(arch);
  std::vector<double> out(static_cast<size_t>(samples.rows) * D);
  network_state state(arch, classes);
  for (int i = 0; i < samples.rows; ++i) {
    std::fill(state.values.begin(), state.values.end(), 0.0);
    for (int m = 0; m < arch.modalities; ++m) {
      const std::span<const double> row = samples.row(m, i);
      std::copy(row.begin(), row.end(), state.visible_state[m].begin());
    }
    classification_passes(arch, params, state);
    flatten_hidden_state(arch, state, out.data() + static_cast<size_t>(i) * D);
  }
  return out;
}

}  // namespace zornak
