// The mean-field passes and the energy for a block of states at once: every
// layer is computed for all rows of the block, matrix by matrix, so each
// weight is read once per block instead of once per row. The passes and the
// energy walk the wiring of topology.h as the one-sample ones do
// (mean_field.h, energy.h), and each output element is summed in the same
// order, so the results are the same bits for finite weights, whatever the
// team's size.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <sstream>
#include <vector>

#include "core/layout.h"
#include "inference/mean_field.h"
#include "model/library_products.h"

namespace zornak {

class thread_team;

// The states of up to `capacity` rows: every layer a row-major matrix with
// one row per state.
struct state_block {
  state_block(const architecture& arch, int classes, int capacity);

  int capacity = 0;
  std::vector<double> values;
  std::vector<matrix_view> visible_state;               // [m]: capacity x V[m]
  matrix_view class_state;                              // capacity x C
  std::vector<std::vector<matrix_view>> modspec_state;  // [m][l]: capacity x H[m][l]
  std::vector<matrix_view> joint_state;                 // [j]: capacity x N[j]
};

// One input of a block's net input: inputs (count x weights->rows) times weights.
struct block_term {
  const matrix_view* weights;
  const matrix_view* inputs;
};

// Scratch space for one worker: the block's states and net inputs, and the
// one-sample workspace for the top layers and for re-running a block one
// sample at a time. With a team, the columns of every layer are shared among
// its members.
struct block_workspace {
  block_workspace(const architecture& arch, int classes, int capacity, std::ostream& info, thread_team* team = nullptr);

  state_block block;
  std::vector<double> net;            // capacity x the largest layer (or C)
  std::vector<double> visible_sums;   // [m]: capacity x H[m][0], the energy's visible term
  std::vector<double> energy_totals;  // capacity
  pass_workspace passes;
  network_state single;
  std::vector<net_term> wiring;   // the terms of the layer being computed (topology.h)
  std::vector<block_term> terms;  // the same terms with the block's rows
  thread_team* team;
  // The products of every layer's net input and of the energy's sums; with
  // the library's, a team also shares the rows of the top layers' updates.
  product_kernels products = product_kernels::exact;
  // The top layers' scratch and messages of each share of rows (made when
  // first needed).
  struct row_share {
    row_share(const architecture& arch, int classes);
    std::ostringstream messages;
    pass_workspace passes;
  };
  std::vector<std::unique_ptr<row_share>> row_shares;
  // When set: [m][row], the norm of every top layer before its rescaling,
  // as the last pass left it.
  double* top_norms = nullptr;
  // When set: called with every layer of a pass that takes the logistic
  // function (rows 0..count-1), right after it took it.
  std::function<void(layer_id layer, matrix_view& rows, int count)> after_logistic;
};

// z (count rows of `columns`) = bias in every row, then every term added.
void block_net(double* z, int columns, std::span<const double> bias, const std::vector<block_term>& terms, int count,
               thread_team* team, product_kernels products = product_kernels::exact);

// out = logistic_sigmoid(z), element by element, for count rows (with the
// library's vectorized exponential for product_kernels::library).
void block_logistic(const double* z, matrix_view& out, int count, product_kernels products = product_kernels::exact);

// The top layer of modality m of every row, from its net input up to the
// cross-covariance term (count rows of T); norms, when given, receives the
// Euclidean norm of each row before it was rescaled to one.
void update_top_layers(int m, const double* z, const architecture& arch, const parameter_set& params,
                       block_workspace& ws, int count, bool up_pass, double* norms = nullptr);

// The net input of target in a pass (the terms of topology.h) for rows
// 0..count-1 of ws.block, into ws.net (count rows of the layer's width);
// returns the target's rows.
matrix_view& block_layer_net(layer_id target, pass_direction direction, prediction_mode mode,
                             const parameter_set& params, const architecture& arch, block_workspace& ws, int count);

// go_up of mean_field.h for rows 0..count-1 of ws.block.
void go_up_block(const parameter_set& params, const architecture& arch, block_workspace& ws, int count,
                 prediction_mode mode);

// The down pass of classification (prediction_mode::class_free): the visible
// layer stays as loaded; the class layer gets its distribution.
void go_down_block(const parameter_set& params, const architecture& arch, block_workspace& ws, int count);

// The energy of the visible term's rows, W[m][0]^T x for every modality,
// into ws.visible_sums; energy_block reads them.
void compute_visible_sums(const parameter_set& params, const architecture& arch, block_workspace& ws, int count);

// The energy of rows 0..count-1 of ws.block, term by term in the order of
// compute_energy_of_the_system, into energies[s * stride + offset]; the
// visible term comes from compute_visible_sums.
void energy_block(const parameter_set& params, const architecture& arch, block_workspace& ws, int count,
                  std::span<double> energies, size_t stride, size_t offset);

}  // namespace zornak
