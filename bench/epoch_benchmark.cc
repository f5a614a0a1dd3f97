// CPU and wall seconds of every phase of a training epoch, measured on a few
// batches of the deterministic workload and scaled to a whole epoch, side by
// side for one thread and every core and for each instruction-set level; the
// rate of the training passes and of evaluation; and the projected time of
// 100 epochs of the full Fashion-MNIST shape (60000/10000 samples, the same
// architecture, B = F = 100). Then pretraining: one epoch of every machine of
// the stack over the batch file's samples (mini-batches of 10) and a step of
// the class fit, through the library products and through the row loops, and
// its time beside the learning program's.
//
//   epoch_benchmark [medium|fashion|small|tiny] [BATCHES] [EVALUATED_SAMPLES]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/workload.h"
#include "formats/batch_file.h"
#include "formats/fantasy.h"
#include "formats/parameter_file.h"
#include "formats/sample_files.h"
#include "inference/evaluation.h"
#include "inference/topology.h"
#include "model/kernels.h"
#include "model/library_products.h"
#include "model/simd.h"
#include "model/thread_team.h"
#include "pretraining/class_fit.h"
#include "pretraining/model_state.h"
#include "pretraining/rbm.h"
#include "training/qr_step.h"
#include "training/sampled_rule.h"
#include "training/statistics.h"
#include "training/update.h"

namespace zornak::bench {
namespace {

double seconds_of(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct timing {
  double cpu = 0;
  double wall = 0;
};

timing time_of(const std::function<void()>& work) {
  const double cpu = seconds_of(CLOCK_PROCESS_CPUTIME_ID), wall = seconds_of(CLOCK_MONOTONIC);
  work();
  return {seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu, seconds_of(CLOCK_MONOTONIC) - wall};
}

// Seconds of each phase per unit of work: per clamped sample, per particle,
// per batch (update, QR) and per evaluated sample.
struct unit_costs {
  timing clamped, fantasy, update, qr, evaluation;
  // The sampled rule: one batch of both phases and the class gradient, its
  // QR step in binary per batch, and an evaluated sample with its products.
  timing sampled, sampled_qr, sampled_evaluation;
};

// Multiply-adds (counted as two operations) of the passes, read off the
// wiring: every term of every layer a pass computes.
double pass_flops(const architecture& a, const parameter_set& p, pass_direction direction, prediction_mode mode,
                  const std::function<bool(layer_id)>& counted = {}) {
  double flops = 0;
  std::vector<net_term> terms;
  for_each_pass_layer(a, direction, mode, [&](layer_id target) {
    if (counted && !counted(target)) return;
    net_terms(a, p, target, direction, mode, terms);
    for (const net_term& term : terms) flops += 2.0 * term.weights->rows * term.weights->cols;
  });
  return flops;
}

double energy_flops(const architecture& a, const parameter_set& p) {
  std::vector<energy_term> terms;
  energy_terms(a, p, terms);
  double flops = 0;
  for (const energy_term& term : terms) {
    if (term.which == energy_term::kind::product) flops += 2.0 * term.weights->rows * term.weights->cols;
  }
  return flops;
}

// The operations of one batch of the sampled rule and of one evaluated sample.
struct rule_flops {
  double batch = 0;
  double sample = 0;
};

rule_flops sampled_rule_flops(const architecture& a, int classes, int B, int F, int K, int sweeps) {
  const parameter_set p(a, classes);
  double statistics = 0;  // one state's outer products
  for_each_weight_array(a, p.learnable,
                        [&](const matrix_view& w, layer_id, layer_id) { statistics += 2.0 * w.rows * w.cols; });
  const double up_coupled = pass_flops(a, p, pass_direction::up, prediction_mode::class_coupled);
  const double sweep =
      up_coupled + pass_flops(a, p, pass_direction::down, prediction_mode::class_coupled, [](layer_id l) {
        return l.which != layer_id::kind::modspec && l.which != layer_id::kind::joint;
      });
  const double classify = pass_flops(a, p, pass_direction::up, prediction_mode::class_free) +
                          pass_flops(a, p, pass_direction::down, prediction_mode::class_free);
  // The class gradient: the classification's passes, and backwards every
  // product twice (the statistic and the gradient of the layer below).
  const double batch =
      B * (K * up_coupled + energy_flops(a, p) + statistics + 3 * classify) + F * (sweeps * sweep + statistics);
  return {batch, classify + classes * (up_coupled + energy_flops(a, p))};
}

// GFLOP/s of the library's GEMM on the shape of a batch through the medium
// model's widest product: rows x 392 by 392 x 256, on the team.
double library_gemm_rate(int rows, thread_team& team) {
  std::vector<double> x(static_cast<size_t>(rows) * 392, 0.25), w(392 * 256, 0.001), z(static_cast<size_t>(rows) * 256);
  const matrix_view weights{w.data(), 392, 256};
  int repeats = 0;
  const timing t = time_of([&] {
    for (; repeats < 4000; ++repeats) library_product(z.data(), 256, weights, x.data(), 392, rows, &team);
  });
  return 2.0 * rows * 392 * 256 * repeats / t.wall * 1e-9;
}

struct bench_setup {
  workload_size size;
  architecture arch;
  std::string directory;
  sample_set* training = nullptr;
  batch_table batches;
  int batch_count = 0;
  int evaluated = 0;
};

unit_costs measure(const bench_setup& s, int threads) {
  const int C = s.size.classes;
  const architecture& a = s.arch;
  std::ostringstream info;
  parameter_set params(a, C);
  std::vector<double> energy(MAXEPOCH, 0.0);
  read_parameters_from_file(s.directory + "/out/parameters_epoch99.csv", a, params, energy, 99, info);
  fantasy_particles particles(a, s.size.fantasy, C);
  read_fantasy_particles_from_file(s.directory + "/out/fantasy_epoch99.csv", particles, info);

  thread_team team(threads);
  phase_workspace data_phase(a, C, info, &team), fantasy_phase(a, C, info, &team);
  const phase_settings phase{a, s.size.steps, prediction_mode::class_coupled};
  const int B = s.batches.batch_size, F = particles.count();
  batch_statistics statistics(a, C, B, F);
  statistics_set change(a, C);
  const std::string out = s.directory + "/out";

  unit_costs total;
  auto add = [](timing& sum, timing t) {
    sum.cpu += t.cpu;
    sum.wall += t.wall;
  };
  for (int b = 0; b < s.batch_count; ++b) {
    double energy_sum = 0;
    add(total.clamped, time_of([&] {
          obtain_data_dependent_estimates({*s.training, s.batches, b}, phase, params, statistics.data_dependent,
                                          energy_sum, data_phase);
        }));
    add(total.fantasy, time_of([&] {
          obtain_data_independent_estimates(particles, phase, params, statistics.data_independent, fantasy_phase);
        }));
    add(total.update, time_of([&] {
          compute_modification_in_parameters(params.learnable, statistics, {0.001, 0.5, 0.0002}, change);
          update_parameters(params, change, a, out, info, &team);
        }));
    add(total.qr, time_of([&] { perform_qr_decomposition_on_modspec_hidden(params, a, out, info, &team); }));
  }
  // The sampled rule on the same batches, from the same start.
  read_parameters_from_file(s.directory + "/out/parameters_epoch99.csv", a, params, energy, 99, info);
  sampled_rule rule(a, C, B, F, s.size.steps, {1, 1.0, 1}, &team, info);
  rule.start_chains(particles, params, 0);
  for (int b = 0; b < s.batch_count; ++b) {
    double energy_sum = 0;
    add(total.sampled, time_of([&] {
          initialize_parameters_to_zero(statistics.data_dependent);
          initialize_parameters_to_zero(statistics.data_independent);
          rule.estimate({*s.training, s.batches, b}, params, statistics, energy_sum);
        }));
    add(total.sampled_qr,
        time_of([&] { orthonormalize_top_matrices(params, a, qr_exchange::binary, out, info, &team); }));
  }

  sample_set evaluated(a, s.evaluated);
  for (int m = 0; m < a.modalities; ++m) {
    std::copy_n(s.training->sample_values.blocks[m].begin(), static_cast<long>(s.evaluated) * a.visible_nodes[m],
                evaluated.sample_values.blocks[m].begin());
  }
  std::copy_n(s.training->sample_labels.begin(), s.evaluated, evaluated.sample_labels.begin());
  const evaluation_settings evaluation = evaluation_in(out, threads);
  total.evaluation = time_of([&] {
    static_cast<void>(
        predict_with_minFreeEnergy_maxProb(evaluated, params, a, C, evaluation.train_paths, info, threads));
  });
  total.sampled_evaluation = time_of([&] {
    static_cast<void>(predict_with_minFreeEnergy_maxProb(evaluated, params, a, C, evaluation.train_paths, info, threads,
                                                         product_kernels::library));
  });

  auto per = [](timing t, double units) { return timing{t.cpu / units, t.wall / units}; };
  total.update.cpu -= total.qr.cpu;  // update_parameters runs the QR step too
  total.update.wall -= total.qr.wall;
  return {per(total.clamped, s.batch_count * B), per(total.fantasy, s.batch_count * F),
          per(total.update, s.batch_count),      per(total.qr, s.batch_count),
          per(total.evaluation, s.evaluated),    per(total.sampled, s.batch_count),
          per(total.sampled_qr, s.batch_count),  per(total.sampled_evaluation, s.evaluated)};
}

// Pretraining's costs: one epoch of every machine of the stack (its
// contrastive divergence and updates alone), and one step of the class fit on
// as many rows as the batch file names and as many features as the model has
// hidden units.
struct pretraining_costs {
  timing machines;
  timing class_step;
  double flops = 0;  // of the machines' epoch
};

pretraining_costs measure_pretraining(const bench_setup& s, thread_team& team, product_kernels kernels,
                                      int class_steps) {
  const architecture& a = s.arch;
  const rbm_products products{kernels, &team};
  std::vector<int> pool;
  for (int entry : s.batches.entries) pool.push_back(entry - 1);
  rbm_schedule schedule;
  schedule.epochs = 1;
  pretraining_generator generator(20261217);
  std::ostringstream info;
  pretraining_costs costs;
  auto train = [&](int visible, int hidden, bool orthonormal, std::vector<double>& data) {
    rbm machine(visible, hidden, generator);
    schedule.orthonormal = orthonormal;
    const timing t = time_of([&] { train_rbm(machine, data, pool, schedule, generator, "bench", info, products); });
    costs.machines.cpu += t.cpu;
    costs.machines.wall += t.wall;
    costs.flops += 10.0 * visible * hidden * static_cast<double>(pool.size());
    data = hidden_probabilities(machine, data, products);
  };
  const int T = a.top_size(), S = s.training->count();
  std::vector<double> joint(static_cast<size_t>(S) * a.modalities * T);
  for (int m = 0; m < a.modalities; ++m) {
    std::vector<double> data = s.training->sample_values.blocks[m];
    int width = a.visible_nodes[m];
    for (int l = 0; l < a.modspec_layers[m]; ++l) {
      train(width, a.modspec_nodes[m][l], l == a.top(m) && width == T, data);
      width = a.modspec_nodes[m][l];
    }
    for (int i = 0; i < S; ++i) {
      std::copy_n(data.begin() + static_cast<long>(i) * T, T,
                  joint.begin() + (static_cast<long>(i) * a.modalities + m) * T);
    }
  }
  int width = a.modalities * T;
  for (int j = 0; j < a.joint_layers; ++j) {
    train(width, a.joint_nodes[j], false, joint);
    width = a.joint_nodes[j];
  }
  // The class fit's features: any values of the right shape.
  const int D = hidden_unit_count(a), rows = std::min(S, static_cast<int>(pool.size()));
  std::vector<double> features(static_cast<size_t>(rows) * D);
  for (double& v : features) v = generator.uniform();
  const std::vector<int> labels(s.training->sample_labels.begin(), s.training->sample_labels.begin() + rows);
  int steps = 0;
  const timing fit = time_of([&] {
    steps = fit_softmax_regression(features, D, labels, s.size.classes, 3e-4, class_steps, kernels, &team).iterations;
  });
  costs.class_step = {fit.cpu / std::max(1, steps), fit.wall / std::max(1, steps)};
  return costs;
}

double pass_weights(const architecture& a, int classes) {
  const learnable_arrays arrays(a, classes);
  return static_cast<double>(arrays.weight_count);
}

void print_row(const char* label, timing t) { std::printf("  %-26s %9.2f %9.2f\n", label, t.cpu, t.wall); }

}  // namespace
}  // namespace zornak::bench

int main(int argc, char** argv) {
  using namespace zornak;
  using namespace zornak::bench;
  try {
    bench_setup s;
    s.size = workload_by_name(argc > 1 ? argv[1] : "medium");
    s.batch_count = argc > 2 ? std::stoi(argv[2]) : 3;
    s.evaluated = std::min(argc > 3 ? std::stoi(argv[3]) : 600, s.size.training);
    s.arch = workload_architecture(s.size);
    const std::filesystem::path directory = std::filesystem::temp_directory_path() / "zornak-epoch-benchmark";
    std::filesystem::remove_all(directory);
    s.directory = directory.string();
    write_workload(s.size, s.directory, 99);
    // The QR step writes "qrdecomp.R" into the working directory: keep it in
    // the benchmark's own folder.
    std::filesystem::current_path(directory);
    for (int m = 0; m < s.arch.modalities; ++m) {
      s.arch.train_file[m] = s.directory + "/" + s.arch.train_file[m];
    }
    std::ostringstream info;
    sample_set training(s.arch, s.size.training);
    read_input_samples(s.arch.train_file, training, s.size.classes, info);
    normalize_input_images(training.sample_values, info);
    s.training = &training;
    s.batches = obtain_minibatch_information(s.directory + "/batches.csv");
    s.batch_count = std::min(s.batch_count, s.batches.batches);

    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    const int NB = s.batches.batches, B = s.batches.batch_size, F = s.size.fantasy, K = s.size.steps;
    const int C = s.size.classes;
    const double samples = s.size.training + s.size.test;
    const double W = pass_weights(s.arch, C);
    // Multiply-adds of one epoch's training passes and of one evaluated sample.
    const double training_flops = 2 * W * (B * K + F * (2.0 * K + 1)) * NB;
    const double evaluation_flops_per_sample = 2 * W * (2.0 + 2.0 * C);
    std::printf(
        "workload %s: %.0f weights, %d batches of %d, %d particles, K = %d; measured on %d batches and %d "
        "evaluated samples\n",
        s.size.name.c_str(), W, NB, B, F, K, s.batch_count, s.evaluated);

    struct configuration {
      int threads;
      simd_level level;
    };
    std::vector<configuration> configurations;
    for (simd_level level : {simd_level::baseline, simd_level::avx2, simd_level::avx512}) {
      if (simd_level_supported(level)) configurations.push_back({cores, level});
    }
    configurations.push_back({1, best_simd_level()});
    for (const configuration& c : configurations) {
      use_simd_level(c.level);
      const unit_costs u = measure(s, c.threads);
      const timing clamped{u.clamped.cpu * B * NB, u.clamped.wall * B * NB};
      const timing fantasy{u.fantasy.cpu * F * NB, u.fantasy.wall * F * NB};
      const timing update{u.update.cpu * NB, u.update.wall * NB};
      const timing qr{u.qr.cpu * NB, u.qr.wall * NB};
      const timing evaluation{u.evaluation.cpu * samples, u.evaluation.wall * samples};
      const timing epoch{clamped.cpu + fantasy.cpu + update.cpu + qr.cpu + evaluation.cpu,
                         clamped.wall + fantasy.wall + update.wall + qr.wall + evaluation.wall};
      std::printf("\n%d thread(s), %s                cpu s    wall s   (per epoch)\n", c.threads,
                  simd_level_name(c.level));
      print_row("data-dependent phase", clamped);
      print_row("fantasy phase", fantasy);
      print_row("update", update);
      print_row("QR step", qr);
      print_row("evaluation (both sets)", evaluation);
      print_row("epoch", epoch);
      std::printf("  training passes %.1f GFLOP/s, evaluation %.1f GFLOP/s (wall)\n",
                  training_flops / (clamped.wall + fantasy.wall) * 1e-9,
                  evaluation_flops_per_sample / u.evaluation.wall * 1e-9);
      // Full Fashion-MNIST: 600 batches of B = F = 100, 70000 evaluated samples.
      const double fashion_epoch =
          600 * (100 * u.clamped.wall + 100 * u.fantasy.wall + u.update.wall + u.qr.wall) + 70000 * u.evaluation.wall;
      std::printf("  projected %d epochs of full Fashion-MNIST: %.2f h\n", MAXEPOCH, MAXEPOCH * fashion_epoch / 3600);
      // The sampled rule: its batches, the same update, its QR step in
      // binary, its evaluation through the library products.
      thread_team team(c.threads);
      const double gemm = library_gemm_rate(B, team);
      const rule_flops flops = sampled_rule_flops(s.arch, C, B, F, K, 1);
      const timing sampled{u.sampled.cpu * NB, u.sampled.wall * NB};
      const timing sampled_qr{u.sampled_qr.cpu * NB, u.sampled_qr.wall * NB};
      const timing sampled_training{sampled.cpu + update.cpu + sampled_qr.cpu,
                                    sampled.wall + update.wall + sampled_qr.wall};
      const timing sampled_evaluation{u.sampled_evaluation.cpu * samples, u.sampled_evaluation.wall * samples};
      std::printf("  sampled rule (library GEMM, %d x 392 by 392 x 256: %.1f GFLOP/s wall):\n", B, gemm);
      print_row("both phases, class gradient", sampled);
      std::printf("    %.1f GFLOP/s (%.0f %% of the GEMM)\n", flops.batch / u.sampled.wall * 1e-9,
                  100 * flops.batch / u.sampled.wall * 1e-9 / gemm);
      print_row("QR step in binary", sampled_qr);
      print_row("training with update and QR", sampled_training);
      print_row("evaluation (both sets)", sampled_evaluation);
      std::printf("    %.1f GFLOP/s (%.0f %% of the GEMM)\n", flops.sample / u.sampled_evaluation.wall * 1e-9,
                  100 * flops.sample / u.sampled_evaluation.wall * 1e-9 / gemm);
      print_row("epoch with evaluation",
                {sampled_training.cpu + sampled_evaluation.cpu, sampled_training.wall + sampled_evaluation.wall});
      // Full Fashion-MNIST at this workload's batch shape: 60000 training
      // samples less a validation share of 10 %, classified every epoch with
      // the share and the 10000 test samples, or the training set every 10th.
      const double full_batches = 54000.0 / B;
      const double full_training = full_batches * (u.sampled.wall + u.update.wall + u.sampled_qr.wall);
      const double every_epoch = 76000 * u.sampled_evaluation.wall;
      const double every_tenth = (16000 + 6000) * u.sampled_evaluation.wall;
      std::printf(
          "  projected %d epochs of full Fashion-MNIST (%.0f batches of %d): training %.2f h, evaluation %.2f h "
          "(the training set every 10th epoch: %.2f h)\n",
          MAXEPOCH, full_batches, B, MAXEPOCH * full_training / 3600, MAXEPOCH * every_epoch / 3600,
          MAXEPOCH * every_tenth / 3600);

      // Pretraining at its defaults (50 epochs of mini-batches of 10, a
      // class fit of at most 1000 steps), beside the learning program's
      // epochs with every evaluation.
      const double gemm_10 = library_gemm_rate(10, team);
      const pretraining_costs library = measure_pretraining(s, team, product_kernels::library, 30);
      const pretraining_costs rows = measure_pretraining(s, team, product_kernels::exact, 5);
      std::printf("  pretraining (library GEMM, 10 x 392 by 392 x 256: %.1f GFLOP/s wall)    cpu s    wall s\n",
                  gemm_10);
      print_row("epoch of the machines", library.machines);
      std::printf("    %.1f GFLOP/s (%.0f %% of the GEMM)\n", library.flops / library.machines.wall * 1e-9,
                  100 * library.flops / library.machines.wall * 1e-9 / gemm_10);
      print_row("the same by rows", rows.machines);
      std::printf("    %.1f GFLOP/s; the library %.1f times faster (cpu)\n", rows.flops / rows.machines.wall * 1e-9,
                  rows.machines.cpu / library.machines.cpu);
      print_row("class fit step", library.class_step);
      print_row("the same by rows", rows.class_step);
      const timing learning_epoch{sampled_training.cpu + sampled_evaluation.cpu,
                                  sampled_training.wall + sampled_evaluation.wall};
      auto pretraining_of = [](const pretraining_costs& costs, double scale) {
        return timing{scale * (50 * costs.machines.cpu + 1000 * costs.class_step.cpu),
                      scale * (50 * costs.machines.wall + 1000 * costs.class_step.wall)};
      };
      const timing ours = pretraining_of(library, 1), theirs = pretraining_of(rows, 1);
      std::printf(
          "  50 pretraining epochs and 1000 class fit steps: %.1f s cpu (by rows %.1f), %.3f of the learning "
          "program's %d epochs (by rows %.3f, cpu)\n",
          ours.cpu, theirs.cpu, ours.cpu / (MAXEPOCH * learning_epoch.cpu), MAXEPOCH,
          theirs.cpu / (MAXEPOCH * learning_epoch.cpu));
      // Full Fashion-MNIST: 54000 samples in the batches (a validation share
      // of 10 %), every cost in proportion to the samples.
      const double full = 54000.0 / static_cast<double>(s.batches.entries.size());
      const timing full_ours = pretraining_of(library, full), full_theirs = pretraining_of(rows, full);
      std::printf(
          "  projected pretraining of full Fashion-MNIST (50 epochs, 1000 class fit steps): %.1f min cpu, %.1f min "
          "wall (by rows %.1f min cpu)\n",
          full_ours.cpu / 60, full_ours.wall / 60, full_theirs.cpu / 60);
    }
    std::filesystem::current_path(directory.parent_path());
    std::filesystem::remove_all(directory);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
