#include "inference/topology.h"

#include <algorithm>

namespace zornak {

namespace {

using kind = layer_id::kind;

// The weights through which source feeds target, two adjacent layers: the
// learnable matrix when its rows are on the source's side, its transposed
// copy when they are on the target's side.
const matrix_view& coupling(const architecture& arch, const parameter_set& params, layer_id target, layer_id source) {
  const learnable_arrays& w = params.learnable;
  const transposed_weights& wt = params.transposed;
  switch (target.which) {
    case kind::visible: return wt.modspec_weights[target.m][0];
    case kind::class_layer:
      return source.which == kind::modspec ? wt.class_modspec_weights[source.m][source.index]
                                           : wt.class_joint_weights[source.index];
    case kind::modspec: {
      const int m = target.m, l = target.index;
      if (source.which == kind::class_layer) return w.class_modspec_weights[m][l];
      const bool from_below = source.which == kind::visible || (source.which == kind::modspec && source.index < l);
      return from_below ? w.modspec_weights[m][l] : wt.modspec_weights[m][l + 1];
    }
    case kind::joint:
    default: {
      const int j = target.index;
      if (source.which == kind::class_layer) return w.class_joint_weights[j];
      if (source.which == kind::modspec) return w.modspec_weights[source.m][arch.modspec_layers[source.m]];
      return source.index < j ? w.joint_weights[j - 1] : wt.joint_weights[j];
    }
  }
}

}  // namespace

void net_terms(const architecture& arch, const parameter_set& params, layer_id target, pass_direction direction,
               prediction_mode mode, std::vector<net_term>& out) {
  out.clear();
  auto add = [&](layer_id source, bool from_above) {
    out.push_back({&coupling(arch, params, target, source), source, from_above});
  };
  const bool up = direction == pass_direction::up;
  const bool class_feeds = up && mode == prediction_mode::class_coupled;
  switch (target.which) {
    case kind::visible: add(layer_id::modspec(target.m, 0), true); break;
    case kind::class_layer:
      for (int m = 0; m < arch.modalities; ++m) {
        for (int l = 0; l < arch.modspec_layers[m]; ++l) add(layer_id::modspec(m, l), false);
      }
      for (int j = 0; j < arch.joint_layers; ++j) add(layer_id::joint(j), false);
      break;
    case kind::modspec: {
      const int m = target.m, l = target.index;
      if (class_feeds) add(layer_id::class_layer(), false);
      add(l == 0 ? layer_id::visible(m) : layer_id::modspec(m, l - 1), false);
      add(l < arch.top(m) ? layer_id::modspec(m, l + 1) : layer_id::joint(0), true);
      break;
    }
    case kind::joint: {
      const int j = target.index;
      const bool has_above = j + 1 < arch.joint_layers;
      auto add_below = [&] {
        if (j > 0) {
          add(layer_id::joint(j - 1), false);
          return;
        }
        for (int m = 0; m < arch.modalities; ++m) add(layer_id::modspec(m, arch.top(m)), false);
      };
      if (class_feeds) add(layer_id::class_layer(), false);
      if (up) {
        add_below();
        if (has_above) add(layer_id::joint(j + 1), true);
      } else {
        if (has_above) add(layer_id::joint(j + 1), true);
        add_below();
      }
      break;
    }
  }
}

size_t most_net_terms(const architecture& arch) {
  size_t hidden_layers = static_cast<size_t>(arch.joint_layers);
  for (int L : arch.modspec_layers) hidden_layers += static_cast<size_t>(L);
  return std::max(hidden_layers, static_cast<size_t>(arch.modalities) + 2);
}

std::span<const double> bias_of(const parameter_set& params, layer_id layer) {
  const learnable_arrays& w = params.learnable;
  switch (layer.which) {
    case kind::visible: return w.visible_bias[layer.m];
    case kind::class_layer: return w.class_bias;
    case kind::modspec: return w.modspec_bias[layer.m][layer.index];
    case kind::joint:
    default: return w.joint_bias[layer.index];
  }
}

void energy_terms(const architecture& arch, const parameter_set& params, std::vector<energy_term>& out) {
  out.clear();
  auto product = [&](layer_id a, layer_id b) {
    out.push_back({energy_term::kind::product, a, b, &coupling(arch, params, a, b)});
  };
  auto bias = [&](layer_id a) { out.push_back({energy_term::kind::bias, a, a, nullptr}); };
  for (int m = 0; m < arch.modalities; ++m) {
    const int L = arch.modspec_layers[m];
    for (int k = 0; k < L; ++k) {
      product(layer_id::modspec(m, k), k == 0 ? layer_id::visible(m) : layer_id::modspec(m, k - 1));
    }
    product(layer_id::joint(0), layer_id::modspec(m, L - 1));
    for (int l = 0; l < L; ++l) {
      product(layer_id::class_layer(), layer_id::modspec(m, l));
      bias(layer_id::modspec(m, l));
    }
    bias(layer_id::visible(m));
    for (int q = m + 1; q < arch.modalities; ++q) {
      out.push_back({energy_term::kind::pair, layer_id::modspec(m, L - 1), layer_id::modspec(q, arch.top(q)), nullptr});
    }
    out.push_back({energy_term::kind::offset, layer_id::modspec(m, L - 1), layer_id::modspec(m, L - 1), nullptr});
  }
  for (int j = 0; j + 1 < arch.joint_layers; ++j) product(layer_id::joint(j), layer_id::joint(j + 1));
  for (int j = 0; j < arch.joint_layers; ++j) {
    product(layer_id::class_layer(), layer_id::joint(j));
    bias(layer_id::joint(j));
  }
  bias(layer_id::class_layer());
}

}  // namespace zornak
