// The model's sizes and the storage of its parameters, states and data sets.
//
// Storage is contiguous: a weight matrix is one row-major block, rows on the
// lower (visible) side or the class, columns on the upper side. The ten
// learnable arrays live in one flat block of doubles, in the order of the
// parameter file, with a named view per array; statistics and parameter
// changes use the same layout, so zeroing, the momentum step and the update
// are single loops and weight decay applies to one leading range.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace zornak {

// Sizes read from the architecture file, plus the bounds given as options.
//   M  modalities; V[m] visible nodes; L[m] modality-specific layers (1..G);
//   H[m][l] nodes of layer l of modality m (l = 0 next to the visible nodes);
//   J  joint layers; N[j] nodes of joint layer j (j = 0 next to the top
//   modality-specific layers). The top layers of all modalities have T nodes.
struct architecture {
  int modalities = 0;                           // M
  int max_modspec_layers = 0;                   // G
  int joint_layers = 0;                         // J
  std::vector<int> visible_nodes;               // V[m]
  std::vector<std::string> visible_type;        // per modality: "scaled" keeps the values as given
  std::vector<std::string> train_file;          // sample file of the training set
  std::vector<std::string> test_file;           // sample file of the test set
  std::vector<int> modspec_layers;              // L[m]
  std::vector<std::vector<int>> modspec_nodes;  // H[m][l], l < L[m]
  std::vector<int> joint_nodes;                 // N[j]

  int top(int m) const { return modspec_layers[m] - 1; }
  int top_size() const { return modspec_nodes[0][top(0)]; }  // T
  // Rows of modspec_weights[m][l]: V[m] for l = 0, H[m][l-1] above.
  int modspec_rows(int m, int l) const { return l == 0 ? visible_nodes[m] : modspec_nodes[m][l - 1]; }
  // Columns of modspec_weights[m][l]: H[m][l] below the top, N[0] for l = L[m].
  int modspec_cols(int m, int l) const { return l < modspec_layers[m] ? modspec_nodes[m][l] : joint_nodes[0]; }
  int largest_layer() const;  // the largest of all V, H and N
};

// A row-major matrix inside a larger block: element (r, c) at data[r * cols + c].
// A const view reads: its rows and elements are const. Whatever writes
// through a view takes a non-const one.
struct matrix_view {
  double* data = nullptr;
  int rows = 0;
  int cols = 0;

  double* row(int r) { return data + static_cast<size_t>(r) * static_cast<size_t>(cols); }
  const double* row(int r) const { return data + static_cast<size_t>(r) * static_cast<size_t>(cols); }
  double& at(int r, int c) { return row(r)[c]; }
  double at(int r, int c) const { return row(r)[c]; }
};

// The ten learnable arrays (or a statistics set of the same shape).
//   modspec_weights[m][l]        l = 0..L[m]: V[m] x H[m][0], H[m][l-1] x H[m][l], T x N[0]
//   joint_weights[j]             j = 0..J-2: N[j] x N[j+1]
//   class_modspec_weights[m][l]  l = 0..L[m]-1: C x H[m][l]
//   class_joint_weights[j]       j = 0..J-1: C x N[j]
//   visible_bias[m] (V[m]), class_bias (C), modspec_bias[m][l] (H[m][l]),
//   joint_bias[j] (N[j]), modality_offset (M),
//   crosscov_weights[p] (M-1-p values; pair {p, q}, p < q, at [p][q-p-1]).
// The views point into `values`; the record can be moved but not copied.
struct learnable_arrays {
  learnable_arrays(const architecture& arch, int classes);
  learnable_arrays(const learnable_arrays&) = delete;
  learnable_arrays& operator=(const learnable_arrays&) = delete;
  learnable_arrays(learnable_arrays&&) = default;
  learnable_arrays& operator=(learnable_arrays&&) = default;

  std::vector<double> values;
  size_t weight_count = 0;  // values[0, weight_count) are the four weight arrays

  std::vector<std::vector<matrix_view>> modspec_weights;
  std::vector<matrix_view> joint_weights;
  std::vector<std::vector<matrix_view>> class_modspec_weights;
  std::vector<matrix_view> class_joint_weights;
  std::vector<std::span<double>> visible_bias;
  std::span<double> class_bias;
  std::vector<std::vector<std::span<double>>> modspec_bias;
  std::vector<std::span<double>> joint_bias;
  std::span<double> modality_offset;
  std::vector<std::span<double>> crosscov_weights;

  // Weight of the unordered pair of modalities {p, q}, p != q.
  double pair_weight(int p, int q) const {
    return p < q ? crosscov_weights[p][q - p - 1] : crosscov_weights[q][p - q - 1];
  }
};

using statistics_set = learnable_arrays;

// Sets every element of the ten arrays to 0.0.
void initialize_parameters_to_zero(learnable_arrays& arrays);

// Transposed copies of the weight matrices, for the sums that would otherwise
// run along a row: modspec[m][l] is H[m][l] x V[m] (or the transposes of the
// other shapes), and so on. Refreshed from the learnable arrays after every
// change of the weights.
struct transposed_weights {
  transposed_weights(const architecture& arch, int classes);
  transposed_weights(const transposed_weights&) = delete;
  transposed_weights& operator=(const transposed_weights&) = delete;
  transposed_weights(transposed_weights&&) = default;
  transposed_weights& operator=(transposed_weights&&) = default;

  std::vector<double> values;
  std::vector<std::vector<matrix_view>> modspec_weights;
  std::vector<matrix_view> joint_weights;
  std::vector<std::vector<matrix_view>> class_modspec_weights;
  std::vector<matrix_view> class_joint_weights;
};

// The learnable arrays with the running statistics of the top layers.
struct parameter_set {
  parameter_set(const architecture& arch, int classes);

  learnable_arrays learnable;
  transposed_weights transposed;
  std::vector<double> top_mean_values;  // modspec_top_mean, M rows of T
  int top_size = 0;
  int mean_count = 0;

  std::span<double> modspec_top_mean(int m) {
    return {top_mean_values.data() + static_cast<size_t>(m) * top_size, static_cast<size_t>(top_size)};
  }
  std::span<const double> modspec_top_mean(int m) const {
    return {top_mean_values.data() + static_cast<size_t>(m) * top_size, static_cast<size_t>(top_size)};
  }
  // Must follow every change of the weights (reading, update, QR step).
  void refresh_transposed();
};

// One set of unit values: visible_state[m] (V[m]), class_state (C),
// modspec_state[m][l] (H[m][l]), joint_state[j] (N[j]).
struct network_state {
  network_state(const architecture& arch, int classes);
  network_state(const network_state&) = delete;
  network_state& operator=(const network_state&) = delete;
  network_state(network_state&&) = default;
  network_state& operator=(network_state&&) = default;

  std::vector<double> values;
  std::vector<std::span<double>> visible_state;
  std::span<double> class_state;
  std::vector<std::vector<std::span<double>>> modspec_state;
  std::vector<std::span<double>> joint_state;
};

// Rows of visible values per modality: block m holds `rows` rows of V[m]
// values. Used for the samples of a data set and the visible part of the
// fantasy particles.
struct modality_rows {
  // With `allocated` false the blocks start empty, for a reader that fills
  // them as rows arrive (read_input_samples).
  modality_rows(const architecture& arch, int rows, bool allocated = true);

  int rows = 0;
  std::vector<int> widths;                  // V[m]
  std::vector<std::vector<double>> blocks;  // [m]: rows x V[m]

  std::span<double> row(int m, int i) {
    return {blocks[m].data() + static_cast<size_t>(i) * widths[m], static_cast<size_t>(widths[m])};
  }
  std::span<const double> row(int m, int i) const {
    return {blocks[m].data() + static_cast<size_t>(i) * widths[m], static_cast<size_t>(widths[m])};
  }
};

// One data set: sample_values [m][i][v] and 0-based sample_labels [i].
struct sample_set {
  sample_set(const architecture& arch, int count, bool allocated = true)
      : sample_values(arch, count, allocated), sample_labels(allocated ? static_cast<size_t>(count) : 0, 0) {}
  int count() const { return sample_values.rows; }

  modality_rows sample_values;
  std::vector<int> sample_labels;
};

// The mini-batches: NB rows of B 1-based training sample numbers.
struct batch_table {
  int batches = 0;     // NB
  int batch_size = 0;  // B
  std::vector<int> entries;

  int at(int b, int k) const { return entries[static_cast<size_t>(b) * batch_size + k]; }
};

// The persistent chains of the free phase.
struct fantasy_particles {
  fantasy_particles(const architecture& arch, int count, int class_count)
      : fantasy_visible(arch, count),
        class_values(static_cast<size_t>(count) * class_count, 0.0),
        classes(class_count) {}
  int count() const { return fantasy_visible.rows; }
  std::span<double> fantasy_class(int p) {
    return {class_values.data() + static_cast<size_t>(p) * classes, static_cast<size_t>(classes)};
  }
  std::span<const double> fantasy_class(int p) const {
    return {class_values.data() + static_cast<size_t>(p) * classes, static_cast<size_t>(classes)};
  }

  modality_rows fantasy_visible;
  std::vector<double> class_values;  // F rows of C
  int classes = 0;
};

}  // namespace zornak
