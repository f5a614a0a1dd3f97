/*
 * Measures the accuracy of one epoch's parameters: the test set is classified each time, the
 * training set only on chosen epochs, and the counts go to the accuracy report. Predictions go
 * either to fixed paths reused by every epoch or, when epoch_files_directory is set, to files
 * named with the epoch, which keep_chosen_and_last_predictions later thins out. If a watch is
 * attached, the test answers are also checked for a collapsed classification, and the log hears of
 * it only when the state changes.
 */
#include "learning/inference/evaluation.h"

#include <optional>
#include <ostream>
#include <vector>

#include "learning/model/parameter_file.h"
#include "run_files/answer_spread.h"
#include "run_files/kept_epoch_files.h"
#include "run_files/output_directory.h"

namespace zornak {

namespace {

prediction_paths prediction_paths_for(const std::string& output_path, const std::string& set) {
  const auto path = [&](const char* rule, bool values) {
    return output_path + "/" + prediction_file_name(set, rule, values);
  };
  // The order is positional: probability before energy, and within each the values file first.
  // epoch_prediction_paths must keep the same order.
  return {path("prob", true), path("prob", false), path("energy", true), path("energy", false)};
}

// The log's line where the failure of one rule's classification begins,
// changes (another kind or class) or ends; said stands for what it said last.
void watch_rule(const char* rule, std::string& said, const answer_spread& spread, int epoch, std::ostream& info) {
  const std::string trouble = failed_classification(spread);
  // Reduces the message to a short key so that changed figures in its text do not repeat the
  // warning. The states none, class 3, class 3, none log a warning at the second and a recovery at
  // the fourth. The test relies on one-class messages beginning with "puts"; any other wording
  // counts as chance level.
  const std::string kind = trouble.empty()               ? ""
                           : trouble.starts_with("puts") ? "class " + std::to_string(spread.top_class)
                                                         : "chance";
  if (kind == said) return;
  if (!trouble.empty()) {
    info << "warning: at epoch " << epoch << " the classification of the test set by " << rule << " " << trouble
         << "\n";
  } else {
    info << "at epoch " << epoch << " the classification of the test set by " << rule
         << " has recovered: neither one class nor chance level\n";
  }
  said = kind;
}

// The files of one evaluation's blocks of a set, named with its epoch.
prediction_paths epoch_prediction_paths(const std::string& directory, const std::string& set, int epoch) {
  const auto path = [&](const char* rule, bool values) {
    return directory + "/" + epoch_prediction_file_name(set, rule, values, epoch);
  };
  return {path("prob", true), path("prob", false), path("energy", true), path("energy", false)};
}

}  // namespace

// The predicate marks files for removal: with chosen 30 and epoch 50, those of epoch 40 go.
void keep_chosen_and_last_predictions(const evaluation_settings& settings, int chosen, int epoch) {
  // Without a directory of their own, predictions sit at the fixed paths and there is nothing to
  // thin out.
  if (settings.epoch_files_directory.empty()) return;
  static_cast<void>(
      remove_epoch_prediction_files(settings.epoch_files_directory, [&](int e) { return e != chosen && e != epoch; }));
}

evaluation_settings evaluation_in(const std::string& output_path, int threads, product_kernels products) {
  return {output_path + "/" + accuracy_report_name, prediction_paths_for(output_path, "train"),
          prediction_paths_for(output_path, "test"), threads, products};
}

// With train_every 10 and last_epoch 25 this holds for 0, 10, 20 and 25. train_every must not be
// 0, as later epochs are divided by it.
bool classifies_training(const evaluation_settings& settings, int epoch) {
  return epoch == 0 || epoch % settings.train_every == 0 || epoch == settings.last_epoch;
}

void evaluate_and_report(const evaluation_settings& settings, const architecture& arch, int classes,
                         const sample_set& training, const sample_set& test, const parameter_set& params, int epoch,
                         std::ostream& info) {
  const std::string& own = settings.epoch_files_directory;
  if (!own.empty()) {
    // The blocks of this evaluation alone: what an evaluation cut short left goes first.
    static_cast<void>(remove_epoch_prediction_files(own, [&](int e) { return e == epoch; }));
  }
  const prediction_paths train_paths = own.empty() ? settings.train_paths : epoch_prediction_paths(own, "train", epoch);
  const prediction_paths test_paths = own.empty() ? settings.test_paths : epoch_prediction_paths(own, "test", epoch);
  // Stays empty on epochs that skip the training set, and print_accuracy is handed it that way.
  std::optional<prediction_counts> on_training;
  if (classifies_training(settings, epoch)) {
    on_training = predict_with_minFreeEnergy_maxProb(training, params, arch, classes, train_paths, info,
                                                     settings.threads, settings.products);
  }
  class_answers answers;
  const prediction_counts on_test =
      predict_with_minFreeEnergy_maxProb(test, params, arch, classes, test_paths, info, settings.threads,
                                         settings.products, settings.watch != nullptr ? &answers : nullptr);
  print_accuracy(settings.report_path, epoch, on_training, on_test);
  if (settings.watch == nullptr) return;
  std::vector<int> truth(test.sample_labels.size());
  // Labels are stored from 0, while spread_of is given classes numbered from 1, so label 0 becomes
  // 1.
  for (size_t i = 0; i < truth.size(); ++i) truth[i] = test.sample_labels[i] + 1;
  // Each rule has its own remembered state in the watch, so one can recover while the other still
  // fails. The watch must live across epochs for changes to be noticed.
  watch_rule("probability", settings.watch->by_probability, spread_of(truth, answers.by_probability, classes), epoch,
             info);
  watch_rule("energy", settings.watch->by_energy, spread_of(truth, answers.by_energy, classes), epoch, info);
}

}  // namespace zornak
