// Greedy layer-wise pretraining of the whole model, and the class layer fitted
// to the pretrained model's own hidden states.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "core/layout.h"
#include "pretraining/rbm.h"

namespace zornak {

struct pretraining_settings {
  rbm_schedule schedule;        // for every machine of the stack
  double class_penalty = 3e-4;  // squared-weight penalty of the class layer fit
  int class_iterations = 1000;  // most steps of the class layer fit
  std::uint64_t seed = 20261217;
  // The library's GEMM on whole mini-batches (the program), or the row
  // kernels row by row (the baseline).
  product_kernels products = product_kernels::library;
};

// Trains one restricted Boltzmann machine per layer, bottom to top: for every
// modality the visible layer to its first hidden layer, that layer to the
// next, and so on (the square matrix under a top layer kept orthonormal, as
// the learning program keeps it); then the joint layers, the first on the
// unit-norm top layers of all modalities side by side. Every epoch of every
// machine is one pass over the samples that the batch table names (with their
// repeats, so the classes keep the batches' balance).
//
// Then fits the class weights and class biases by softmax regression of the
// labels on the states that the class layer sees when the model classifies by
// probability (every hidden layer, model_state.h), and prints the training
// accuracy of that fit. The modality offsets, cross-covariance weights, running
// means and mean_count stay zero. params must be zero on entry.
//
// With a team, the products' output blocks are shared among its members; the
// result is the same bytes for any team.
void pretrain(const architecture& arch, int classes, const sample_set& training, const batch_table& batches,
              const pretraining_settings& settings, parameter_set& params, std::ostream& info,
              thread_team* team = nullptr);

}  // namespace zornak
