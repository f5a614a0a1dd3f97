/*
 * Runs the two classifications of an evaluation, training set first and only when due, then hands
 * both counts to the accuracy report. The block files are either the fixed, appended ones or a set
 * per epoch, built under temporary names and renamed before the report line is written. When a
 * watch is set, the test answers are also compared with the true labels, separately for the
 * probability and the energy rule. The watch lives outside the call, so what was last logged
 * carries over from one evaluation to the next.
 */
#include "inference/evaluation.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

#include "core/error.h"
#include "formats/kept_epoch_files.h"
#include "formats/output_directory.h"
#include "formats/parameter_file.h"
#include "inference/answer_spread.h"

namespace zornak {

namespace {

prediction_paths prediction_paths_for(const std::string& output_path, const std::string& set) {
  const auto path = [&](const char* rule, bool values) {
    return output_path + "/" + prediction_file_name(set, rule, values);
  };
  return {path("prob", true), path("prob", false), path("energy", true), path("energy", false)};
}

// The log's line where the failure of one rule's classification begins,
// changes (another kind or class) or ends; said stands for what it said last.
void watch_rule(const char* rule, std::string& said, const answer_spread& spread, int epoch, std::ostream& info) {
  const std::string trouble = failed_classification(spread);
  // Only the kind is remembered, not the whole message, so a failure that lasts is logged once.
  // Kinds "", "class 2", "class 2", "chance", "" in successive epochs give a warning at the second
  // and fourth and the recovery line at the fifth. The test relies on the one-class message
  // beginning with "puts".
  const std::string kind = trouble.empty()               ? ""
                           : trouble.starts_with("puts") ? "class " + std::to_string(spread.top_class)
                                                         : "chance";
  if (kind == said) return;
  if (!trouble.empty()) {
    info << "warning: at epoch " << epoch << " the classification of the test set by " << rule << " " << trouble
         << "\n";
  } else {
    // Reached only after an earlier warning: with no trouble now, kind differs from said only if
    // said was not empty.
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

void keep_chosen_and_last_predictions(const evaluation_settings& settings, int chosen, int epoch) {
  if (settings.epoch_files_directory.empty()) return;
  // The predicate picks what to remove: with chosen 3 and epoch 7, every epoch but 3 and 7. A
  // chosen of -1 equals no epoch, so only the current one stays.
  static_cast<void>(
      remove_epoch_prediction_files(settings.epoch_files_directory, [&](int e) { return e != chosen && e != epoch; }));
}

evaluation_settings evaluation_in(const std::string& output_path, int threads, product_kernels products) {
  // Filled by position, so the order must follow the struct's fields; those after products keep
  // their defaults, among them no watch and no directory for per-epoch files.
  return {output_path + "/" + accuracy_report_name, prediction_paths_for(output_path, "train"),
          prediction_paths_for(output_path, "test"), threads, products};
}

bool classifies_training(const evaluation_settings& settings, int epoch) {
  // With train_every 5 and last_epoch 12 this holds at 0, 5, 10 and 12. train_every must not be
  // zero, as it divides every epoch but 0.
  return epoch == 0 || epoch % settings.train_every == 0 || epoch == settings.last_epoch;
}

void evaluate_and_report(const evaluation_settings& settings, const architecture& arch, int classes,
                         const sample_set& training, const sample_set& test, const parameter_set& params, int epoch,
                         std::ostream& info) {
  // Files of the evaluation's own are written as temporaries and renamed
  // over the final names once both sets are classified: an evaluation made
  // again after a resume replaces them, and a kill leaves them whole.
  const std::string& own = settings.epoch_files_directory;
  // The process id keeps the temporaries of two running processes apart.
  const std::string partial = ".partial." + std::to_string(::getpid());
  const auto own_paths = [&](const char* set, const std::string& suffix) {
    prediction_paths p = epoch_prediction_paths(own, set, epoch);
    for (std::string* path : {&p.probability_values, &p.probability_labels, &p.energy_values, &p.energy_labels}) {
      *path += suffix;
    }
    return p;
  };
  if (!own.empty()) {
    for (const char* set : {"train", "test"}) {  // the blocks are appended to empty temporaries
      const prediction_paths p = own_paths(set, partial);
      for (const std::string* path :
           {&p.probability_values, &p.probability_labels, &p.energy_values, &p.energy_labels}) {
        // A leftover temporary would otherwise keep its old blocks ahead of the new ones. Usually
        // there is none, so the error is ignored.
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
      }
    }
  }
  const prediction_paths train_paths = own.empty() ? settings.train_paths : own_paths("train", partial);
  const prediction_paths test_paths = own.empty() ? settings.test_paths : own_paths("test", partial);
  // Stays empty when the training set is skipped, which is how the report and the renaming below
  // know of it.
  std::optional<prediction_counts> on_training;
  if (classifies_training(settings, epoch)) {
    on_training = predict_with_minFreeEnergy_maxProb(training, params, arch, classes, train_paths, info,
                                                     settings.threads, settings.products);
  }
  class_answers answers;
  const prediction_counts on_test =
      predict_with_minFreeEnergy_maxProb(test, params, arch, classes, test_paths, info, settings.threads,
                                         settings.products, settings.watch != nullptr ? &answers : nullptr);
  if (!own.empty()) {
    for (const auto& [set, written] : {std::pair{"train", on_training.has_value()}, std::pair{"test", true}}) {
      // A skipped training set has no temporaries, and renaming them would end in message 57.
      if (!written) continue;
      const prediction_paths from = own_paths(set, partial), to = own_paths(set, "");
      for (const auto& [a, b] : {std::pair{&from.probability_values, &to.probability_values},
                                 {&from.probability_labels, &to.probability_labels},
                                 {&from.energy_values, &to.energy_values},
                                 {&from.energy_labels, &to.energy_labels}}) {
        if (std::rename(a->c_str(), b->c_str()) != 0) {
          fail(format_message("57. ERROR output file can not be written %s..\n", b->c_str()));
        }
      }
    }
  }
  print_accuracy(settings.report_path, epoch, on_training, on_test);
  if (settings.watch == nullptr) return;
  std::vector<int> truth(test.sample_labels.size());
  // Stored labels count from 0 and truth from 1: label 0 becomes 1.
  for (size_t i = 0; i < truth.size(); ++i) truth[i] = test.sample_labels[i] + 1;
  watch_rule("probability", settings.watch->by_probability, spread_of(truth, answers.by_probability, classes), epoch,
             info);
  watch_rule("energy", settings.watch->by_energy, spread_of(truth, answers.by_energy, classes), epoch, info);
}

}  // namespace zornak
