// The system energy of one network state.
#pragma once

#include <span>

#include "learning/inference/mean_field.h"
#include "learning/model/layout.h"

namespace zornak {

// Adds the energy E of the state to result[index] (result[index] -= G, with G
// the negative energy). Uses ws.net as scratch.
void compute_energy_of_the_system(std::span<double> result, int index, const network_state& state,
                                  const parameter_set& params, const architecture& arch, pass_workspace& ws);

}  // namespace zornak
