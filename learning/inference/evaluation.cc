#include "learning/inference/evaluation.h"

#include "learning/model/error.h"
#include "learning/model/text_io.h"

namespace zornak {

namespace {

prediction_paths prediction_paths_for(const std::string& output_path, const std::string& set) {
  const std::string stem = output_path + "/predicted_" + set + "_";
  return {stem + "prob_values.csv", stem + "prob_labels.txt", stem + "energy_values.csv", stem + "energy_labels.txt"};
}

}  // namespace

evaluation_settings evaluation_in(const std::string& output_path, int threads) {
  return {output_path + "/accuracy.ods", prediction_paths_for(output_path, "train"),
          prediction_paths_for(output_path, "test"), threads};
}

void print_accuracy(const std::string& path, int epoch, const prediction_counts& training,
                    const prediction_counts& test) {
  auto percent = [](int correct, int total) { return correct * 100.0 / total; };
  const std::string line =
      format_message("Epoch:%d\t", epoch) +
      format_message("%lf\t%d\t%d\t%lf\t%d\t%d\t%lf\t%d\t%d\t%lf\t%d\t%d\n",
                     percent(training.correct_by_energy, training.samples), training.correct_by_energy,
                     training.samples, percent(test.correct_by_energy, test.samples), test.correct_by_energy,
                     test.samples, percent(training.correct_by_probability, training.samples),
                     training.correct_by_probability, training.samples,
                     percent(test.correct_by_probability, test.samples), test.correct_by_probability, test.samples);
  if (!append_to_file(path, line)) {
    fail(format_message("57. ERROR output file can not be written %s..\n", path.c_str()));
  }
}

void evaluate_and_report(const evaluation_settings& settings, const architecture& arch, int classes,
                         const sample_set& training, const sample_set& test, const parameter_set& params, int epoch,
                         std::ostream& info) {
  const prediction_counts on_training =
      predict_with_minFreeEnergy_maxProb(training, params, arch, classes, settings.train_paths, info, settings.threads);
  const prediction_counts on_test =
      predict_with_minFreeEnergy_maxProb(test, params, arch, classes, settings.test_paths, info, settings.threads);
  print_accuracy(settings.report_path, epoch, on_training, on_test);
}

}  // namespace zornak
