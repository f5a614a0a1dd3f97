// The run sequence of learning_zornak, after its options are accepted.
#pragma once

#include <iosfwd>

#include "learning/options.h"

namespace zornak {

// Reads the architecture, the data sets and the batch file; starts from
// "initial_parameters.csv" (t = 0) or from the checkpoint of epoch t; trains
// to epoch 100; writes the final parameters and particles and the training
// time; removes the per-epoch checkpoints. Returns the exit status (0).
int run_learning(const learning_options& options, std::ostream& info);

}  // namespace zornak
