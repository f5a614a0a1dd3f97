// make_workload NAME DIRECTORY [CHECKPOINT_EPOCH]: writes a deterministic
// workload for a resumed run of learning_zornak (see workload.h).
#include <cstdlib>
#include <iostream>

#include "bench/workload.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: make_workload medium|fashion|small|tiny|wide DIRECTORY [CHECKPOINT_EPOCH (default 99)]\n";
    return 2;
  }
  const int epoch = argc > 3 ? std::atoi(argv[3]) : 99;
  try {
    const zornak::bench::workload_size size = zornak::bench::workload_by_name(argv[1]);
    zornak::bench::write_workload(size, argv[2], epoch);
    // The useful work of one epoch, in sweeps over every weight: per batch
    // B * K up passes, F * (2K + 1) passes and B + F collections; per
    // evaluated sample an up and a down pass and C up passes with C energies.
    const zornak::architecture a = zornak::bench::workload_architecture(size);
    const zornak::learnable_arrays arrays(a, size.classes);
    const double B = size.classes * size.per_class, NB = size.training / B, F = size.fantasy, K = size.steps;
    const double sweeps =
        NB * (B * K + F * (2 * K + 1) + B + F + B) + (size.training + size.test) * (2.0 + 2.0 * size.classes);
    int square = 0;  // modalities whose top layer sits on a square matrix: the QR step runs for them
    for (int m = 0; m < a.modalities; ++m) square += a.modspec_rows(m, a.top(m)) == a.modspec_nodes[m][a.top(m)];
    std::cout << "qr_modalities " << square << "\nweights " << arrays.weight_count << "\nsweeps_per_epoch " << sweeps
              << "\nbatches " << NB << "\n";
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
