/*
 * Turns the architecture into flat lists that other code walks: the terms of a layer's net input,
 * the steps of the two classification passes, and the terms of the energy. All of them get their
 * weights from coupling, which picks the learnable or the transposed array by which of two layers
 * is lower. record_classification_passes builds on net_terms, calling it for each layer that
 * for_each_pass_layer visits. The lists hold pointers into the parameter set, so it must stay in
 * place while they are in use. Their order is the order of floating-point additions, and
 * rearranging it can change results in the last digits.
 */
#include "inference/topology.h"

#include <algorithm>

namespace zornak {

namespace {

using kind = layer_id::kind;

// The weights through which source feeds target, two adjacent layers: the
// learnable matrix when its rows are on the source's side, its transposed
// copy when they are on the target's side.
const matrix_view& coupling(const architecture& arch, const parameter_set& params, layer_id target, layer_id source) {
  // The array is looked up as (lower, upper) in both cases. With target modspec(m, 1), the source
  // modspec(m, 0) lies below and uses the learnable array; with the roles swapped, the same pair
  // uses the transposed one.
  return lies_below(source, target) ? weight_array_between(arch, params.learnable, source, target)
                                    : weight_array_between(arch, params.transposed, target, source);
}

// The bias of a layer in arrays, const or not.
template <class Arrays>
auto& bias_in(Arrays& arrays, layer_id layer) {
  // The return type is deduced once for all cases, so every bias array must have the same element
  // type. Const arrays yield a const reference.
  switch (layer.which) {
    case kind::visible: return arrays.visible_bias[layer.m];
    case kind::class_layer: return arrays.class_bias;
    case kind::modspec: return arrays.modspec_bias[layer.m][layer.index];
    case kind::joint:
    default: return arrays.joint_bias[layer.index];
  }
}

// How high a layer lies among the layers its weight arrays link.
int height(layer_id layer) {
  // Only the comparison of heights matters, not their size. The visible and class layers share 0,
  // as no weight array links them to each other.
  switch (layer.which) {
    case kind::visible:
    case kind::class_layer: return 0;
    case kind::modspec: return 1;
    case kind::joint:
    default: return 2;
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
  // The class layer feeds hidden units in the up pass only; a down pass has no class term, even in
  // class_coupled mode.
  const bool class_feeds = up && mode == prediction_mode::class_coupled;
  switch (target.which) {
    case kind::visible: add(layer_id::modspec(target.m, 0), true); break;
    case kind::class_layer:
      // The class layer is computed last in a down pass, so these terms read the new values of
      // every hidden layer except the top joint layer, which keeps its value from the up pass.
      for (int m = 0; m < arch.modalities; ++m) {
        for (int l = 0; l < arch.modspec_layers[m]; ++l) add(layer_id::modspec(m, l), false);
      }
      for (int j = 0; j < arch.joint_layers; ++j) add(layer_id::joint(j), false);
      break;
    case kind::modspec: {
      const int m = target.m, l = target.index;
      if (class_feeds) add(layer_id::class_layer(), false);
      add(l == 0 ? layer_id::visible(m) : layer_id::modspec(m, l - 1), false);
      // With two layers in modality m, layer 0 takes the visible layer and layer 1, while layer 1
      // takes layer 0 and joint layer 0.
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
        // Joint layer 0 is where the modalities meet, so it gets one term from each modality's top
        // layer instead of a single layer below.
        for (int m = 0; m < arch.modalities; ++m) add(layer_id::modspec(m, arch.top(m)), false);
      };
      if (class_feeds) add(layer_id::class_layer(), false);
      // An up pass adds the term from above last, after those already known when the layer is
      // reached; a down pass puts it first.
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

// An upper bound for sizing buffers. The class layer has one term per hidden layer, and joint
// layer 0 at most one per modality plus the class layer and the layer above. Two modalities with
// one layer each and one joint layer give max(3, 4) = 4.
size_t most_net_terms(const architecture& arch) {
  size_t hidden_layers = static_cast<size_t>(arch.joint_layers);
  for (int L : arch.modspec_layers) hidden_layers += static_cast<size_t>(L);
  return std::max(hidden_layers, static_cast<size_t>(arch.modalities) + 2);
}

// At equal height the index decides and the modality is ignored, so the answer has meaning only
// for layers that a weight array links. A layer does not lie below itself.
bool lies_below(layer_id a, layer_id b) { return height(a) != height(b) ? height(a) < height(b) : a.index < b.index; }

std::span<double> bias_of(learnable_arrays& arrays, layer_id layer) { return bias_in(arrays, layer); }

std::span<const double> bias_of(const parameter_set& params, layer_id layer) {
  return bias_in(params.learnable, layer);
}

void record_classification_passes(const architecture& arch, const parameter_set& params, pass_record& out) {
  out.steps.clear();
  out.terms.clear();
  // Searches backwards so that the latest write wins. In the down pass, a layer that pass has
  // already computed gives 2, one computed only by the up pass gives 1, and a visible layer, which
  // has no step in class_free mode, gives 0.
  auto version_of = [&](layer_id layer) {
    for (auto step = out.steps.rbegin(); step != out.steps.rend(); ++step) {
      if (step->target == layer) return step->version;
    }
    return 0;
  };
  int version = 0;
  for (pass_direction direction : {pass_direction::up, pass_direction::down}) {
    ++version;
    for_each_pass_layer(arch, direction, prediction_mode::class_free, [&](layer_id target) {
      net_terms(arch, params, target, direction, prediction_mode::class_free, out.wiring);
      // The step keeps an index rather than a pointer, because out.terms may reallocate as it
      // grows.
      const size_t first = out.terms.size();
      for (const net_term& term : out.wiring) {
        // Swapping target and source in coupling gives the other copy of the same weights, which a
        // walk in reverse needs to go from the target back to the source.
        out.terms.push_back(
            {term.source, version_of(term.source), term.weights, &coupling(arch, params, term.source, target)});
      }
      out.steps.push_back({target, version, first, out.wiring.size()});
    });
  }
}

void energy_terms(const architecture& arch, const parameter_set& params, std::vector<energy_term>& out) {
  out.clear();
  auto product = [&](layer_id a, layer_id b) {
    // b feeds a, so the order of the arguments picks the array: a hidden layer over the one below
    // it uses the learnable weights, while the class layer as a uses the transposed copy.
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
    // Starting at m + 1 takes each pair of modalities once: three modalities give (0,1), (0,2) and
    // (1,2). Pair terms carry no weight array, so their pointer is null.
    for (int q = m + 1; q < arch.modalities; ++q) {
      out.push_back({energy_term::kind::pair, layer_id::modspec(m, L - 1), layer_id::modspec(q, arch.top(q)), nullptr});
    }
    out.push_back({energy_term::kind::offset, layer_id::modspec(m, L - 1), layer_id::modspec(m, L - 1), nullptr});
  }
  // The test j + 1 < joint_layers leaves this loop empty for a single joint layer, which still
  // gets its class and bias terms below.
  for (int j = 0; j + 1 < arch.joint_layers; ++j) product(layer_id::joint(j), layer_id::joint(j + 1));
  for (int j = 0; j < arch.joint_layers; ++j) {
    product(layer_id::class_layer(), layer_id::joint(j));
    bias(layer_id::joint(j));
  }
  bias(layer_id::class_layer());
}

}  // namespace zornak
