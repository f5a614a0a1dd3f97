#include "run.h"

#include <chrono>
#include <filesystem>
#include <ostream>
#include <vector>

#include "architecture_file.h"
#include "batch_file.h"
#include "error.h"
#include "fantasy.h"
#include "parameter_file.h"
#include "qr_step.h"
#include "sample_files.h"
#include "simd.h"
#include "text_io.h"
#include "thread_team.h"
#include "training_loop.h"

namespace zornak {

namespace {

struct wall_clock_reading {
  long long seconds;
  long long milliseconds;
};

wall_clock_reading read_wall_clock() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return {ms / 1000, ms % 1000};
}

// Files of the output directory whose names start with prefix and end in ".csv".
void remove_checkpoints(const std::string& directory, const std::string& prefix) {
  std::error_code error;
  std::vector<std::filesystem::path> doomed;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - 4, 4, ".csv") == 0) {
      doomed.push_back(entry.path());
    }
  }
  for (const auto& path : doomed) std::filesystem::remove(path, error);
}

}  // namespace

int run_learning(const learning_options& options, std::ostream& info) {
  use_simd_level_from_environment();
  const int threads = threads_from_environment();
  const int C = options.classes;
  const architecture arch = read_architecture_file(options.architecture_file, options.modalities,
                                                   options.max_modspec_layers, options.joint_layers());
  check_hidden_architecture_for_MDDBM_CrossCov(arch);

  training_settings settings;
  settings.rates = {options.learning_rate, options.momentum, options.weight_decay};
  settings.steps = options.steps;
  settings.starting_epoch = options.starting_epoch;
  settings.output_path = options.output_path;
  settings.threads = threads;
  settings.evaluation = evaluation_in(options.output_path, threads);

  sample_set training(arch, options.training_samples);
  read_input_samples(arch.train_file, training, C, info);
  normalize_input_images(training.sample_values, info);
  const batch_table batches = obtain_minibatch_information(options.batch_file);
  sample_set test(arch, options.test_samples);
  read_input_samples(arch.test_file, test, C, info);
  normalize_input_images(test.sample_values, info);

  std::vector<double> epoch_mean_energy(MAXEPOCH, 0.0);
  parameter_set params(arch, C);
  fantasy_particles particles(arch, options.fantasy_particles, C);

  const wall_clock_reading start = read_wall_clock();
  const int t = options.starting_epoch;
  if (t != 0) {
    read_parameters_from_file(options.output_file("parameters_epoch" + std::to_string(t) + ".csv"), arch, params,
                              epoch_mean_energy, t, info);
    read_fantasy_particles_from_file(options.output_file("fantasy_epoch" + std::to_string(t) + ".csv"), particles,
                                     info);
  } else {
    read_parameters_from_file(options.output_file("initial_parameters.csv"), arch, params, epoch_mean_energy, 0, info);
    perform_qr_decomposition_on_modspec_hidden(params, arch, options.output_path, info);
    create_fantasy_particles(particles, arch, batches.batch_size, training.sample_labels, batches);
    normalize_input_images(particles.fantasy_visible, info);
    print_fantasy_particles_to_file(options.output_file("initial_fantasy_particles.csv"), particles);
    evaluate_and_report(settings.evaluation, arch, C, training, test, params, 0, info);
  }

  const int final_epoch =
      train_MDDBM_CrossCov(settings, arch, C, {training, test, batches}, particles, params, epoch_mean_energy, info);

  const wall_clock_reading end = read_wall_clock();
  const int elapsed = static_cast<int>(static_cast<double>(end.seconds - start.seconds) * 1000.0 +
                                       static_cast<double>(end.milliseconds - start.milliseconds));
  info << "Final epoch is " << final_epoch << "...\n";
  const std::string report = options.output_file("accuracy.ods");
  if (!append_to_file(report, format_message("\nTrainingTime:\t%d\n", elapsed))) {
    fail(format_message("57. ERROR output file can not be written %s..\n", report.c_str()));
  }
  print_parameters_to_file(options.output_file("final_parameters.csv"), arch, params, epoch_mean_energy, final_epoch);
  print_fantasy_particles_to_file(options.output_file("final_fantasy.csv"), particles);
  remove_checkpoints(options.output_path, "parameters_epoch");
  remove_checkpoints(options.output_path, "fantasy_epoch");
  info << "\nReturning from Learning ZORNAK\n";
  return 0;
}

}  // namespace zornak
