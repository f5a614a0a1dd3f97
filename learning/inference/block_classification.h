// Classification of a block of samples at once: every layer of every pass is
// computed for the whole block, matrix by matrix, so each weight is read once
// per block instead of once per sample. Each output element is summed in the
// same order as the one-sample passes (mean_field.h, energy.h), so the
// results are the same bits for finite weights.
#pragma once

#include <iosfwd>
#include <span>
#include <vector>

#include "layout.h"
#include "mean_field.h"

namespace zornak {

// The states of up to `capacity` samples: every layer a row-major matrix with
// one row per sample.
struct state_block {
  state_block(const architecture& arch, int classes, int capacity);

  int capacity = 0;
  std::vector<double> values;
  std::vector<matrix_view> visible_state;               // [m]: capacity x V[m]
  matrix_view class_state;                              // capacity x C
  std::vector<std::vector<matrix_view>> modspec_state;  // [m][l]: capacity x H[m][l]
  std::vector<matrix_view> joint_state;                 // [j]: capacity x N[j]
};

// Scratch space for one worker: the block's states and net inputs, and the
// one-sample workspace for the top layers and for re-running a block one
// sample at a time.
struct block_workspace {
  block_workspace(const architecture& arch, int classes, int capacity, std::ostream& info);

  state_block block;
  std::vector<double> net;            // capacity x the largest layer (or C)
  std::vector<double> visible_sums;   // [m]: capacity x H[m][0], the energy's visible term
  std::vector<double> energy_totals;  // capacity
  pass_workspace passes;
  network_state single;
};

// Samples first..first+count-1 of sample_values (count <= the block's
// capacity): row i of probabilities and energies (C values each) gets what
// classify_sample gives sample first + i. When a sample fails or prints a
// message, the block is done again one sample at a time, so errors and
// messages come in sample order exactly as without blocks.
void classify_block(int first, int count, const modality_rows& sample_values, const parameter_set& params,
                    const architecture& arch, block_workspace& ws, std::span<double> probabilities,
                    std::span<double> energies);

}  // namespace zornak
