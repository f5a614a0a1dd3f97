// The run configuration file of master_zornak.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zornak {

struct run_configuration {
  std::string Model_type;
  std::string method;
  int number_of_training_samples = 0;
  int number_of_test_samples = 0;
  int number_of_classes = 0;
  int number_of_generated_samples = 0;
  int number_of_fantasy_particles = 0;
  int steps = 0;
  int number_of_modalities = 0;
  int number_of_hidden_layers = 0;
  int number_of_max_modspec_hidden_layers = 0;
  int batchwise_class_sample = 0;
  int batch_size = 0;  // derived: number_of_classes * batchwise_class_sample
  int endepoch = 0;
  double learning_rate = 0;
  double momentum = 0;
  double weight_decay = 0;
  std::string architecture_file;
  std::string train_label_file;
  std::string test_label_file;
  std::string output_path;
  int starting_epoch = 0;
  int pretrain_epoch = 0;
  // Optional keys after the 22, in any order, each at most once; empty when
  // the file does not name them.
  std::optional<std::string> training_rule;     // specified | sampled
  std::optional<std::uint64_t> rule_seed;       // the sampled rule's chains and the validation share
  std::optional<double> discriminative_weight;  // >= 0, sampled rule only
  std::optional<int> gibbs_sweeps;              // >= 1, sampled rule only
  std::optional<double> validation_share;       // 0 <= share < 0.5

  bool sampled_rule() const { return training_rule == "sampled"; }
  std::uint64_t seed() const { return rule_seed.value_or(1); }
  double share() const { return validation_share.value_or(0.0); }
};

// An optional key of the run configuration: its name and what its value
// must be (the whole token), as the messages and `zornak check` say it.
struct optional_key {
  const char* name;
  const char* rule;
};
[[nodiscard]] std::span<const optional_key> optional_keys();
// The optional key of that name; nullptr for any other text.
[[nodiscard]] const optional_key* find_optional_key(std::string_view name);
// Stores the value of the key in r; false when the value breaks its rule.
[[nodiscard]] bool take_optional_value(run_configuration& r, const optional_key& key, const std::string& value);
// The first key given that is a setting of the sampled rule while the rule
// is another; nullptr when there is none.
[[nodiscard]] const char* setting_without_sampled_rule(const run_configuration& r);

// The shortest text that reads back as the same double: how the real values
// of the optional keys are echoed and passed on.
[[nodiscard]] std::string shortest_real(double value);

// Reads the 22 keys in their fixed order (messages 8 to 28) and the optional
// keys after them (message 42 for one given twice, 43 for a value that is
// not one, 44 for a setting of the sampled rule with another rule; tokens
// that name no key are ignored), derives the batch size, echoes every value
// on info and rejects a zero or negative required value (message 29).
[[nodiscard]] run_configuration process_input_file(const std::string& path, std::ostream& info);

}  // namespace zornak
