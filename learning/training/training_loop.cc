/*
 * Runs training from the starting epoch to the last one. Each batch collects the clamped and then
 * the free statistics under the same weights, turns them into a change and applies it. Each epoch
 * ends with the learning rate's decay, the mean energy, the particle and parameter files, and the
 * evaluation.
 */
#include "training_loop.h"

#include <ostream>

#include "error.h"
#include "fantasy.h"
#include "parameter_file.h"
#include "statistics.h"
#include "thread_team.h"

namespace zornak {

int flag_learning_rate = 1;

int train_MDDBM_CrossCov(const training_settings& settings, const architecture& arch, int classes,
                         const training_data& data, fantasy_particles& particles, parameter_set& params,
                         std::span<double> epoch_mean_energy, std::ostream& info) {
  const int NB = data.batches.batches;
  const int B = data.batches.batch_size;
  const int F = particles.count();
  batch_statistics statistics(arch, classes, B, F);
  statistics_set parameter_change(arch, classes);
  thread_team team(settings.threads);
  phase_workspace data_phase(arch, classes, info, &team);
  phase_workspace fantasy_phase(arch, classes, info, &team);
  const phase_settings phase{arch, settings.steps, prediction_mode::class_coupled};
  // A copy, so the decay below leaves the settings unchanged.
  update_rates rates = settings.rates;

  // Zeroed once, not per batch like the statistics: the change carries the momentum term from one
  // batch to the next, across epochs too.
  initialize_parameters_to_zero(parameter_change);
  info << "Training ZORNAK starts...\n";

  for (int e = settings.starting_epoch; e < MAXEPOCH; ++e) {
    info << "\n\nMAXEPOCH: " << MAXEPOCH << "\n\n" << format_message("\nlearning_rate: %lf\n\n", rates.learning_rate);
    // Entries before the starting epoch are left as the caller supplied them, and the span must
    // reach index MAXEPOCH - 1.
    epoch_mean_energy[e] = 0;
    for (int b = 0; b < NB; ++b) {
      info << "in epoch " << e + 1 << ", batch number " << b + 1 << ".....\n";
      initialize_parameters_to_zero(statistics.data_dependent);
      obtain_data_dependent_estimates({data.training, data.batches, b}, phase, params, statistics.data_dependent,
                                      epoch_mean_energy[e], data_phase);
      initialize_parameters_to_zero(statistics.data_independent);
      obtain_data_independent_estimates(particles, phase, params, statistics.data_independent, fantasy_phase);
      compute_modification_in_parameters(params.learnable, statistics, rates, parameter_change);
      update_parameters(params, parameter_change, arch, settings.output_path, info);
    }
    if (flag_learning_rate == 1) {
      // The factor is 0.99 after the first epoch (e = 0) and about 0.9909 after the last (e = 99).
      // It multiplies the already decayed rate.
      rates.learning_rate = (1.0 - 10.0 / (static_cast<double>(e) + 1000.0)) * rates.learning_rate;
    }
    epoch_mean_energy[e] = epoch_mean_energy[e] / static_cast<double>(NB * B);

    const std::string epoch_number = std::to_string(e + 1);
    print_fantasy_particles_to_file(settings.output_path + "/fantasy_epoch" + epoch_number + ".csv", particles);
    print_parameters_to_file(settings.output_path + "/parameters_epoch" + epoch_number + ".csv", arch, params,
                             epoch_mean_energy, e + 1);
    evaluate_and_report(settings.evaluation, arch, classes, data.training, data.test, params, e + 1, info);
    info << std::flush;  // the log keeps up with the checkpoints
  }

  // Each batch collects B samples and F particles, and each state raises the count by one: 10
  // batches of 100 samples and 100 particles give 10 * 100 * 200 = 200000. Epochs before a resume
  // are included, so the parameters must arrive with their count.
  const int expected = NB * MAXEPOCH * (F + B);
  if (params.mean_count != expected) {
    fail(format_message("49. ERROR mean count is not correct...mean_count is %d but should be %d..\n",
                        params.mean_count, expected));
  }
  info << "Training ZORNAK is done..\n";
  return MAXEPOCH;
}

}  // namespace zornak
