#include "learning/run.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

#include "core/error.h"
#include "core/text_io.h"
#include "formats/accuracy_report.h"
#include "formats/architecture_file.h"
#include "formats/batch_file.h"
#include "formats/fantasy.h"
#include "formats/output_directory.h"
#include "formats/parameter_file.h"
#include "formats/run_state.h"
#include "formats/sample_files.h"
#include "formats/validation_samples.h"
#include "inference/validation.h"
#include "learning/run_directory.h"
#include "model/simd.h"
#include "model/thread_team.h"
#include "training/qr_step.h"
#include "training/training_loop.h"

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

// Validated on other samples, the run would mix two validation sets in one
// report and validate on samples it has trained on.
[[noreturn]] void refuse_other_validation_samples(const learning_options& options, int t) {
  fail(format_message(
      "82. ERROR the run of the checkpoint of epoch %d was validated on other samples than %s lists: a resumed run "
      "keeps its validation samples (-V); resume with the run's own list, or start again in another output "
      "directory..\n",
      t, options.validation_list.empty() ? "(no -V)" : options.validation_list.c_str()));
}

// Without a run state the validation report tells the run's samples apart
// only by their count: every record up to epoch t must have been made with
// as many samples as the list holds.
void check_validation_sample_count(const learning_options& options, const validation_set& validation, int t) {
  for (const validation_record& r : read_validation_report(validation.report_path)) {
    if (r.epoch <= t && r.samples != validation.samples.count()) refuse_other_validation_samples(options, t);
  }
}

// The run state beside the checkpoint pair of epoch t, when it belongs to that
// pair and to a run with these options. The log says which start applies.
std::optional<run_state> matching_run_state(const learning_options& options, const architecture& arch,
                                            const run_identity& identity, int t, const parameter_set& params,
                                            const fantasy_particles& particles, std::ostream& info) {
  const std::string path = run_state_path(options.output_path, t);
  const char* pair_alone =
      "resuming from the pair alone: learning rate from -l, momentum term from zero, values as the "
      "checkpoint pair holds them\n";
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    info << "No run state beside the checkpoint of epoch " << t << "; " << pair_alone;
    return std::nullopt;
  }
  std::optional<run_state> state;
  try {
    state = read_run_state(path, t, params, particles,
                           identity.sampled_rule() ? chain_value_count(arch, options.classes, particles.count()) : 0);
  } catch (const fatal_error& refused) {
    std::string why = refused.what();
    while (!why.empty() && why.back() == '\n') why.pop_back();
    info << why << "; " << pair_alone;
    return std::nullopt;
  }
  if (state->identity.validation_digest != identity.validation_digest) refuse_other_validation_samples(options, t);
  if (const std::optional<std::string> other = identity_difference(state->identity, identity)) {
    info << "The run state of epoch " << t << " belongs to a run with other options (" << *other << "); " << pair_alone;
    return std::nullopt;
  }
  if (file_digest(options.output_file(checkpoint_parameters.of(t))) != state->parameters_digest ||
      file_digest(options.output_file(checkpoint_fantasy.of(t))) != state->fantasy_digest) {
    info << "The run state of epoch " << t << " was written with another checkpoint pair; " << pair_alone;
    return std::nullopt;
  }
  if (state->mean_count != params.mean_count) {
    info << "The run state of epoch " << t << " does not agree with its checkpoint pair (mean count "
         << state->mean_count << ", the pair " << params.mean_count << "); " << pair_alone;
    return std::nullopt;
  }
  info << "Resuming from the run state of epoch " << t
       << format_message(": learning rate %lf, momentum term and unrounded values restored\n", state->learning_rate);
  return state;
}

// Cuts the validation report back to the records of epochs up to last_epoch
// and takes the best epoch so far from them.
void resume_validation(validation_set& validation, int last_epoch, std::ostream& info) {
  static_cast<void>(cut_back_report(validation.report_path, last_epoch, info));
  recover_best_epoch(validation);
}

// After a resume, "best_parameters.csv" and "best_epoch.txt" must be those of
// the best epoch of the report, as in a run never interrupted. They differ
// when the files were written for an epoch whose records were cut back; the
// parameters of the best epoch are then its checkpoint's, or at epoch 0 the
// initial parameters after the QR step, as the fresh start evaluated them.
void restore_best_files(const validation_set& validation, const learning_options& options, const architecture& arch,
                        std::ostream& info) {
  const int best = validation.best_epoch;
  if (best < 0 || read_best_epoch(validation.best_epoch_path) == best) return;
  const std::string source = options.output_file(best == 0 ? initial_parameters_name : checkpoint_parameters.of(best));
  std::error_code error;
  if (!std::filesystem::exists(source, error)) {
    info << "The parameters of the best validation epoch " << best << " are gone (" << source
         << "); best_parameters.csv is kept as it is\n";
    return;
  }
  parameter_set params(arch, options.classes);
  std::vector<double> epoch_mean_energy(MAXEPOCH, 0.0);
  read_parameters_from_file(source, arch, params, epoch_mean_energy, best, info);
  if (best == 0) orthonormalize_top_matrices(params, arch, qr_form_of(options.rule), options.output_path, info);
  info << "best_parameters.csv made again for the best validation epoch " << best << "\n";
  write_best_files(validation, format_parameter_file(arch, params, epoch_mean_energy, best));
}

// The sampled rule's settings: the options given, or their defaults.
sampled_rule_settings sampled_settings_of(const run_configuration& given) {
  using rc = run_configuration;
  sampled_rule_settings sampled;
  sampled.seed = setting_value(given, &rc::rule_seed);
  sampled.discriminative_weight = setting_value(given, &rc::discriminative_weight);
  sampled.gibbs_sweeps = setting_value(given, &rc::gibbs_sweeps);
  sampled.input_dropout = setting_value(given, &rc::input_dropout);
  sampled.hidden_dropout = setting_value(given, &rc::hidden_dropout);
  sampled.class_warmup = setting_value(given, &rc::class_warmup);
  sampled.class_weight_decay = setting_value(given, &rc::class_weight_decay);
  sampled.modality_dropout = setting_value(given, &rc::modality_dropout);
  sampled.energy_weight = setting_value(given, &rc::energy_weight);
  return sampled;
}

// What the training loop is told, from the options; the identity, the
// data sets and the watch of the classification come later.
training_settings settings_of(const learning_options& options, int threads, std::ostream& info) {
  training_settings settings;
  settings.rule = options.rule;
  settings.sampled = sampled_settings_of(options.settings);
  settings.rates = {options.learning_rate, options.momentum, options.weight_decay};
  settings.steps = options.steps;
  settings.starting_epoch = options.starting_epoch;
  if (options.rule == training_rule::sampled) {
    settings.end_epoch = std::min(options.end_epoch, MAXEPOCH);
    if (options.end_epoch > MAXEPOCH) {
      info << "The end epoch " << options.end_epoch << " is beyond the last a run can have; training ends after epoch "
           << MAXEPOCH << "\n";
    }
  }
  settings.patience = setting_value(options.settings, &run_configuration::patience);
  settings.kept = options.kept;
  settings.output_path = options.output_path;
  settings.threads = threads;
  settings.evaluation = evaluation_in(options.output_path, threads, products_of(options.rule));
  settings.evaluation.train_every = setting_value(options.settings, &run_configuration::train_evaluation_every);
  settings.evaluation.last_epoch = settings.end_epoch;
  if (options.kept == kept_epoch_files::chosen_and_last)
    settings.evaluation.epoch_files_directory = options.output_path;
  return settings;
}

// One run per output directory; a finished run is never overwritten, a
// fresh start never destroys an earlier run's results, and no run starts
// beside a newer checkpoint than its own. A finished run whose checkpoints a
// kill left behind is finished here, whatever -t says: true then.
bool finished_before(const output_directory_lock& lock, const learning_options& options, std::ostream& info) {
  refuse_busy_directory(lock, options.output_path);
  if (const std::string finished = finish_cut_short_cleanup(options.output_path); !finished.empty()) {
    info << finished;
    return true;
  }
  check_starting_point(options.output_path, options.starting_epoch);
  if (options.starting_epoch != 0) check_kept_epoch_files(options.output_path, options.kept);
  remove_stale_temporaries(options.output_path, info);
  return false;
}

// What the steps of a run share once every input is read.
struct learning_run {
  const learning_options& options;
  const architecture& arch;
  training_settings& settings;
  const sample_set& training;
  const sample_set& test;
  const batch_table& batches;
  std::optional<validation_set>& validation;
  parameter_set& params;
  fantasy_particles& particles;
  std::vector<double>& epoch_mean_energy;
  parameter_average& average;
};

// From the checkpoint pair of epoch t, and its run state when it matches.
void resume_run(const learning_run& run, std::optional<run_state>& state, std::ostream& info) {
  const learning_options& options = run.options;
  const int t = options.starting_epoch;
  const int C = options.classes;
  read_parameters_from_file(options.output_file(checkpoint_parameters.of(t)), run.arch, run.params,
                            run.epoch_mean_energy, t, info);
  read_fantasy_particles_from_file(options.output_file(checkpoint_fantasy.of(t)), run.particles, info);
  state = matching_run_state(options, run.arch, run.settings.identity, t, run.params, run.particles, info);
  // With the run state, exactly where the interrupted run stood; the
  // evaluation of epoch t, which a kill may have cut short, is made again.
  bool evaluate_again = state.has_value();
  if (state) {
    restore_run_state(*state, run.params, run.particles, run.epoch_mean_energy);
    run.average.restore(state->parameter_average);
    run.settings.resume = &*state;
  } else {
    if (run.validation) check_validation_sample_count(options, *run.validation, t);
    // From the pair alone the average starts again at the pair's values, and
    // the records of epoch t stand, unless a kill cut its evaluation short:
    // it is then made again with the pair's values.
    run.average.start(run.params);
    evaluate_again = report_ends_before(run.settings.evaluation.report_path, t) ||
                     (run.validation && report_ends_before(run.validation->report_path, t));
    if (evaluate_again) {
      info << "The records of the evaluation of epoch " << t << " are not complete; it is made again from the "
           << "checkpoint pair\n";
    } else {
      cut_back_records(run.settings.evaluation, t, options.training_samples, options.test_samples, info);
      if (run.validation) resume_validation(*run.validation, t, info);
    }
  }
  if (evaluate_again) {
    const parameter_set& evaluated = run.average.evaluated(run.params);
    cut_back_records(run.settings.evaluation, t - 1, options.training_samples, options.test_samples, info);
    evaluate_and_report(run.settings.evaluation, run.arch, C, run.training, run.test, evaluated, t, info);
    if (run.validation) {
      resume_validation(*run.validation, t - 1, info);
      validate_and_keep_best(*run.validation, run.arch, C, evaluated, run.epoch_mean_energy, t, info);
    }
    keep_chosen_and_last_predictions(run.settings.evaluation, run.validation ? run.validation->best_epoch : -1, t);
  }
  if (run.validation) restore_best_files(*run.validation, options, run.arch, info);
}

// From initial_parameters.csv: the QR step, the fantasy particles and the
// evaluation of epoch 0.
void start_run(const learning_run& run, std::ostream& info) {
  const learning_options& options = run.options;
  const int C = options.classes;
  read_parameters_from_file(options.output_file(initial_parameters_name), run.arch, run.params, run.epoch_mean_energy,
                            0, info);
  // Every input is read: what an interrupted fresh start left goes now.
  cut_back_records(run.settings.evaluation, -1, options.training_samples, options.test_samples, info);
  if (run.validation) resume_validation(*run.validation, -1, info);
  orthonormalize_top_matrices(run.params, run.arch, qr_form_of(run.settings.rule), options.output_path, info);
  run.average.start(run.params);
  if (run.settings.rule == training_rule::sampled) {
    start_particles_from_data(run.particles, run.training, run.batches);
  } else {
    create_fantasy_particles(run.particles, run.arch, run.batches.batch_size, run.training.sample_labels, run.batches);
  }
  normalize_input_images(run.particles.fantasy_visible, info, run.arch.visible_type);
  print_fantasy_particles_to_file(options.output_file(initial_fantasy_name), run.particles);
  evaluate_and_report(run.settings.evaluation, run.arch, C, run.training, run.test, run.params, 0, info);
  if (run.validation) validate_and_keep_best(*run.validation, run.arch, C, run.params, run.epoch_mean_energy, 0, info);
}

// The training time, the final files and the end of the checkpoints.
void finish_run(const learning_run& run, int final_epoch, wall_clock_reading start, std::ostream& info) {
  const learning_options& options = run.options;
  const wall_clock_reading end = read_wall_clock();
  const int elapsed = static_cast<int>(static_cast<double>(end.seconds - start.seconds) * 1000.0 +
                                       static_cast<double>(end.milliseconds - start.milliseconds));
  info << "Final epoch is " << final_epoch << "...\n";
  print_training_time(options.output_file(accuracy_report_name), elapsed);
  // The final fantasy file is written last: with both final files in place
  // the run is finished, and only then go the checkpoints, oldest first.
  // The final parameter file holds what the last epoch was evaluated with.
  print_parameters_to_file(options.output_file(final_parameters_name), run.arch, run.average.evaluated(run.params),
                           run.epoch_mean_energy, final_epoch);
  print_fantasy_particles_to_file(options.output_file(final_fantasy_name), run.particles);
  remove_checkpoints(options.output_path);
  info << "\nReturning from Learning ZORNAK\n";
}

}  // namespace

int run_learning(const learning_options& options, std::ostream& info) {
  use_simd_level_from_environment();
  const int threads = threads_from_environment();
  const int C = options.classes;
  const int t = options.starting_epoch;
  const output_directory_lock lock(options.output_path);
  if (finished_before(lock, options, info)) return 0;

  const architecture arch = read_architecture_file(options.architecture_file, options.modalities,
                                                   options.max_modspec_layers, options.joint_layers());
  check_hidden_architecture_for_MDDBM_CrossCov(arch);

  training_settings settings = settings_of(options, threads, info);
  classification_watch watch;  // a test classification that fails gets a warning in the log
  settings.evaluation.watch = &watch;

  check_sample_file_before_reading(arch.train_file[0], options.training_samples, arch.visible_nodes[0], C);
  sample_set training(arch, options.training_samples, false);
  read_input_samples(arch.train_file, training, C, info);
  normalize_input_images(training.sample_values, info, arch.visible_type);
  const batch_table batches = obtain_minibatch_information(options.batch_file);
  std::optional<validation_set> validation;
  if (!options.validation_list.empty()) {
    validation.emplace(options.output_path, threads, arch, training,
                       read_validation_samples(options.validation_list, options.training_samples, batches));
    validation->products = products_of(options.rule);
    validation->criterion = options.criterion;
    settings.validation = &*validation;
  }
  check_state_count(batches.batches, batches.batch_size, options.fantasy_particles, 67);
  check_sample_file_before_reading(arch.test_file[0], options.test_samples, arch.visible_nodes[0], C);
  sample_set test(arch, options.test_samples, false);
  read_input_samples(arch.test_file, test, C, info);
  normalize_input_images(test.sample_values, info, arch.visible_type);
  // The parameter file is checked against the architecture before the model
  // the architecture claims is allocated.
  check_parameter_file(options.output_file(t == 0 ? initial_parameters_name : checkpoint_parameters.of(t)), arch, C, t,
                       info);
  settings.identity = identity_of(options, batches);
  parameter_average average(arch, C, setting_value(options.settings, &run_configuration::average_epochs),
                            batches.batches);
  settings.average = &average;

  std::vector<double> epoch_mean_energy(MAXEPOCH, 0.0);
  parameter_set params(arch, C);
  fantasy_particles particles(arch, options.fantasy_particles, C);

  const wall_clock_reading start = read_wall_clock();
  // A run that keeps all has no files of single epochs: those of an earlier
  // fresh start with -K chosen_and_last go whole.
  remove_later_epoch_prediction_files(options.output_path, options.kept == kept_epoch_files::all ? -1 : t, info);
  const learning_run run{options,    arch,   settings,  training,          test,   batches,
                         validation, params, particles, epoch_mean_energy, average};
  std::optional<run_state> state;
  if (t != 0) {
    resume_run(run, state, info);
  } else {
    start_run(run, info);
  }
  const int final_epoch =
      train_MDDBM_CrossCov(settings, arch, C, {training, test, batches}, particles, params, epoch_mean_energy, info);
  finish_run(run, final_epoch, start, info);
  return 0;
}

}  // namespace zornak
