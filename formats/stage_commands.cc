#include "formats/stage_commands.h"

#include "core/error.h"
#include "formats/validation_samples.h"

namespace zornak {

namespace {

std::string fixed6(double value) { return format_message("%lf", value); }

// Both stage programs take -k -n -h -c -a -r first and -l -m -w -b -o last.
std::vector<std::string> stage_command(const std::string& program, const run_configuration& r,
                                       const std::vector<std::string>& middle, const std::string& batch_file) {
  std::vector<std::string> command{program,
                                   "-k",
                                   std::to_string(r.steps),
                                   "-n",
                                   std::to_string(r.number_of_modalities),
                                   "-h",
                                   std::to_string(r.number_of_hidden_layers),
                                   "-c",
                                   std::to_string(r.number_of_classes),
                                   "-a",
                                   r.architecture_file,
                                   "-r",
                                   std::to_string(r.number_of_training_samples)};
  command.insert(command.end(), middle.begin(), middle.end());
  command.insert(command.end(), {"-l", fixed6(r.learning_rate), "-m", fixed6(r.momentum), "-w", fixed6(r.weight_decay),
                                 "-b", batch_file, "-o", r.output_path});
  return command;
}

}  // namespace

std::string batch_file_path(const run_configuration& r) {
  return r.output_path + "/batchwise_training_samples_batchsize" + std::to_string(r.batch_size) + ".csv";
}

std::string validation_samples_path(const run_configuration& r) {
  return r.output_path + "/" + validation_samples_name;
}

std::vector<std::string> pretraining_command(const run_configuration& r, const std::string& batch_file) {
  std::vector<std::string> command = stage_command(
      "./greedy_layerwise_pretraining.out", r,
      {"-g", std::to_string(r.number_of_max_modspec_hidden_layers), "-p", std::to_string(r.pretrain_epoch)},
      batch_file);
  // The pretraining's own keys, only where the configuration names them (a
  // configuration without them starts the program as it always did).
  for (const configuration_key& k : optional_keys()) {
    const std::optional<std::string> value = value_text(r, k);
    if (value && k.pretraining_letter != 0)
      command.insert(command.end(), {std::string{'-', k.pretraining_letter}, *value});
  }
  return command;
}

std::vector<std::string> learning_command(const run_configuration& r, const std::string& batch_file) {
  std::vector<std::string> command = stage_command(
      "./learning_zornak.out", r,
      {"-s", std::to_string(r.number_of_test_samples), "-f", std::to_string(r.number_of_fantasy_particles), "-g",
       std::to_string(r.number_of_max_modspec_hidden_layers), "-e", std::to_string(r.endepoch), "-t",
       std::to_string(r.starting_epoch)},
      batch_file);
  // The optional keys the configuration names, after the sixteen options,
  // in the table's order; the seed only for the sampled rule (with the
  // specified rule it seeds the validation share alone), the validation's
  // settings only after -V, with a validation share to choose by.
  auto pass = [&](const configuration_key& k) {
    const std::optional<std::string> value = value_text(r, k);
    if (value && k.letter != 0) command.insert(command.end(), {std::string{'-', k.letter}, *value});
  };
  for (const configuration_key& k : optional_keys()) {
    if (k.scope == key_scope::validation || (k.scope == key_scope::seed && !r.sampled_rule())) continue;
    pass(k);
  }
  if (r.share() > 0) {
    command.insert(command.end(), {"-V", validation_samples_path(r)});
    for (const configuration_key& k : optional_keys()) {
      if (k.scope == key_scope::validation) pass(k);
    }
  }
  return command;
}

}  // namespace zornak
