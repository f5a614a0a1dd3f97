// Parameter change with learning rate, momentum and weight decay, and the update.
#pragma once

#include <iosfwd>
#include <string>

#include "core/layout.h"
#include "training/qr_step.h"

namespace zornak {

class thread_team;

struct update_rates {
  double learning_rate = 0;
  double momentum = 0;
  double weight_decay = 0;
};

// The two phases' sums of one batch, with the number of states behind each.
struct batch_statistics {
  batch_statistics(const architecture& arch, int classes, int batch_size, int fantasy_count)
      : data_dependent(arch, classes), data_independent(arch, classes), samples(batch_size), particles(fantasy_count) {}

  statistics_set data_dependent;    // over the B samples of the batch
  statistics_set data_independent;  // over the F fantasy particles
  int samples = 0;                  // B
  int particles = 0;                // F
};

// change := change * momentum + (Sd / B - Si / F) * learning_rate
//           - (learning_rate * weight_decay) * W     (the last term for the four weight arrays only)
void compute_modification_in_parameters(const learnable_arrays& params, const batch_statistics& statistics,
                                        const update_rates& rates, statistics_set& change);

// W := W + change for every learnable parameter, then the QR step of the
// square matrices under the top layers in the given form; the transposed
// copies of the weights follow.
void update_parameters(parameter_set& params, const statistics_set& change, const architecture& arch,
                       const std::string& output_path, std::ostream& info, thread_team* team = nullptr,
                       qr_exchange qr_form = qr_exchange::r_text);

}  // namespace zornak
