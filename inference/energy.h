// The system energy of one network state.
#pragma once

#include <span>

#include "core/layout.h"
#include "inference/mean_field.h"

namespace zornak {

// The pair term of the energy for top layers h_m and h_q (T values each):
// lambda * (sum over u of (h_q - mu_q)(h_m - mu_m))^2, u ascending.
double pair_energy(const double* h_m, std::span<const double> mu_m, const double* h_q, std::span<const double> mu_q,
                   double pair_weight);
// The offset term: offset * (1 - sum of the squares of top), u ascending.
double offset_energy(const double* top, size_t size, double offset);

// Adds the energy E of the state to result[index] (result[index] -= G, with G
// the negative energy). Uses ws.net as scratch.
void compute_energy_of_the_system(std::span<double> result, int index, const network_state& state,
                                  const parameter_set& params, const architecture& arch, pass_workspace& ws);

}  // namespace zornak
