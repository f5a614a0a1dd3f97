/*
 * Places the model's arrays in flat blocks of doubles and points named views into them. The
 * parameter, transposed and state types walk their arrays twice in the same order: a walk with a
 * null cursor finds the total, then the block is allocated and a second walk sets the views. The
 * order of calls in the lay_out functions is therefore the memory order, and changing it moves
 * every later array. parameter_set holds the weights in both orientations, which agree only after
 * refresh_transposed has run.
 */
#include "core/layout.h"

#include <algorithm>

namespace zornak {

namespace {

// Hands out consecutive pieces of one block. With a null base it only counts,
// so that one walk sizes the block and a second walk points the views into it.
class block_cursor {
 public:
  explicit block_cursor(double* base) : base_(base) {}

  matrix_view matrix(int rows, int cols) {
    // Widened before multiplying, so that a large matrix does not overflow int. In the counting
    // walk the view has its true shape but null data.
    return {take(static_cast<size_t>(rows) * static_cast<size_t>(cols)), rows, cols};
  }
  std::span<double> vector(int length) {
    double* start = take(static_cast<size_t>(length));
    return start == nullptr ? std::span<double>() : std::span<double>(start, static_cast<size_t>(length));
  }
  size_t used() const { return used_; }

 private:
  // Advances used_ in both modes, which keeps the two walks in step. A 3 x 2 matrix followed by a
  // vector of 4 gets offsets 0 and 6, and used() ends at 10.
  double* take(size_t count) {
    double* start = base_ == nullptr ? nullptr : base_ + used_;
    used_ += count;
    return start;
  }

  double* base_;
  size_t used_ = 0;
};

// The weight matrices in the parameter file's order; `transpose` swaps the
// shape of every matrix.
template <class Weights>
void lay_out_weights(Weights& w, const architecture& arch, int classes, block_cursor& cursor, bool transpose) {
  const int M = arch.modalities;
  const int J = arch.joint_layers;
  auto matrix = [&](int rows, int cols) { return transpose ? cursor.matrix(cols, rows) : cursor.matrix(rows, cols); };

  // Each list is emptied before it is filled, because the second walk must replace the null views
  // of the first, not append to them.
  w.modspec_weights.assign(static_cast<size_t>(M), {});
  for (int m = 0; m < M; ++m) {
    // Runs to l = L[m] inclusive: the last matrix joins the top layer to the first joint layer.
    // With V = 392, H = {256, 256} and N[0] = 512 the shapes are 392 x 256, 256 x 256 and 256 x
    // 512.
    for (int l = 0; l <= arch.modspec_layers[m]; ++l) {
      w.modspec_weights[m].push_back(matrix(arch.modspec_rows(m, l), arch.modspec_cols(m, l)));
    }
  }
  w.joint_weights.clear();
  // With a single joint layer there is no pair of neighbours and the list stays empty.
  for (int j = 0; j + 1 < J; ++j) w.joint_weights.push_back(matrix(arch.joint_nodes[j], arch.joint_nodes[j + 1]));
  w.class_modspec_weights.assign(static_cast<size_t>(M), {});
  for (int m = 0; m < M; ++m) {
    for (int l = 0; l < arch.modspec_layers[m]; ++l) {
      w.class_modspec_weights[m].push_back(matrix(classes, arch.modspec_nodes[m][l]));
    }
  }
  w.class_joint_weights.clear();
  for (int j = 0; j < J; ++j) w.class_joint_weights.push_back(matrix(classes, arch.joint_nodes[j]));
}

void lay_out_learnable(learnable_arrays& a, const architecture& arch, int classes, block_cursor& cursor) {
  const int M = arch.modalities;
  lay_out_weights(a, arch, classes, cursor, false);
  // Must be read here, after the last weight matrix and before the first bias, because it marks
  // the end of the leading weight range.
  a.weight_count = cursor.used();
  a.visible_bias.clear();
  for (int m = 0; m < M; ++m) a.visible_bias.push_back(cursor.vector(arch.visible_nodes[m]));
  a.class_bias = cursor.vector(classes);
  a.modspec_bias.assign(static_cast<size_t>(M), {});
  for (int m = 0; m < M; ++m) {
    for (int l = 0; l < arch.modspec_layers[m]; ++l)
      a.modspec_bias[m].push_back(cursor.vector(arch.modspec_nodes[m][l]));
  }
  a.joint_bias.clear();
  for (int j = 0; j < arch.joint_layers; ++j) a.joint_bias.push_back(cursor.vector(arch.joint_nodes[j]));
  a.modality_offset = cursor.vector(M);
  a.crosscov_weights.clear();
  // Row p holds the pairs {p, q} with q > p, so each unordered pair is stored once. For M = 4 the
  // rows have 3, 2 and 1 values, and pair {1, 3} is at [1][1]; for M = 1 there are none.
  for (int p = 0; p + 1 < M; ++p) a.crosscov_weights.push_back(cursor.vector(M - 1 - p));
}

// `to` must already have the swapped shape and lie in another block, as elements are written while
// `from` is still being read.
void transpose_into(const matrix_view& from, matrix_view& to) {
  for (int r = 0; r < from.rows; ++r) {
    const double* source = from.row(r);
    for (int c = 0; c < from.cols; ++c) to.at(c, r) = source[c];
  }
}

}  // namespace

int architecture::largest_layer() const {
  int largest = 0;
  for (int v : visible_nodes) largest = std::max(largest, v);
  for (const auto& layers : modspec_nodes) {
    for (int h : layers) largest = std::max(largest, h);
  }
  for (int n : joint_nodes) largest = std::max(largest, n);
  return largest;
}

learnable_arrays::learnable_arrays(const architecture& arch, int classes) {
  block_cursor counter(nullptr);
  lay_out_learnable(*this, arch, classes, counter);
  // The block gets its final size between the walks. Resizing values later could move it and leave
  // every view dangling.
  values.assign(counter.used(), 0.0);
  block_cursor cursor(values.data());
  lay_out_learnable(*this, arch, classes, cursor);
}

void initialize_parameters_to_zero(learnable_arrays& arrays) {
  std::fill(arrays.values.begin(), arrays.values.end(), 0.0);
}

transposed_weights::transposed_weights(const architecture& arch, int classes) {
  block_cursor counter(nullptr);
  lay_out_weights(*this, arch, classes, counter, true);
  values.assign(counter.used(), 0.0);
  block_cursor cursor(values.data());
  lay_out_weights(*this, arch, classes, cursor, true);
}

// Both weight sets start at zero and so agree; the first change of the weights ends that until the
// next refresh.
parameter_set::parameter_set(const architecture& arch, int classes)
    : learnable(arch, classes),
      transposed(arch, classes),
      top_mean_values(static_cast<size_t>(arch.modalities) * static_cast<size_t>(arch.top_size()), 0.0),
      top_size(arch.top_size()) {}

// Walks both sets by the same indices, which works because they were laid out from the same
// architecture and class count. Biases have no transposed copy and are not touched.
void parameter_set::refresh_transposed() {
  for (size_t m = 0; m < learnable.modspec_weights.size(); ++m) {
    for (size_t l = 0; l < learnable.modspec_weights[m].size(); ++l) {
      transpose_into(learnable.modspec_weights[m][l], transposed.modspec_weights[m][l]);
    }
    for (size_t l = 0; l < learnable.class_modspec_weights[m].size(); ++l) {
      transpose_into(learnable.class_modspec_weights[m][l], transposed.class_modspec_weights[m][l]);
    }
  }
  for (size_t j = 0; j < learnable.joint_weights.size(); ++j) {
    transpose_into(learnable.joint_weights[j], transposed.joint_weights[j]);
  }
  for (size_t j = 0; j < learnable.class_joint_weights.size(); ++j) {
    transpose_into(learnable.class_joint_weights[j], transposed.class_joint_weights[j]);
  }
}

network_state::network_state(const architecture& arch, int classes) {
  const int M = arch.modalities;
  // The same two walks as a loop: pass 0 counts and allocates at its end, pass 1 sets the views.
  // With V = {3, 2}, 2 classes, one layer of 4 per modality and a joint layer of 5, the block has
  // 20 values and the joint state starts at 15.
  for (int pass = 0; pass < 2; ++pass) {
    block_cursor cursor(pass == 0 ? nullptr : values.data());
    visible_state.clear();
    for (int m = 0; m < M; ++m) visible_state.push_back(cursor.vector(arch.visible_nodes[m]));
    class_state = cursor.vector(classes);
    modspec_state.assign(static_cast<size_t>(M), {});
    for (int m = 0; m < M; ++m) {
      for (int l = 0; l < arch.modspec_layers[m]; ++l)
        modspec_state[m].push_back(cursor.vector(arch.modspec_nodes[m][l]));
    }
    joint_state.clear();
    for (int j = 0; j < arch.joint_layers; ++j) joint_state.push_back(cursor.vector(arch.joint_nodes[j]));
    if (pass == 0) values.assign(cursor.used(), 0.0);
  }
}

// Here each modality has a block of its own. Without allocation, rows still reports row_count
// while the blocks are empty, so row() may be used only once they have been filled.
modality_rows::modality_rows(const architecture& arch, int row_count, bool allocated)
    : rows(row_count), widths(arch.visible_nodes) {
  for (int width : widths)
    blocks.emplace_back(allocated ? static_cast<size_t>(rows) * static_cast<size_t>(width) : 0, 0.0);
}

}  // namespace zornak
