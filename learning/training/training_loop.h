// The epoch and batch loop of training.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "layout.h"
#include "prediction.h"

namespace zornak {

// Enables the decay of the learning rate after every epoch; main sets it to 1
// and nothing changes it.
extern int flag_learning_rate;

inline constexpr int MAXEPOCH = 100;  // every run ends after epoch 100

struct training_settings {
  double learning_rate = 0;
  double momentum = 0;
  double weight_decay = 0;
  int steps = 0;           // K
  int starting_epoch = 0;  // t: epochs t+1..100 run
  std::string output_path;
  prediction_paths train_paths;
  prediction_paths test_paths;
  int evaluation_threads = 1;
};

// Classifies the training set and then the test set (appending their
// prediction files) and appends the accuracy line of `epoch` to
// "<out>/accuracy.ods".
void evaluate_and_report(const training_settings& settings, const architecture& arch, int classes,
                         const sample_set& training, const sample_set& test, const parameter_set& params, int epoch,
                         std::ostream& info);

// Trains from epoch index t to 99: per batch the two phases, the change and
// update of the parameters and the QR step; per epoch the decay of the
// learning rate, the mean energy, a checkpoint, the evaluation of both sets
// and a line of "accuracy.ods". Ends with the mean-count check (message 49).
// Returns the number of the last epoch, 100.
int train_MDDBM_CrossCov(const training_settings& settings, const architecture& arch, int classes,
                         const sample_set& training, const sample_set& test, const batch_table& batches,
                         fantasy_particles& particles, parameter_set& params, std::span<double> epoch_mean_energy,
                         std::ostream& info);

}  // namespace zornak
