// The epoch and batch loop of training.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>

#include "core/layout.h"
#include "formats/kept_epoch_files.h"
#include "formats/parameter_file.h"
#include "formats/run_state.h"
#include "inference/evaluation.h"
#include "inference/validation.h"
#include "training/batch_rule.h"
#include "training/parameter_average.h"
#include "training/qr_step.h"
#include "training/sampled_rule.h"
#include "training/update.h"

namespace zornak {

struct training_settings {
  training_rule rule = training_rule::specified;  // -R
  sampled_rule_settings sampled;
  update_rates rates;        // the learning rate as given; it decays after every epoch
  int steps = 0;             // K
  int starting_epoch = 0;    // t: epochs t+1..end_epoch run
  int end_epoch = MAXEPOCH;  // the last epoch; below 100 only with the sampled rule
  int patience = 0;          // > 0: training stops once that many validated epochs did not improve on the best
  std::string output_path;
  int threads = 1;  // the team that shares every layer of the passes
  evaluation_settings evaluation;
  run_identity identity;                 // recorded in every run state
  const run_state* resume = nullptr;     // when set: the learning rate and parameter change to start from
  validation_set* validation = nullptr;  // when set: validated after every evaluation, the best epoch kept
  // When set: moves after every batch, and evaluation, the checkpoints'
  // parameter files and the best files take the parameters it gives.
  parameter_average* average = nullptr;
  // chosen_and_last: once an epoch's checkpoint is complete the older ones go,
  // and after its evaluation (and validation) the prediction files of every
  // epoch but it and the best validation epoch.
  kept_epoch_files kept = kept_epoch_files::all;
};

// The data sets and the mini-batches of the training set.
struct training_data {
  const sample_set& training;
  const sample_set& test;
  const batch_table& batches;
};

// Trains from epoch index t to end_epoch - 1: per batch the two phases, the
// change and update of the parameters (with the QR step); per epoch the decay
// of the learning rate, the mean energy, a checkpoint (the pair and its run
// state; message 58 instead when a value is not finite), the evaluation of
// both sets and a line of "accuracy.ods", then the validation (when the
// settings have one). With a patience, training stops early once the
// validation has not improved for that many epochs (checked before every
// epoch, so a resumed run that already ran out of patience stops at once).
// Ends with the mean-count check (message 49).
// Returns the number of the last epoch trained.
int train_MDDBM_CrossCov(const training_settings& settings, const architecture& arch, int classes,
                         const training_data& data, fantasy_particles& particles, parameter_set& params,
                         std::span<double> epoch_mean_energy, std::ostream& info);

}  // namespace zornak
