// A deterministic synthetic workload: architecture, data sets, batches and a
// checkpoint pair, so that a resumed run of learning_zornak is fully
// reproducible.
#pragma once

#include <string>

#include "core/layout.h"

namespace zornak::bench {

struct workload_size {
  std::string name;
  std::vector<int> visible;
  std::vector<std::vector<int>> modspec;
  std::vector<int> joint;
  int classes = 0;
  int training = 0;
  int test = 0;
  int per_class = 0;  // samples of every class in one batch: B = classes * per_class
  int fantasy = 0;
  int steps = 0;
};

// "medium": 2 modalities of 392 visible nodes, layers 256 and 256, one joint
// layer of 512, 10 classes, 6000 training and 1000 test samples, B = F = 60,
// K = 5. "fashion": the shape zornak init gives Fashion-MNIST cut into two
// halves (layers 128 and 128, a joint layer of 256, B = F = 20). "small": layers large enough to be shared among
// threads, a run of seconds. "tiny": a few units and samples, for quick comparisons. "wide": 2 modalities of 784,
// layers 1024 and 1024, a joint layer of 2048 (8 million weights, a parameter file of about 80 MB) and few samples, for
// reading.
workload_size workload_by_name(const std::string& name);
architecture workload_architecture(const workload_size& size);

// Fills params with small reproducible values (weights of scale 0.05, top
// means near 1/sqrt(T)).
void fill_workload_parameters(parameter_set& params, unsigned long long seed);

// Writes architecture.txt, the sample files, batches.csv and the checkpoint of
// epoch `checkpoint_epoch` into directory (its "out" folder), and
// arguments.txt with the options of the resumed run.
void write_workload(const workload_size& size, const std::string& directory, int checkpoint_epoch);

}  // namespace zornak::bench
