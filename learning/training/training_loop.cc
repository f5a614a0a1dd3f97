#include "training_loop.h"

#include <ostream>

#include "error.h"
#include "fantasy.h"
#include "mean_field.h"
#include "parameter_file.h"
#include "qr_step.h"
#include "statistics.h"
#include "update.h"

namespace zornak {

int flag_learning_rate = 1;

void evaluate_and_report(const training_settings& settings, const architecture& arch, int classes,
                         const sample_set& training, const sample_set& test, const parameter_set& params, int epoch,
                         std::ostream& info) {
  const prediction_counts train = predict_with_minFreeEnergy_maxProb(
      training, params, arch, classes, settings.train_paths, info, settings.evaluation_threads);
  const prediction_counts tested = predict_with_minFreeEnergy_maxProb(test, params, arch, classes, settings.test_paths,
                                                                      info, settings.evaluation_threads);
  print_accuracy(settings.output_path + "/accuracy.ods", train.correct_by_energy, train.correct_by_probability,
                 training.count(), tested.correct_by_energy, tested.correct_by_probability, test.count(), epoch);
}

int train_MDDBM_CrossCov(const training_settings& settings, const architecture& arch, int classes,
                         const sample_set& training, const sample_set& test, const batch_table& batches,
                         fantasy_particles& particles, parameter_set& params, std::span<double> epoch_mean_energy,
                         std::ostream& info) {
  statistics_set data_dependent_statistics(arch, classes);
  statistics_set data_independent_statistics(arch, classes);
  statistics_set parameter_change(arch, classes);
  network_state data_state(arch, classes);
  network_state fantasy_state(arch, classes);
  pass_workspace ws(arch, classes, info);
  const int NB = batches.batches;
  const int B = batches.batch_size;
  const int F = particles.count();
  double learning_rate = settings.learning_rate;

  initialize_parameters_to_zero(parameter_change);
  info << "Training ZORNAK starts...\n";

  for (int e = settings.starting_epoch; e < MAXEPOCH; ++e) {
    info << "\n\nMAXEPOCH: " << MAXEPOCH << "\n\n" << format_message("\nlearning_rate: %lf\n\n", learning_rate);
    epoch_mean_energy[e] = 0;
    for (int b = 0; b < NB; ++b) {
      info << "in epoch " << e + 1 << ", batch number " << b + 1 << ".....\n";
      initialize_parameters_to_zero(data_dependent_statistics);
      obtain_data_dependent_estimates(training, batches, b, data_state, params, data_dependent_statistics, arch,
                                      settings.steps, epoch_mean_energy, e, 0, ws);
      initialize_parameters_to_zero(data_independent_statistics);
      obtain_data_independent_estimates(particles, fantasy_state, params, data_independent_statistics, arch,
                                        settings.steps, 0, ws);
      compute_modification_in_parameters(params.learnable, parameter_change, learning_rate, settings.momentum,
                                         settings.weight_decay, data_dependent_statistics, data_independent_statistics,
                                         B, F);
      update_parameters(params.learnable, parameter_change);
      perform_qr_decomposition_on_modspec_hidden(params.learnable, arch, settings.output_path, info);
      params.refresh_transposed();
    }
    if (flag_learning_rate == 1) learning_rate = (1.0 - 10.0 / (static_cast<double>(e) + 1000.0)) * learning_rate;
    epoch_mean_energy[e] = epoch_mean_energy[e] / static_cast<double>(NB * B);

    const std::string epoch_number = std::to_string(e + 1);
    print_fantasy_particles_to_file(settings.output_path + "/fantasy_epoch" + epoch_number + ".csv", particles);
    print_parameters_to_file(settings.output_path + "/parameters_epoch" + epoch_number + ".csv", arch, params,
                             epoch_mean_energy, e + 1);
    evaluate_and_report(settings, arch, classes, training, test, params, e + 1, info);
  }

  const int expected = NB * MAXEPOCH * (F + B);
  if (params.mean_count != expected) {
    fail(format_message("49. ERROR mean count is not correct...mean_count is %d but should be %d..\n",
                        params.mean_count, expected));
  }
  info << "Training ZORNAK is done..\n";
  return MAXEPOCH;
}

}  // namespace zornak
