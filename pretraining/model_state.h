// The hidden states that the model's class layer sees when it classifies a
// sample by probability: from a zero state, one mean-field up pass and one
// down pass (the wiring of topology.h), neither fed by the class layer and
// neither changing the visible layer. Computed for parameters whose
// cross-covariance weights are zero (as pretraining leaves them), so that the
// class layer can be fitted to exactly these states.
#pragma once

#include <vector>

#include "core/layout.h"

namespace zornak {

// Number of hidden units of the model: every modality-specific layer, then
// every joint layer.
int hidden_unit_count(const architecture& arch);

// The hidden state of state after the two passes, flattened in the class
// layer's order: modality m, layer l, unit u, then joint layer j, unit u.
void flatten_hidden_state(const architecture& arch, const network_state& state, double* out);

// The flattened classification state of every row of samples (rows x
// hidden_unit_count).
std::vector<double> classification_states(const architecture& arch, int classes, const parameter_set& params,
                                          const modality_rows& samples);

}  // namespace zornak
