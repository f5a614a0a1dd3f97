/*
 * Builds starting parameters for the model by training a stack of machines bottom to top and then
 * fitting the class layer. Each modality's samples pass through its own machines, every machine
 * training on the hidden probabilities of the one below. The top outputs, scaled to unit norm, are
 * laid side by side as input for the joint machines. Weights and hidden biases are copied into
 * params as each machine finishes, because the class fit at the end runs the model's own passes on
 * them. One generator serves all machines in turn, so their order affects the numbers.
 */
#include "pretraining/pretraining.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"
#include "pretraining/class_fit.h"
#include "pretraining/model_state.h"

namespace zornak {

namespace {

// Every row scaled to unit Euclidean norm, as the model keeps its top layers.
void normalize_rows(std::vector<double>& rows, int width) {
  for (size_t start = 0; start < rows.size(); start += static_cast<size_t>(width)) {
    double sum = 0;
    for (int u = 0; u < width; ++u) sum += std::pow(rows[start + u], 2.0);
    for (int u = 0; u < width; ++u) {
      // Squaring and taking the root drops signs, which changes nothing for probabilities: (3, 4)
      // gives (0.6, 0.8). An all-zero row divides 0 by 0, and the non-finite result is stored as
      // 0.
      const double t = std::sqrt(std::pow(rows[start + u], 2.0) / sum);
      rows[start + u] = std::isfinite(t) ? t : 0.0;
    }
  }
}

// Copies target.rows consecutive rows of the machine, starting at first_row, so one machine can
// fill several matrices. The machine's hidden count is the row stride and must match target.cols.
void copy_weights(const rbm& machine, int first_row, matrix_view& target) {
  for (int r = 0; r < target.rows; ++r) {
    for (int u = 0; u < target.cols; ++u) {
      target.at(r, u) = machine.weights[static_cast<size_t>(first_row + r) * machine.hidden + u];
    }
  }
}

// The 0-based sample numbers of the batch table, batch by batch.
std::vector<int> sample_pool(const batch_table& batches, int sample_count) {
  std::vector<int> pool;
  pool.reserve(batches.entries.size());
  for (int entry : batches.entries) {
    // Entries are 1-based; an entry of 0 is reported as index -1. Repeated entries stay in the
    // pool, so a sample named twice is trained on twice per epoch.
    if (entry < 1 || entry > sample_count)
      fail(format_message("7. ERROR in sample index computation %d..\n", entry - 1));
    pool.push_back(entry - 1);
  }
  return pool;
}

void fit_class_layer(const architecture& arch, int classes, const sample_set& training,
                     const pretraining_settings& settings, parameter_set& params, std::ostream& info,
                     thread_team* team) {
  const int D = hidden_unit_count(arch);
  const std::vector<double> states = classification_states(arch, classes, params, training.sample_values);
  const softmax_regression fit =
      fit_softmax_regression(states, D, training.sample_labels, classes, settings.class_penalty,
                             settings.class_iterations, settings.products, team);
  learnable_arrays& p = params.learnable;
  int offset = 0;
  // The fit stores features x classes while the model wants classes x units, so this transposes.
  // With 10 classes and offset 100, unit 2 of class 3 comes from weights[1023]. The calls below
  // must follow the order of flatten_hidden_state, since offset simply advances by each layer's
  // width.
  auto place = [&](matrix_view& target) {
    for (int c = 0; c < classes; ++c) {
      for (int u = 0; u < target.cols; ++u)
        target.at(c, u) = fit.weights[static_cast<size_t>(offset + u) * classes + c];
    }
    offset += target.cols;
  };
  for (int m = 0; m < arch.modalities; ++m) {
    for (int l = 0; l < arch.modspec_layers[m]; ++l) place(p.class_modspec_weights[m][l]);
  }
  for (int j = 0; j < arch.joint_layers; ++j) place(p.class_joint_weights[j]);
  std::copy(fit.bias.begin(), fit.bias.end(), p.class_bias.begin());
  params.refresh_transposed();

  int correct = 0;
  std::vector<double> scores(static_cast<size_t>(classes));
  for (int i = 0; i < training.count(); ++i) {
    softmax_regression_scores(fit, D, classes, states.data() + static_cast<size_t>(i) * D, scores.data());
    // max_element returns the first maximum, so a tie goes to the lowest class number. The
    // comparison adds 1 or 0.
    correct += std::max_element(scores.begin(), scores.end()) - scores.begin() == training.sample_labels[i];
  }
  info << format_message("Class layer fitted in %d steps: cross-entropy %lf, training accuracy %lf\n", fit.iterations,
                         fit.loss, correct * 100.0 / training.count());
}

// The samples the batch table names, each once, in the order of the set:
// the class layer is fitted to them alone, so that samples held out of the
// batches (a validation share) shape nothing before they are judged.
sample_set pool_samples(const architecture& arch, const sample_set& training, const std::vector<int>& pool) {
  std::vector<bool> named(static_cast<size_t>(training.count()), false);
  for (int s : pool) named[static_cast<size_t>(s)] = true;
  std::vector<int> chosen;
  for (int s = 0; s < training.count(); ++s) {
    if (named[static_cast<size_t>(s)]) chosen.push_back(s);
  }
  sample_set subset(arch, static_cast<int>(chosen.size()));
  for (size_t k = 0; k < chosen.size(); ++k) {
    for (int m = 0; m < arch.modalities; ++m) {
      std::span<const double> row = training.sample_values.row(m, chosen[k]);
      std::copy(row.begin(), row.end(), subset.sample_values.row(m, static_cast<int>(k)).begin());
    }
    subset.sample_labels[k] = training.sample_labels[static_cast<size_t>(chosen[k])];
  }
  return subset;
}

}  // namespace

void pretrain(const architecture& arch, int classes, const sample_set& training, const batch_table& batches,
              const pretraining_settings& settings, parameter_set& params, std::ostream& info, thread_team* team) {
  pretraining_generator generator(settings.seed);
  const rbm_products products{settings.products, team};
  learnable_arrays& p = params.learnable;
  const int M = arch.modalities, T = arch.top_size(), S = training.count();
  const std::vector<int> pool = sample_pool(batches, S);

  // Row i holds M blocks of T values, one per modality. With M = 3 and T = 4, modality 1 of sample
  // 2 starts at (2 * 3 + 1) * 4 = 28.
  std::vector<double> joint_input(static_cast<size_t>(S) * M * T);
  for (int m = 0; m < M; ++m) {
    // All samples go through the stack, not just those in the pool, so the pool's numbers remain
    // valid row indexes at every layer.
    std::vector<double> data = training.sample_values.blocks[m];
    int width = arch.visible_nodes[m];
    for (int l = 0; l < arch.modspec_layers[m]; ++l) {
      rbm machine(width, arch.modspec_nodes[m][l], generator);
      rbm_schedule schedule = settings.schedule;
      // Only a top layer whose input is also T wide has a square matrix to keep orthonormal.
      schedule.orthonormal = l == arch.top(m) && width == T;
      train_rbm(machine, data, pool, schedule, generator,
                "modality " + std::to_string(m + 1) + " layer " + std::to_string(l + 1), info, products);
      copy_weights(machine, 0, p.modspec_weights[m][l]);
      // Only the first machine's visible biases have a place in the model; higher up, a layer's
      // bias comes from the machine that has it as hidden layer.
      if (l == 0) std::copy(machine.visible_bias.begin(), machine.visible_bias.end(), p.visible_bias[m].begin());
      std::copy(machine.hidden_bias.begin(), machine.hidden_bias.end(), p.modspec_bias[m][l].begin());
      data = hidden_probabilities(machine, data, products);
      width = machine.hidden;
    }
    normalize_rows(data, T);
    for (int i = 0; i < S; ++i) {
      std::copy_n(data.begin() + static_cast<long>(i) * T, T, joint_input.begin() + (static_cast<long>(i) * M + m) * T);
    }
  }

  std::vector<double> data = std::move(joint_input);
  int width = M * T;
  for (int j = 0; j < arch.joint_layers; ++j) {
    rbm machine(width, arch.joint_nodes[j], generator);
    rbm_schedule schedule = settings.schedule;
    schedule.orthonormal = false;
    train_rbm(machine, data, pool, schedule, generator, "joint layer " + std::to_string(j + 1), info, products);
    if (j == 0) {
      // The first joint machine has M * T visible units, so its rows m * T to m * T + T - 1 belong
      // to modality m. They go into the slot after that modality's own layer matrices.
      for (int m = 0; m < M; ++m) copy_weights(machine, m * T, p.modspec_weights[m][arch.modspec_layers[m]]);
    } else {
      copy_weights(machine, 0, p.joint_weights[j - 1]);
    }
    std::copy(machine.hidden_bias.begin(), machine.hidden_bias.end(), p.joint_bias[j].begin());
    data = hidden_probabilities(machine, data, products);
    width = machine.hidden;
  }
  // The layer weights are final here; this must precede the class fit, which runs passes over
  // params.
  params.refresh_transposed();
  fit_class_layer(arch, classes, pool_samples(arch, training, pool), settings, params, info, team);
}

}  // namespace zornak
