// The wiring of the network, written once: which layers a mean-field pass
// computes and in which order, which layers feed each one's net input (in the
// order their terms are added) and through which weights, and the terms of
// the energy. The one-sample passes (mean_field.h), the blocks of samples
// (block_passes.h), the sampled rule's chains, the energy (energy.h) and the
// pretraining's classification states all walk these descriptions and differ
// only in where the values of a layer live and how a layer turns its net
// input into values; the sampled rule's class gradient runs a record of the
// classification's passes (pass_record) in reverse.
#pragma once

#include <span>
#include <vector>

#include "core/layout.h"

namespace zornak {

// How the class and visible layers take part in the passes.
enum class prediction_mode {
  // Training and the class-clamped energies: the class layer feeds every
  // hidden unit in the up pass, and the down pass recomputes the visible layer.
  class_coupled = 0,
  // Classification by probability: neither; the visible layer stays as loaded
  // and the class layer only receives.
  class_free = 1,
};

enum class pass_direction { up, down };

// A layer of the network: the visible layer of modality m, the class layer,
// modality-specific layer `index` (l) of modality m, or joint layer `index` (j).
struct layer_id {
  enum class kind : unsigned char { visible, class_layer, modspec, joint };
  kind which = kind::visible;
  int m = 0;
  int index = 0;

  static layer_id visible(int m) { return {kind::visible, m, 0}; }
  static layer_id class_layer() { return {kind::class_layer, 0, 0}; }
  static layer_id modspec(int m, int l) { return {kind::modspec, m, l}; }
  static layer_id joint(int j) { return {kind::joint, 0, j}; }

  // The top modality-specific layer of its modality: its units take the
  // cross-covariance term and the unit norm.
  bool is_top(const architecture& arch) const { return which == kind::modspec && index == arch.top(m); }

  friend bool operator==(const layer_id&, const layer_id&) = default;
};

// Of two adjacent layers, whether a is the lower one: the side of the rows of
// the weight array that links them (the class and visible layers lie below
// every hidden layer, the modality-specific layers below the joint layers).
bool lies_below(layer_id a, layer_id b);

// The weight array of Arrays (learnable_arrays, transposed_weights or a
// statistics set of the same shape) that links two adjacent layers, lower
// below upper: W[m][l] above the visible layer or layer l - 1, W[m][L] from a
// top layer to joint layer 0, Q[j] from joint layer j to j + 1, U[m][l] and
// R[j] from the class layer.
template <class Arrays>
auto& weight_array_between(const architecture& arch, Arrays& arrays, layer_id lower, layer_id upper) {
  using kind = layer_id::kind;
  if (lower.which == kind::class_layer) {
    return upper.which == kind::modspec ? arrays.class_modspec_weights[upper.m][upper.index]
                                        : arrays.class_joint_weights[upper.index];
  }
  if (upper.which == kind::joint) {
    return lower.which == kind::joint ? arrays.joint_weights[lower.index]
                                      : arrays.modspec_weights[lower.m][arch.modspec_layers[lower.m]];
  }
  return arrays.modspec_weights[upper.m][upper.index];
}

// Every weight array of the model with the two layers it links, as
// visit(array, lower, upper) with the array's rows on the lower layer's side:
// per modality W[m][0..L] bottom to top, then U[m][l] (class and layer l);
// then the joint weights Q[j] (j and j+1) and R[j] (class and joint layer j).
// Arrays is learnable_arrays (or a statistics set of the same shape), const or not.
template <class Arrays, class Visit>
void for_each_weight_array(const architecture& arch, Arrays& arrays, Visit&& visit) {
  for (int m = 0; m < arch.modalities; ++m) {
    const int L = arch.modspec_layers[m];
    visit(arrays.modspec_weights[m][0], layer_id::visible(m), layer_id::modspec(m, 0));
    for (int l = 1; l < L; ++l)
      visit(arrays.modspec_weights[m][l], layer_id::modspec(m, l - 1), layer_id::modspec(m, l));
    visit(arrays.modspec_weights[m][L], layer_id::modspec(m, L - 1), layer_id::joint(0));
    for (int l = 0; l < L; ++l)
      visit(arrays.class_modspec_weights[m][l], layer_id::class_layer(), layer_id::modspec(m, l));
  }
  for (int j = 0; j + 1 < arch.joint_layers; ++j)
    visit(arrays.joint_weights[j], layer_id::joint(j), layer_id::joint(j + 1));
  for (int j = 0; j < arch.joint_layers; ++j)
    visit(arrays.class_joint_weights[j], layer_id::class_layer(), layer_id::joint(j));
}

// The values of a layer in a state (network_state: a span per layer) or in a
// block of states (state_block: a matrix per layer, a row per state).
template <class State>
auto& layer_of(State& state, layer_id layer) {
  switch (layer.which) {
    case layer_id::kind::visible: return state.visible_state[layer.m];
    case layer_id::kind::class_layer: return state.class_state;
    case layer_id::kind::modspec: return state.modspec_state[layer.m][layer.index];
    case layer_id::kind::joint:
    default: return state.joint_state[layer.index];
  }
}

// One term of a layer's net input: z[u] += sum over r of weights[r][u] * source[r].
struct net_term {
  const matrix_view* weights = nullptr;
  layer_id source;
  // The source lies above the target (a higher layer of the same stack, or
  // joint layer 0 above a top layer). An up pass reads it as it was before the
  // pass; every other term of an up pass is known before the pass reaches
  // the layer's first unit.
  bool from_above = false;
};

// The layers a pass computes, in order:
//   up:   every modality's layers bottom to top, then the joint layers bottom
//         to top;
//   down: the joint layers J-2..0 (the top joint layer keeps the value of the
//         last up pass), every modality's layers top to bottom followed, in
//         class_coupled mode, by its visible layer; then the class layer.
template <class Visit>
void for_each_pass_layer(const architecture& arch, pass_direction direction, prediction_mode mode, Visit&& visit) {
  if (direction == pass_direction::up) {
    for (int m = 0; m < arch.modalities; ++m) {
      for (int l = 0; l <= arch.top(m); ++l) visit(layer_id::modspec(m, l));
    }
    for (int j = 0; j < arch.joint_layers; ++j) visit(layer_id::joint(j));
    return;
  }
  for (int j = arch.joint_layers - 2; j >= 0; --j) visit(layer_id::joint(j));
  for (int m = 0; m < arch.modalities; ++m) {
    for (int l = arch.top(m); l >= 0; --l) visit(layer_id::modspec(m, l));
    if (mode == prediction_mode::class_coupled) visit(layer_id::visible(m));
  }
  visit(layer_id::class_layer());
}

// The terms of target's net input in a pass, in the order they are added,
// into out (cleared first; no allocation once out has the capacity):
//   modality-specific layer, up:   the class layer (class_coupled), the layer
//                                  below (or the visible layer), the layer above
//                                  (or joint layer 0);
//                            down: the layer below, the layer above;
//   joint layer j, up:   the class layer (class_coupled), the layer below (for
//                        j = 0 the top layer of every modality), the layer above;
//                  down: the layer above, then the layer below;
//   visible layer:       the first modality-specific layer;
//   class layer:         every modality-specific layer, modality by modality,
//                        then every joint layer.
void net_terms(const architecture& arch, const parameter_set& params, layer_id target, pass_direction direction,
               prediction_mode mode, std::vector<net_term>& out);

// The most terms of any layer (the class layer's: one per hidden layer).
size_t most_net_terms(const architecture& arch);

// The bias of a layer's units (in a statistics set: their statistic).
std::span<const double> bias_of(const parameter_set& params, layer_id layer);
std::span<double> bias_of(learnable_arrays& arrays, layer_id layer);

// One term of a recorded pass step: a net_term with the version of its
// source that it read, and its weights both ways.
struct recorded_term {
  layer_id source;
  int version = 0;
  const matrix_view* weights = nullptr;       // as the pass reads them: rows on the source's side
  const matrix_view* weights_back = nullptr;  // the same weights with their rows on the target's side
};

// One layer computed by a pass: the target, the version it writes and the
// terms of its net input, in the order they are added.
struct pass_step {
  layer_id target;
  int version = 0;
  size_t first_term = 0;
  size_t term_count = 0;
};

// The passes of classification by probability (prediction_mode::class_free:
// the up pass from a zero state, then the down pass), layer by layer as they
// run. A version of a layer is the pass that last wrote it: 0 before the
// passes (the visible layers as loaded, the hidden layers zero), 1 the up
// pass, 2 the down pass; a term reads the version its source had when the
// pass reached the target (the up pass reads a layer above as 0, the down
// pass the top joint layer, which it does not compute, as 1).
struct pass_record {
  std::vector<pass_step> steps;
  std::vector<recorded_term> terms;
  std::vector<net_term> wiring;  // scratch

  std::span<const recorded_term> terms_of(const pass_step& step) const {
    return std::span<const recorded_term>(terms).subspan(step.first_term, step.term_count);
  }
};

// Records the passes into out (cleared first; no allocation once it has the
// capacity).
void record_classification_passes(const architecture& arch, const parameter_set& params, pass_record& out);

// One term of the negative energy G of a state, added to G in the order of
// energy_terms:
//   product: a . t with t[u] = sum over r of weights[r][u] * b[r], t summed
//            from zero (weights: the coupling through which b feeds a);
//   bias:    a . bias_of(a);
//   pair:    lambda(a.m, b.m) * (sum over u of (h_q - mu_q)(h_m - mu_m))^2 for
//            the top layers of modalities m = a.m and q = b.m;
//   offset:  zeta[a.m] * (1 - sum of the squares of top layer a.m).
struct energy_term {
  enum class kind : unsigned char { product, bias, pair, offset };
  kind which = kind::product;
  layer_id a;
  layer_id b;
  const matrix_view* weights = nullptr;
};

// The terms of G in order, into out (cleared first):
//   per modality m: h[m][0].(W[m][0]'x[m]), h[m][k].(W[m][k]'h[m][k-1]),
//     g[0].(W[m][L]'h[m][top]); per layer y.(U h) then b.h; a.x; per partner
//     q > m the pair term; the offset term;
//   per joint layer j < J-1: g[j].(Q[j] g[j+1]); per joint layer y.(R g) then
//   d.g; finally y.e.
void energy_terms(const architecture& arch, const parameter_set& params, std::vector<energy_term>& out);

}  // namespace zornak
