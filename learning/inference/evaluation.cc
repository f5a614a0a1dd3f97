#include "learning/inference/evaluation.h"

#include <optional>

#include "learning/model/parameter_file.h"
#include "run_files/output_directory.h"

namespace zornak {

namespace {

prediction_paths prediction_paths_for(const std::string& output_path, const std::string& set) {
  const auto path = [&](const char* rule, bool values) {
    return output_path + "/" + prediction_file_name(set, rule, values);
  };
  return {path("prob", true), path("prob", false), path("energy", true), path("energy", false)};
}

}  // namespace

evaluation_settings evaluation_in(const std::string& output_path, int threads, product_kernels products) {
  return {output_path + "/" + accuracy_report_name, prediction_paths_for(output_path, "train"),
          prediction_paths_for(output_path, "test"), threads, products};
}

bool classifies_training(const evaluation_settings& settings, int epoch) {
  return epoch == 0 || epoch % settings.train_every == 0 || epoch == MAXEPOCH;
}

void evaluate_and_report(const evaluation_settings& settings, const architecture& arch, int classes,
                         const sample_set& training, const sample_set& test, const parameter_set& params, int epoch,
                         std::ostream& info) {
  std::optional<prediction_counts> on_training;
  if (classifies_training(settings, epoch)) {
    on_training = predict_with_minFreeEnergy_maxProb(training, params, arch, classes, settings.train_paths, info,
                                                     settings.threads, settings.products);
  }
  const prediction_counts on_test = predict_with_minFreeEnergy_maxProb(test, params, arch, classes, settings.test_paths,
                                                                       info, settings.threads, settings.products);
  print_accuracy(settings.report_path, epoch, on_training, on_test);
}

}  // namespace zornak
