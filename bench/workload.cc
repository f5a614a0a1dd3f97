/*
 * Turns a named size into a complete input directory for a resumed run: architecture, samples,
 * batches, a parameter and a fantasy checkpoint, and the command line arguments. The size is first
 * expanded into an architecture, from which the files and the parameter layout are derived, so
 * they agree with each other. All random values come from generators with fixed seeds, which makes
 * the output repeatable. One generator is passed through the training samples, the test samples
 * and the particles in turn, so changing the order or the number of draws changes everything drawn
 * later.
 */
#include "bench/workload.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "core/text_io.h"
#include "formats/fantasy.h"
#include "formats/parameter_file.h"
#include "pretraining/rbm.h"

namespace zornak::bench {

// The initialisers are positional and must follow the field order of workload_size. In each size
// the training set is a whole number of batches, and there are as many particles as samples in a
// batch: medium has 10 classes * 6 per class = 60, which gives 100 batches from 6000 samples.
workload_size workload_by_name(const std::string& name) {
  if (name == "medium") return {"medium", {392, 392}, {{256, 256}, {256, 256}}, {512}, 10, 6000, 1000, 6, 60, 5};
  if (name == "fashion") return {"fashion", {392, 392}, {{128, 128}, {128, 128}}, {256}, 10, 6000, 1000, 2, 20, 5};
  if (name == "small") return {"small", {200, 160}, {{128, 128}, {128, 128}}, {256}, 4, 96, 40, 3, 12, 2};
  if (name == "tiny") return {"tiny", {6, 5}, {{4, 4}, {4}}, {3}, 3, 30, 9, 2, 6, 2};
  if (name == "wide") return {"wide", {784, 784}, {{1024, 1024}, {1024, 1024}}, {2048}, 10, 100, 20, 1, 10, 1};
  throw std::invalid_argument("unknown workload " + name + " (medium, fashion, small, tiny, wide)");
}

// Layer counts are taken from the lengths of the vectors, and the maximum covers modalities of
// unequal depth: tiny has 2 layers and 1, so it gets 2. File names carry no directory; a caller
// that runs elsewhere has to put it in front, as the epoch benchmark does.
architecture workload_architecture(const workload_size& size) {
  architecture a;
  a.modalities = static_cast<int>(size.visible.size());
  a.visible_nodes = size.visible;
  a.modspec_nodes = size.modspec;
  for (const auto& layers : size.modspec) {
    a.modspec_layers.push_back(static_cast<int>(layers.size()));
    a.max_modspec_layers = std::max(a.max_modspec_layers, static_cast<int>(layers.size()));
  }
  a.joint_nodes = size.joint;
  a.joint_layers = static_cast<int>(size.joint.size());
  for (int m = 1; m <= a.modalities; ++m) {
    a.visible_type.push_back("real");
    a.train_file.push_back("train_m" + std::to_string(m) + ".txt");
    a.test_file.push_back("test_m" + std::to_string(m) + ".txt");
  }
  return a;
}

void fill_workload_parameters(parameter_set& params, unsigned long long seed) {
  pretraining_generator generator(seed);
  // The weights occupy the first weight_count entries of the flat array; what follows them starts
  // at zero.
  for (size_t i = 0; i < params.learnable.values.size(); ++i) {
    params.learnable.values[i] = i < params.learnable.weight_count ? 0.05 * generator.gaussian() : 0.0;
  }
  // Means scatter around 1 / sqrt(top_size), the entry of a constant vector of norm one. With 256
  // top units that is 1/16, so they lie between 0.03125 and 0.09375.
  for (double& mean : params.top_mean_values) mean = (0.5 + generator.uniform()) / std::sqrt(params.top_size);
  // The values were written directly into the array, so the transposed copies have to be rebuilt
  // before a pass uses them.
  params.refresh_transposed();
}

namespace {

// Stops at the first failed write, so that a run never starts on a half-written workload
// unnoticed.
void write_or_throw(const std::string& path, std::string_view content) {
  if (!write_file(path, content)) throw std::runtime_error("cannot write " + path);
}

// Samples of class c: a class prototype per modality with noise; about half
// of the values are exactly zero, as in images.
void write_samples(const architecture& a, int count, int classes, const std::string& directory, const char* set,
                   pretraining_generator& generator) {
  for (int m = 0; m < a.modalities; ++m) {
    const int V = a.visible_nodes[m];
    // The prototypes have their own generator, seeded by modality alone, so the training and test
    // sets share the same classes although their noise differs.
    pretraining_generator prototypes(1000 + static_cast<unsigned long long>(m));
    std::vector<double> prototype(static_cast<size_t>(classes) * V);
    for (double& p : prototype) p = prototypes.uniform() < 0.5 ? 0.0 : prototypes.uniform();
    text_writer out;
    out.put_int(count);
    out.put(' ');
    out.put_int(V);
    out.put(' ');
    out.put_int(classes);
    out.put('\n');
    for (int i = 0; i < count; ++i) {
      const int c = i % classes;
      for (int v = 0; v < V; ++v) {
        const double base = prototype[static_cast<size_t>(c) * V + v];
        // A zero in the prototype stays exactly zero and draws no noise; other values are clamped
        // to 0..1 after the noise is added.
        const double value = base == 0.0 ? 0.0 : std::min(1.0, std::max(0.0, base + 0.2 * generator.gaussian()));
        out.put_fixed6(value);
        out.put(' ');
      }
      // Labels in the file count from 1, while c counts from 0.
      out.put_int(c + 1);
      out.put('\n');
    }
    write_or_throw(directory + "/" + set + "_m" + std::to_string(m + 1) + ".txt", out.text());
  }
}

}  // namespace

void write_workload(const workload_size& size, const std::string& directory, int checkpoint_epoch) {
  const architecture a = workload_architecture(size);
  std::filesystem::create_directories(directory + "/out");
  pretraining_generator generator(42);

  std::string arch_text = "number_of_modalities " + std::to_string(a.modalities) + "\n";
  for (int m = 0; m < a.modalities; ++m) {
    const std::string n = std::to_string(m + 1);
    arch_text += "visible_nodes_in_modality_" + n + " " + std::to_string(a.visible_nodes[m]) + "\n" +
                 "visible_type_modality_" + n + " real\n" + "train_file_modality_" + n + " " + a.train_file[m] + "\n" +
                 "test_file_modality_" + n + " " + a.test_file[m] + "\n" + "hidden_layers_in_modality_" + n + " " +
                 std::to_string(a.modspec_layers[m]) + "\n";
    for (int l = 0; l < a.modspec_layers[m]; ++l) {
      arch_text += "hidden_nodes_in_modality_" + n + "_layer_" + std::to_string(l + 1) + " " +
                   std::to_string(a.modspec_nodes[m][l]) + "\n";
    }
  }
  arch_text += "number_of_joint_hidden_layers " + std::to_string(a.joint_layers) + "\n";
  for (int j = 0; j < a.joint_layers; ++j) {
    arch_text +=
        "number_of_joint_hidden_nodes_layer_" + std::to_string(j + 1) + " " + std::to_string(a.joint_nodes[j]) + "\n";
  }
  write_or_throw(directory + "/architecture.txt", arch_text);
  write_samples(a, size.training, size.classes, directory, "train", generator);
  write_samples(a, size.test, size.classes, directory, "test", generator);

  // Class-balanced batches: sample i has class i % C.
  const int B = size.classes * size.per_class;
  // Integer division: samples beyond the last full batch would appear in no batch.
  const int NB = size.training / B;
  text_writer batches;
  batches.put_int(NB);
  batches.put('\t');
  batches.put_int(B);
  batches.put('\n');
  for (int b = 0; b < NB; ++b) {
    for (int k = 0; k < B; ++k) {
      // Sample numbers count from 1. With tiny, B is 6 and batch b = 1 lists samples 7 to 12; six
      // consecutive samples hold each of its 3 classes twice.
      batches.put_int(b * B + k + 1);
      batches.put('\t');
    }
    batches.put('\n');
  }
  write_or_throw(directory + "/batches.csv", batches.text());

  parameter_set params(a, size.classes);
  fill_workload_parameters(params, 7);
  // The count that checkpoint_epoch epochs would reach if each batch added its particles and its
  // samples: for medium at epoch 99, 99 * 100 * (60 + 60) = 1188000.
  params.mean_count = checkpoint_epoch * NB * (size.fantasy + B);
  std::vector<double> energy(MAXEPOCH, 0.0);
  // A steadily falling history, -1.00, -1.01 and so on, for the epochs already done.
  // checkpoint_epoch must not exceed MAXEPOCH, the length of the vector.
  for (int e = 0; e < checkpoint_epoch; ++e) energy[e] = -1.0 - 0.01 * e;
  print_parameters_to_file(directory + "/out/parameters_epoch" + std::to_string(checkpoint_epoch) + ".csv", a, params,
                           energy, checkpoint_epoch);
  fantasy_particles particles(a, size.fantasy, size.classes);
  for (int m = 0; m < a.modalities; ++m) {
    for (int p = 0; p < size.fantasy; ++p) {
      for (double& v : particles.fantasy_visible.row(m, p)) v = generator.uniform();
    }
  }
  // One-hot classes dealt out in turn, so the 60 particles of medium hold each of its 10 classes
  // six times.
  for (int p = 0; p < size.fantasy; ++p) particles.fantasy_class(p)[p % size.classes] = 1.0;
  print_fantasy_particles_to_file(directory + "/out/fantasy_epoch" + std::to_string(checkpoint_epoch) + ".csv",
                                  particles);

  // The paths are relative, so the run has to start inside the workload directory. The value of -h
  // is the deepest modality plus the joint layers, 2 + 1 = 3 for medium, and -t must name the same
  // epoch as the two checkpoint files.
  const std::string arguments =
      "-k " + std::to_string(size.steps) + " -n " + std::to_string(a.modalities) + " -h " +
      std::to_string(a.max_modspec_layers + a.joint_layers) + " -c " + std::to_string(size.classes) +
      " -a architecture.txt -r " + std::to_string(size.training) + " -s " + std::to_string(size.test) + " -f " +
      std::to_string(size.fantasy) + " -g " + std::to_string(a.max_modspec_layers) + " -e " + std::to_string(MAXEPOCH) +
      " -t " + std::to_string(checkpoint_epoch) + " -l 0.01 -m 0.5 -w 0.0002 -b batches.csv -o out\n";
  write_or_throw(directory + "/arguments.txt", arguments);
}

}  // namespace zornak::bench
