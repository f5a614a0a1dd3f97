#include "training/training_loop.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>

#include "core/error.h"
#include "core/text_io.h"
#include "formats/fantasy.h"
#include "formats/output_directory.h"
#include "formats/parameter_file.h"
#include "model/thread_team.h"
#include "training/statistics.h"

namespace zornak {

namespace {

bool all_finite(std::span<const double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The checkpoint of `epoch`: its run state, the fantasy file and the
// parameter file. Nothing is written when a value is not finite, so
// the newest checkpoint stays the last good one.
void write_checkpoint(const training_settings& settings, int epoch, double learning_rate,
                      const statistics_set& parameter_change, const architecture& arch, const parameter_set& params,
                      const parameter_set& evaluated, const fantasy_particles& particles,
                      std::span<const double> epoch_mean_energy, const chain_snapshot& chains) {
  bool finite = std::isfinite(learning_rate) && all_finite(parameter_change.values) &&
                all_finite(params.learnable.values) && all_finite(evaluated.learnable.values) &&
                all_finite(params.top_mean_values) && all_finite(particles.class_values) &&
                all_finite(epoch_mean_energy.first(static_cast<size_t>(epoch)));
  for (const std::vector<double>& block : particles.fantasy_visible.blocks) finite = finite && all_finite(block);
  if (!finite) {
    fail(
        format_message("58. ERROR a value of the model is not finite after epoch %d: its checkpoint is not written, "
                       "the newest checkpoint is the last good one..\n",
                       epoch));
  }
  // The run state goes first: it names the pair by the digests of its texts,
  // so a kill before the pair is complete leaves the previous pair, with its
  // own state, as the newest.
  const std::string fantasy_text = format_fantasy_file(particles);
  const std::string parameters_text = format_parameter_file(arch, evaluated, epoch_mean_energy, epoch);
  const std::string state_path = run_state_path(settings.output_path, epoch);
  const std::string state =
      format_run_state(epoch, settings.identity, text_digest(parameters_text), text_digest(fantasy_text), learning_rate,
                       parameter_change, params, particles, epoch_mean_energy, chains);
  if (!write_file_atomically(state_path, state)) {
    fail(format_message("57. ERROR output file can not be written %s..\n", state_path.c_str()));
  }
  write_fantasy_file_text(settings.output_path + "/" + checkpoint_fantasy.of(epoch), fantasy_text);
  write_parameter_file_text(settings.output_path + "/" + checkpoint_parameters.of(epoch), parameters_text);
}

// The rule of the settings for these particles, its chains where the run
// starts: as the run state of a resume left them, or fresh.
std::unique_ptr<batch_rule> rule_of(const training_settings& settings, const architecture& arch, int classes,
                                    int batch_size, fantasy_particles& particles, const parameter_set& params,
                                    thread_team& team, std::ostream& info) {
  switch (settings.rule) {
    case training_rule::specified:
      return std::make_unique<specified_rule>(arch, classes, settings.steps, particles, &team, info);
    case training_rule::sampled: break;
  }
  auto sampled = std::make_unique<sampled_rule>(arch, classes, batch_size, particles.count(), settings.steps,
                                                settings.sampled, &team, info);
  if (settings.resume != nullptr && !settings.resume->chain_values.empty()) {
    sampled->restore_chains(settings.resume->chain_values, settings.resume->generator_states);
  } else {
    sampled->start_chains(particles, params, settings.starting_epoch);
  }
  return sampled;
}

}  // namespace

int train_MDDBM_CrossCov(const training_settings& settings, const architecture& arch, int classes,
                         const training_data& data, fantasy_particles& particles, parameter_set& params,
                         std::span<double> epoch_mean_energy, std::ostream& info) {
  const int NB = data.batches.batches;
  const int B = data.batches.batch_size;
  const int F = particles.count();
  batch_statistics statistics(arch, classes, B, F);
  statistics_set parameter_change(arch, classes);
  thread_team team(settings.threads);
  const std::unique_ptr<batch_rule> rule = rule_of(settings, arch, classes, B, particles, params, team, info);
  const qr_exchange qr_form = qr_form_of(settings.rule);
  update_rates rates = settings.rates;

  initialize_parameters_to_zero(parameter_change);
  if (settings.resume != nullptr) {  // continue where the interrupted run stood
    rates.learning_rate = settings.resume->learning_rate;
    std::copy(settings.resume->parameter_change.begin(), settings.resume->parameter_change.end(),
              parameter_change.values.begin());
  }
  info << "Training ZORNAK starts...\n";

  int e = settings.starting_epoch;
  for (; e < settings.end_epoch; ++e) {
    if (settings.validation != nullptr && patience_ran_out(*settings.validation, e, settings.patience)) {
      info << "\nEarly stop after epoch " << e << ": the validation " << criterion_name(settings.validation->criterion)
           << " has not improved on epoch " << settings.validation->best_epoch << " for " << settings.patience
           << (settings.patience == 1 ? " epoch" : " epochs") << "\n";
      break;
    }
    info << "\n\nMAXEPOCH: " << MAXEPOCH << "\n\n" << format_message("\nlearning_rate: %lf\n\n", rates.learning_rate);
    rule->begin_epoch(e);
    epoch_mean_energy[e] = 0;
    for (int b = 0; b < NB; ++b) {
      info << "in epoch " << e + 1 << ", batch number " << b + 1 << ".....\n";
      initialize_parameters_to_zero(statistics.data_dependent);
      initialize_parameters_to_zero(statistics.data_independent);
      rule->estimate({data.training, data.batches, b}, params, statistics, epoch_mean_energy[e]);
      compute_modification_in_parameters(params.learnable, statistics, rates, parameter_change);
      update_parameters(params, parameter_change, arch, settings.output_path, info, &team, qr_form);
      if (settings.average != nullptr) settings.average->add(params, static_cast<long long>(e) * NB + b + 1);
    }
    // The learning rate decays after every epoch.
    rates.learning_rate = (1.0 - 10.0 / (static_cast<double>(e) + 1000.0)) * rates.learning_rate;
    epoch_mean_energy[e] = epoch_mean_energy[e] / static_cast<double>(NB * B);

    const parameter_set& evaluated = settings.average != nullptr ? settings.average->evaluated(params) : params;
    // The run state writes the average beside the chains of the sampled rule,
    // the one rule that can have one.
    chain_snapshot chains = rule->snapshot(particles);
    if (settings.average != nullptr) chains.parameter_average = settings.average->values();
    write_checkpoint(settings, e + 1, rates.learning_rate, parameter_change, arch, params, evaluated, particles,
                     epoch_mean_energy, chains);
    // A resume needs the newest complete checkpoint alone: the validation of
    // the epochs before it, and so the best files, were complete before it
    // was written.
    if (settings.kept == kept_epoch_files::chosen_and_last) {
      static_cast<void>(remove_checkpoints_before(settings.output_path, e + 1));
    }
    evaluate_and_report(settings.evaluation, arch, classes, data.training, data.test, evaluated, e + 1, info);
    if (settings.validation != nullptr) {
      validate_and_keep_best(*settings.validation, arch, classes, evaluated, epoch_mean_energy, e + 1, info);
    }
    // The best files name the chosen epoch before the blocks of an earlier
    // chosen epoch go.
    keep_chosen_and_last_predictions(settings.evaluation,
                                     settings.validation != nullptr ? settings.validation->best_epoch : -1, e + 1);
    info << std::flush;  // the log keeps up with the checkpoints
  }

  const int expected = NB * e * (F + B);
  if (params.mean_count != expected) {
    fail(format_message("49. ERROR mean count is not correct...mean_count is %d but should be %d..\n",
                        params.mean_count, expected));
  }
  info << "Training ZORNAK is done..\n";
  return e;
}

}  // namespace zornak
