// Deterministic mean-field inference: the up and down passes over one network
// state, the unit activations, the unit norm of a top layer, and the loaders
// that put a sample, a particle or a label into a state.
#pragma once

#include <iosfwd>
#include <span>
#include <vector>

#include "core/layout.h"
#include "inference/topology.h"
#include "model/aligned_doubles.h"

namespace zornak {

class thread_team;

// One input of a layer's net input: z[u] += sum over r of weights[r][u] * inputs[r].
struct layer_term {
  const matrix_view* weights = nullptr;
  const double* inputs = nullptr;
};

// Scratch space of the passes and the energy for one worker, sized once from
// the architecture; the passes allocate nothing. With a team, the outputs of
// every layer are shared among its members (each output keeps its order of
// additions, so the results do not depend on the team's size).
struct pass_workspace {
  pass_workspace(const architecture& arch, int classes, std::ostream& info, thread_team* team = nullptr);

  aligned_doubles net;                     // net inputs of one layer (or class sums)
  std::vector<net_term> wiring;            // the terms of the layer being computed (topology.h)
  std::vector<layer_term> terms;           // the same terms with the state's values
  std::vector<energy_term> energy_wiring;  // the terms of the energy (topology.h)
  std::vector<double> partner_deviation;   // [q][r]: s_q[r] - mu_q[r]
  std::vector<double> partner_suffix;      // [q][r]: sum over k >= r of deviation * (p[k] - mu_m[k])
  std::vector<double> partner_prefix;      // [q]: the same sum over the units already updated
  std::vector<std::span<double>> tops;     // the top layer of every modality of the state being updated
  double top_norm = 0;                     // the norm of the last top layer before update_top_layer rescaled it
  // When set for modality m: the net input of its first layer in an up pass
  // without the term of the layer above (bias, class and visible terms), which
  // is the same in every clamped up pass of a sample; go_up then adds only
  // the term from above.
  std::vector<const double*> first_layer_input;
  std::ostream* info;  // receives "\nsum is ..." lines
  thread_team* team;   // null: everything on the calling thread
};

// z = bias + the terms of ws.terms in order, then, unless out is empty,
// out[u] = logistic_sigmoid(z[u]). Shared among the team's members by output
// columns when the layer is large enough to be worth it.
void compute_layer(pass_workspace& ws, double* z, std::span<const double> bias, std::span<double> out);

double logistic_sigmoid(double z);       // messages 4, 5
void softmax(std::span<double> values);  // message 3
void make_modspec_hidden_unit_norm_one(std::span<double> top_layer, std::ostream& info);
void initialize_state_to_zero(network_state& state);

// The top modality-specific layer of modality m of one state, unit by unit:
// z holds the net input up to the cross-covariance term; `tops` is the top
// layer of every modality of the same state (tops[m] is updated). Ends with
// the unit norm.
void update_top_layer(int m, const double* z, std::span<const std::span<double>> tops, const parameter_set& params,
                      pass_workspace& ws, bool up_pass);

// The passes of topology.h over one state: every layer from its net input
// through the logistic function, the top layers through update_top_layer,
// the class layer through the softmax.
void go_up(network_state& state, const parameter_set& params, const architecture& arch, pass_workspace& ws,
           prediction_mode mode);
void go_down(network_state& state, const parameter_set& params, const architecture& arch, pass_workspace& ws,
             prediction_mode mode);

// Copies item i of source (samples of a set or the visible part of the
// particles) into the visible layer (message 6).
void load_fantasy_to_visible_nodes(int i, const modality_rows& source, network_state& state);
// Sample batch_table[b][k] - 1 of the set into the visible layer (7, 8) and
// its label, one-hot, into the class layer (9, 10).
void load_input_to_visible_nodes(const batch_table& batches, int b, int k, const sample_set& samples,
                                 network_state& state);
void load_input_to_class_nodes(const batch_table& batches, int b, int k, const sample_set& samples,
                               network_state& state);

}  // namespace zornak
