// The run configuration file of master_zornak: its keys in one table, and
// everything that works from that table (the master's reader, a reading that
// collects every problem with its place, the writer).
#pragma once

#include <algorithm>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/placed_tokens.h"
#include "core/text_io.h"
#include "formats/parameter_file.h"

namespace zornak {

// A run configuration is a few kilobytes of "key value" lines: a line holds
// at most a path, and the file stays far below 64 KiB.
inline constexpr line_bounds run_configuration_bounds{8 << 10, 64 << 10};

// The name `zornak init` and `zornak sweep` give the file in a run's folder.
inline constexpr const char* run_configuration_name = "run_configuration.txt";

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
  std::optional<int> train_evaluation_every;    // >= 1, sampled rule only: the training set classified every n-th epoch
  std::optional<double> validation_share;       // 0 <= share < 0.5
  std::optional<std::string> validation_criterion;  // cross_entropy | accuracy: how the best epoch is chosen
  std::optional<int> patience;                      // >= 1: validated epochs without a better one before training stops
  std::optional<double> input_dropout;              // 0 <= p < 1, sampled rule only: in the class gradient's passes
  std::optional<double> hidden_dropout;             // 0 <= p < 1, sampled rule only: the same for hidden units
  std::optional<int> class_warmup;                  // >= 1, sampled rule only: epochs of the class term's warm-up
  std::optional<double> class_weight_decay;         // >= 0, sampled rule only: the class layer's own weight decay
  std::optional<double> modality_dropout;           // 0 <= p < 1, sampled rule only: modalities left absent there
  std::optional<double> energy_weight;              // >= 0, sampled rule only: the class term of the energy rule
  std::optional<int> average_epochs;                // >= 1, sampled rule only: evaluation with the parameters' average
  std::optional<std::string> keep_epoch_files;      // all | chosen_and_last, sampled rule only: what stays on disk
  std::optional<int> pretrain_batch;                // >= 1: rows of the pretraining's mini-batches (its -B)

  bool sampled_rule() const { return training_rule == "sampled"; }
  // The epoch training ends after: the sampled rule's `endepoch` (at most
  // MAXEPOCH); the specified rule always ends after epoch MAXEPOCH. (Early
  // stopping may end a run before it.)
  int last_epoch() const { return sampled_rule() ? std::min(endepoch, MAXEPOCH) : MAXEPOCH; }
  std::uint64_t seed() const { return rule_seed.value_or(1); }
  double share() const { return validation_share.value_or(0.0); }
  bool operator==(const run_configuration&) const = default;
};

// What a key's value must be.
enum class key_rule {
  any,                // any token, or any integer
  positive,           // an integer > 0 (the master's message 29)
  not_negative,       // an integer >= 0 (message 29)
  not_zero,           // a real number other than 0 (message 29)
  rule_name,          // specified | sampled
  whole_u64,          // a whole number that fits 64 bits without a sign
  at_least_one,       // a whole number from 1 that fits an int
  not_negative_real,  // a finite real number >= 0
  share,              // a finite real number from 0 up to, not including, 0.5
  probability,        // a finite real number from 0 up to, not including, 1
  criterion_name,     // cross_entropy | accuracy
  kept_files_name,    // all | chosen_and_last
};

// The rule as every message about a refused value says it ("a whole number
// from 1 to 2147483647"): the master's 43, the learning program's 72 and
// `zornak check`; nullptr for the rules of the 22 keys.
[[nodiscard]] const char* rule_text(key_rule rule);

// Where an optional key applies.
enum class key_scope {
  both_rules,    // with either training rule
  sampled_rule,  // only with training_rule sampled (the master's 44, the learning program's 73)
  seed,          // the sampled rule's chains and the validation share's draw: taken with either rule, passed to
                 // the learning program only with the sampled rule (which alone takes it)
  validation,    // only with a validation share: passed after -V, ignored without a share
};

// The field of run_configuration that holds a key's value.
using key_field =
    std::variant<std::string run_configuration::*, int run_configuration::*, double run_configuration::*,
                 std::optional<std::string> run_configuration::*, std::optional<std::uint64_t> run_configuration::*,
                 std::optional<double> run_configuration::*, std::optional<int> run_configuration::*>;

// A row of the table of settings.
struct configuration_key {
  const char* name;
  key_field field;
  key_rule rule;
  bool required = false;        // one of the 22 keys in their fixed order; otherwise optional, after them
  int message = 43;             // the master's message for the key out of place, or for a value it refuses
  const char* label = nullptr;  // how the master's message names the key (nullptr: by its name)
  char letter = 0;              // the learning program's option; 0: none
  char pretraining_letter = 0;  // the pretraining program's option; 0: none
  key_scope scope = key_scope::both_rules;
  const char* default_text = nullptr;  // the value without the key; nullptr: the setting is off (its value 0)
  const char* init_value = nullptr;    // what `zornak init` writes with the sampled rule; nullptr: nothing
  bool identity = false;               // recorded in the run state: a resume takes the state only with the same value
  const char* help = nullptr;          // what the learning program's --help says of the option

  bool is_integer() const { return std::holds_alternative<int run_configuration::*>(field); }
  bool is_real() const { return std::holds_alternative<double run_configuration::*>(field); }
  const char* rule_text() const { return zornak::rule_text(rule); }
  // "integer", "real" or "text", as docs/configuration.md gives the type.
  const char* type_name() const;
};

// Every key: the 22 in their order, then the optional keys.
[[nodiscard]] std::span<const configuration_key> configuration_keys();
[[nodiscard]] std::span<const configuration_key> required_keys();
[[nodiscard]] std::span<const configuration_key> optional_keys();
// The key of that name; nullptr for any other text.
[[nodiscard]] const configuration_key* find_key(std::string_view name);
[[nodiscard]] const configuration_key* find_optional_key(std::string_view name);
// The optional key passed to the learning program as -letter; nullptr for none.
[[nodiscard]] const configuration_key* optional_key_of_letter(char letter);
// The key whose value lives in that field.
[[nodiscard]] const configuration_key& key_of(const key_field& field);
// Its position in configuration_keys().
[[nodiscard]] size_t index_of(const configuration_key& key);
// "training_rule, rule_seed, ...": the optional keys' names.
[[nodiscard]] std::string optional_key_names();

// Stores the value of an optional key in r; false when the value breaks its rule.
[[nodiscard]] bool take_optional_value(run_configuration& r, const configuration_key& key, const std::string& value);
// The first key given that is a setting of the sampled rule while the rule
// is another; nullptr when there is none.
[[nodiscard]] const configuration_key* setting_without_sampled_rule(const run_configuration& r);

// A key's value as the master echoes it and passes it on (the shortest text
// that reads back as the same real); nothing for an optional key r lacks.
[[nodiscard]] std::optional<std::string> value_text(const run_configuration& r, const configuration_key& key);
// Sets an optional key of r that r lacks to its default (0 or empty for a
// setting that is off): what the learning program works with.
void settle(run_configuration& r, const configuration_key& key);
// An optional key's value in r, or its default.
template <typename T>
[[nodiscard]] T setting_value(const run_configuration& r, std::optional<T> run_configuration::*field) {
  run_configuration settled;
  settled.*field = r.*field;
  settle(settled, key_of(field));
  return *(settled.*field);
}

// Reads the 22 keys in their fixed order (messages 8 to 28) and the optional
// keys after them (message 42 for one given twice, 43 for a value that is
// not one, 44 for a setting of the sampled rule with another rule; tokens
// that name no key are ignored), derives the batch size, echoes every value
// on info and rejects a zero or negative required value (message 29). Every
// error carries its number, the path and, where one token is at fault, its
// line.
[[nodiscard]] run_configuration process_input_file(const std::string& path, std::ostream& info);

// ------------------------------------------------------------------------
// A reading that collects every problem with its place instead of stopping at
// the first, for the companion program's check. It is stricter than the
// master: every value is one whole token of its type.

struct configuration_value {
  bool given = false;
  std::string text;
  long integer = 0;  // of an integer key
  double real = 0;   // of a real key
  int line = 0;      // of the value; of the key for an optional key
  int column = 0;
};

struct configuration_problem {
  enum class kind {
    file_ends,        // before a key of the 22 (key: the one expected)
    wrong_key,        // found: the token in its place
    no_value,         // the file ends after the key
    not_integer,      // found: the value
    not_real,         // found: the value
    too_long,         // a value longer than the master holds (299 characters)
    unknown_key,      // after the 22 (found: the token)
    given_twice,      // an optional key
    bad_value,        // an optional key's value breaks its rule (key->rule_text())
    sampled_setting,  // a setting of the sampled rule with another rule
    spaced_value,     // more than one word on a key's line (found: the line's words after the key)
  };
  kind what;
  message_place place;  // the master's message number (0 where it has none), path, line, column
  const configuration_key* key = nullptr;
  std::string found;
};

struct configuration_reading {
  std::vector<configuration_value> values;  // one per key of configuration_keys()
  run_configuration optional;               // the optional keys' values
  std::vector<configuration_problem> problems;
  bool keys_complete = false;  // the 22 keys were read without a problem

  const configuration_value& operator[](const key_field& field) const { return values[index_of(key_of(field))]; }
};
// The optional keys are read only when the 22 are complete.
[[nodiscard]] configuration_reading read_every_problem(const std::string& path, std::string_view content);

// ------------------------------------------------------------------------
// The text of a run configuration: `key value` a line, the 22 keys in their
// order, then the optional keys that have a value, in the table's order.
class configuration_writer {
 public:
  configuration_writer();
  void set(const key_field& field, std::string value);
  // Every one of the 22 must be set.
  [[nodiscard]] std::string text() const;

 private:
  std::vector<std::optional<std::string>> values_;
};

}  // namespace zornak
