// greedy_layerwise_pretraining: initial parameters for learning_zornak.
//
// Trains one restricted Boltzmann machine per layer, bottom to top: for every
// modality the visible layer to its first hidden layer, that layer to the
// next, and so on; then the joint layers, the first on the unit-norm top
// layers of all modalities side by side (as the model's joint layer sees
// them). Writes "<out>/initial_parameters.csv" with mean_count 0; the class
// weights and biases, the modality offsets, the cross-covariance weights and
// the running means start at zero.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "architecture_file.h"
#include "batch_file.h"
#include "error.h"
#include "parameter_file.h"
#include "rbm.h"
#include "sample_files.h"
#include "stage_options.h"

namespace zornak {
namespace {

struct pretraining_options : stage_options {
  int epochs = 0;  // -p
};

pretraining_options parse_options(int argc, char** argv) {
  pretraining_options o;
  parse_stage_options(argc, argv, "p:", o, [&o](int letter, const char* value) {
    if (letter == 'p') o.epochs = decimal_to_int(value);
  });
  const bool valid = o.modalities > 0 && o.classes > 0 && o.training_samples > 0 && o.max_modspec_layers > 0 &&
                     o.hidden_layers > o.max_modspec_layers && o.epochs > 0 && o.learning_rate > 0 && o.momentum >= 0 &&
                     o.weight_decay >= 0 && !o.architecture_file.empty() && !o.batch_file.empty() &&
                     !o.output_path.empty();
  if (!valid) fail("1. ERROR in given input..\n");
  return o;
}

// Every top layer scaled to unit Euclidean norm, as the model keeps them.
void normalize_rows(std::vector<double>& rows, int width) {
  for (size_t start = 0; start < rows.size(); start += static_cast<size_t>(width)) {
    double sum = 0;
    for (int u = 0; u < width; ++u) sum += rows[start + u] * rows[start + u];
    const double norm = std::sqrt(sum);
    if (norm > 0) {
      for (int u = 0; u < width; ++u) rows[start + u] /= norm;
    }
  }
}

void copy_weights(const rbm& machine, int first_row, const matrix_view& target) {
  for (int r = 0; r < target.rows; ++r) {
    for (int u = 0; u < target.cols; ++u) {
      target.at(r, u) = machine.weights[static_cast<size_t>(first_row + r) * machine.hidden + u];
    }
  }
}

int run(const pretraining_options& o, std::ostream& info) {
  const architecture arch =
      read_architecture_file(o.architecture_file, o.modalities, o.max_modspec_layers, o.joint_layers());
  check_hidden_architecture_for_MDDBM_CrossCov(arch);
  sample_set training(arch, o.training_samples);
  read_input_samples(arch.train_file, training, o.classes, info);
  normalize_input_images(training.sample_values, info);
  const batch_table batches = obtain_minibatch_information(o.batch_file);

  const rbm_settings settings{o.epochs, o.learning_rate, o.momentum, o.weight_decay};
  pretraining_generator generator(20261217);
  parameter_set params(arch, o.classes);
  learnable_arrays& p = params.learnable;
  const int M = arch.modalities, T = arch.top_size(), S = o.training_samples;

  std::vector<double> joint_input(static_cast<size_t>(S) * M * T);
  for (int m = 0; m < M; ++m) {
    std::vector<double> data = training.sample_values.blocks[m];
    int width = arch.visible_nodes[m];
    for (int l = 0; l < arch.modspec_layers[m]; ++l) {
      rbm machine(width, arch.modspec_nodes[m][l], generator);
      train_rbm(machine, data, batches, settings, generator,
                "modality " + std::to_string(m + 1) + " layer " + std::to_string(l + 1), info);
      copy_weights(machine, 0, p.modspec_weights[m][l]);
      if (l == 0) std::copy(machine.visible_bias.begin(), machine.visible_bias.end(), p.visible_bias[m].begin());
      std::copy(machine.hidden_bias.begin(), machine.hidden_bias.end(), p.modspec_bias[m][l].begin());
      data = hidden_probabilities(machine, data);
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
    train_rbm(machine, data, batches, settings, generator, "joint layer " + std::to_string(j + 1), info);
    if (j == 0) {
      for (int m = 0; m < M; ++m) copy_weights(machine, m * T, p.modspec_weights[m][arch.modspec_layers[m]]);
    } else {
      copy_weights(machine, 0, p.joint_weights[j - 1]);
    }
    std::copy(machine.hidden_bias.begin(), machine.hidden_bias.end(), p.joint_bias[j].begin());
    data = hidden_probabilities(machine, data);
    width = machine.hidden;
  }

  const std::string path = o.output_path + "/initial_parameters.csv";
  print_parameters_to_file(path, arch, params, {}, 0);
  info << "Pretrained parameters written to " << path << "\n";
  return 0;
}

}  // namespace
}  // namespace zornak

int main(int argc, char** argv) {
  return zornak::run_reporting_errors(std::cout,
                                      [&] { return zornak::run(zornak::parse_options(argc, argv), std::cout); });
}
