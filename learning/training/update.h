// Parameter change with learning rate, momentum and weight decay, and the update.
#pragma once

#include "layout.h"

namespace zornak {

// change := change * momentum + (Sd / B - Si / F) * learning_rate
//           - (learning_rate * weight_decay) * W     (the last term for the four weight arrays only)
void compute_modification_in_parameters(const learnable_arrays& params, statistics_set& change, double learning_rate,
                                        double momentum, double weight_decay,
                                        const statistics_set& data_dependent_statistics,
                                        const statistics_set& data_independent_statistics, int batch_size,
                                        int fantasy_count);

// W := W + change, for every learnable parameter.
void update_parameters(learnable_arrays& params, const statistics_set& change);

}  // namespace zornak
