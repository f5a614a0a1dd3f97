/*
 * Reads, checks and writes the configuration of a run, using one table that ties each key to a
 * member of run_configuration, a rule and a message number. process_input_file reads as scanf
 * does, fails at the first problem, and echoes the values before it tests the required ones
 * against their rules. read_every_problem walks whole tokens instead and notes problems with their
 * places. Both store optional values through take_optional_value and then ask
 * setting_without_sampled_rule, once every key is known. settle belongs after that check, since a
 * default it fills in looks like a given setting. configuration_writer produces the text in table
 * order.
 */
#include "formats/run_configuration.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "core/error.h"
#include "core/text_io.h"
#include "formats/kept_epoch_files.h"

namespace zornak {

namespace {

// Reads tokens, integers and reals the way the C library's scanf does: a
// number is taken from the front of the text, and text that is not a number
// is left in place (so it is read next as the following key).
class scanf_reader {
 public:
  explicit scanf_reader(std::string text) : text_(std::move(text)) {}

  // An empty result means the end of the text, as a token has at least one character. The cast to
  // unsigned char is needed because std::isspace is undefined for negative char values.
  std::string token() {
    skip_space();
    const size_t begin = last_begin_ = position_;
    while (position_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[position_]))) ++position_;
    return text_.substr(begin, position_ - begin);
  }

  // False when no number is there. in_range is false for a number beyond
  // what an int holds (the number is then consumed).
  bool integer(int& value, bool& in_range) {
    // strtol would skip the white space itself, but then last_begin_ would mark the gap and not
    // the number.
    skip_space();
    last_begin_ = position_;
    const char* begin = text_.c_str() + position_;
    char* end = nullptr;
    // strtol sets errno on overflow and does not clear it on success, so an ERANGE left from an
    // earlier call would make a good number look out of range.
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    // Nothing was converted: position_ stays in front of the text, and the next token() returns
    // it.
    if (end == begin) return false;
    // Where long has 64 bits, 3000000000 parses without ERANGE and the comparison catches it;
    // where long has 32 bits, ERANGE does.
    in_range = errno != ERANGE && parsed >= INT32_MIN && parsed <= INT32_MAX;
    value = in_range ? static_cast<int>(parsed) : 0;
    // Only the characters of the number are consumed: of "2.5" the 2 is taken and ".5" is left as
    // the next token.
    position_ += static_cast<size_t>(end - begin);
    return true;
  }

  // Works as integer does, but has no range flag. When nothing converts, value keeps what it held
  // before the call.
  bool real(double& value) {
    skip_space();
    last_begin_ = position_;
    const char* begin = text_.c_str() + position_;
    char* end = nullptr;
    const double parsed = std::strtod(begin, &end);
    if (end == begin) return false;
    value = parsed;
    position_ += static_cast<size_t>(end - begin);
    return true;
  }

  // The next token, without consuming it.
  std::string peek() {
    // Only position_ is put back. last_begin_ stays at the peeked token, so that last_token_index
    // can name it.
    const size_t saved = position_;
    std::string next = token();
    position_ = saved;
    return next;
  }

  // The number of the token read or peeked at last (0-based): the text holds
  // one token a line.
  size_t last_token_index() const {
    // Counts the line ends before the token: with "steps" and "5" on a line each, the 5 starts at
    // offset 6 behind one line end and has index 1. At the end of the text the index equals the
    // number of tokens, one past the last.
    return static_cast<size_t>(std::count(text_.begin(), text_.begin() + static_cast<long>(last_begin_), '\n'));
  }

 private:
  void skip_space() {
    while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_]))) ++position_;
  }

  std::string text_;
  size_t position_ = 0;
  size_t last_begin_ = 0;
};

using rc = run_configuration;
using scope = key_scope;

// The one table of settings. Message 18 names both layer counts, 28 both
// epochs. An optional key is passed to the learning program as its letter
// (in the table's order, the validation's after -V) or to the pretraining
// program as its pretraining letter, is checked by the
// master, `zornak check` and the learning program by its rule, and when it
// belongs to the identity it is kept in every run state. Of the 22 keys, the
// letter is the learning program's option that the master passes the value
// as (batchwise_class_sample reaches it as the batch file), and those of the
// identity are the sizes and rates at the head of every run state.
const configuration_key key_table[] = {
    {.name = "Model_type",
     .field = &rc::Model_type,
     .rule = key_rule::any,
     .required = true,
     .message = 9,
     .label = "model type"},
    {.name = "method", .field = &rc::method, .rule = key_rule::any, .required = true, .message = 10},
    {.name = "number_of_training_samples",
     .field = &rc::number_of_training_samples,
     .rule = key_rule::positive,
     .required = true,
     .message = 11,
     .letter = 'r',
     .identity = true},
    {.name = "number_of_test_samples",
     .field = &rc::number_of_test_samples,
     .rule = key_rule::positive,
     .required = true,
     .message = 12,
     .letter = 's',
     .identity = true},
    {.name = "number_of_classes",
     .field = &rc::number_of_classes,
     .rule = key_rule::positive,
     .required = true,
     .message = 13,
     .label = "classes",
     .letter = 'c',
     .identity = true},
    {.name = "number_of_generated_samples",
     .field = &rc::number_of_generated_samples,
     .rule = key_rule::any,
     .required = true,
     .message = 14},
    {.name = "number_of_fantasy_particles",
     .field = &rc::number_of_fantasy_particles,
     .rule = key_rule::positive,
     .required = true,
     .message = 15,
     .letter = 'f',
     .identity = true},
    {.name = "steps",
     .field = &rc::steps,
     .rule = key_rule::positive,
     .required = true,
     .message = 16,
     .letter = 'k',
     .identity = true},
    {.name = "number_of_modalities",
     .field = &rc::number_of_modalities,
     .rule = key_rule::positive,
     .required = true,
     .message = 17,
     .label = "modality",
     .letter = 'n'},
    {.name = "number_of_hidden_layers",
     .field = &rc::number_of_hidden_layers,
     .rule = key_rule::positive,
     .required = true,
     .message = 18,
     .label = "hidden layers",
     .letter = 'h'},
    {.name = "number_of_max_modspec_hidden_layers",
     .field = &rc::number_of_max_modspec_hidden_layers,
     .rule = key_rule::positive,
     .required = true,
     .message = 18,
     .label = "hidden layers",
     .letter = 'g'},
    {.name = "batchwise_class_sample",
     .field = &rc::batchwise_class_sample,
     .rule = key_rule::positive,
     .required = true,
     .message = 19,
     .identity = true},
    {.name = "endepoch",
     .field = &rc::endepoch,
     .rule = key_rule::positive,
     .required = true,
     .message = 20,
     .letter = 'e'},
    {.name = "learning_rate",
     .field = &rc::learning_rate,
     .rule = key_rule::not_zero,
     .required = true,
     .message = 21,
     .letter = 'l',
     .identity = true},
    {.name = "momentum",
     .field = &rc::momentum,
     .rule = key_rule::not_zero,
     .required = true,
     .message = 22,
     .letter = 'm',
     .identity = true},
    {.name = "weight_decay",
     .field = &rc::weight_decay,
     .rule = key_rule::not_zero,
     .required = true,
     .message = 23,
     .letter = 'w',
     .identity = true},
    {.name = "architecture_file",
     .field = &rc::architecture_file,
     .rule = key_rule::any,
     .required = true,
     .message = 24,
     .letter = 'a'},
    {.name = "train_label_file",
     .field = &rc::train_label_file,
     .rule = key_rule::any,
     .required = true,
     .message = 25},
    {.name = "test_label_file", .field = &rc::test_label_file, .rule = key_rule::any, .required = true, .message = 26},
    {.name = "output_path",
     .field = &rc::output_path,
     .rule = key_rule::any,
     .required = true,
     .message = 27,
     .letter = 'o'},
    {.name = "starting_epoch",
     .field = &rc::starting_epoch,
     .rule = key_rule::not_negative,
     .required = true,
     .message = 28,
     .letter = 't'},
    {.name = "pretrain_epoch",
     .field = &rc::pretrain_epoch,
     .rule = key_rule::positive,
     .required = true,
     .message = 28},
    {.name = "training_rule",
     .field = &rc::training_rule,
     .rule = key_rule::rule_name,
     .letter = 'R',
     .default_text = "specified",
     .identity = true,
     .help = "specified, the model's own rule, or sampled, seeded Gibbs chains"},
    {.name = "rule_seed",
     .field = &rc::rule_seed,
     .rule = key_rule::whole_u64,
     .letter = 'S',
     .scope = scope::seed,
     .default_text = "1",
     .init_value = "1",
     .identity = true,
     .help = "seed of the chains"},
    {.name = "discriminative_weight",
     .field = &rc::discriminative_weight,
     .rule = key_rule::not_negative_real,
     .letter = 'D',
     .scope = scope::sampled_rule,
     .default_text = "100",
     .identity = true,
     .help = "weight of the class cross-entropy's gradient"},
    {.name = "gibbs_sweeps",
     .field = &rc::gibbs_sweeps,
     .rule = key_rule::at_least_one,
     .letter = 'G',
     .scope = scope::sampled_rule,
     .default_text = "1",
     .init_value = "1",
     .identity = true,
     .help = "sweeps of every chain per batch"},
    {.name = "train_evaluation_every",
     .field = &rc::train_evaluation_every,
     .rule = key_rule::at_least_one,
     .letter = 'E',
     .scope = scope::sampled_rule,
     .default_text = "1",
     .identity = true,
     .help = "the training set classified only at epoch 0, every N-th and the last epoch"},
    {.name = "validation_share", .field = &rc::validation_share, .rule = key_rule::share, .default_text = "0"},
    {.name = "validation_criterion",
     .field = &rc::validation_criterion,
     .rule = key_rule::criterion_name,
     .letter = 'C',
     .scope = scope::validation,
     .default_text = "cross_entropy",
     .help = "how the best validation epoch is chosen"},
    {.name = "patience",
     .field = &rc::patience,
     .rule = key_rule::at_least_one,
     .letter = 'P',
     .scope = scope::validation,
     .help = "training stops once N validated epochs did not improve on the best"},
    {.name = "input_dropout",
     .field = &rc::input_dropout,
     .rule = key_rule::probability,
     .letter = 'X',
     .scope = scope::sampled_rule,
     .default_text = "0",
     .init_value = "0.1",
     .identity = true,
     .help = "share of the visible values dropped in the class gradient's passes"},
    {.name = "hidden_dropout",
     .field = &rc::hidden_dropout,
     .rule = key_rule::probability,
     .letter = 'H',
     .scope = scope::sampled_rule,
     .default_text = "0",
     .init_value = "0.2",
     .identity = true,
     .help = "share of the hidden units below the top layers dropped there"},
    {.name = "class_warmup",
     .field = &rc::class_warmup,
     .rule = key_rule::at_least_one,
     .letter = 'W',
     .scope = scope::sampled_rule,
     .identity = true,
     .help = "epochs over which the class term's weight rises to its value"},
    {.name = "class_weight_decay",
     .field = &rc::class_weight_decay,
     .rule = key_rule::not_negative_real,
     .letter = 'Y',
     .scope = scope::sampled_rule,
     .default_text = "0",
     .identity = true,
     .help = "weight decay of the class layer's weights within the class term"},
    {.name = "modality_dropout",
     .field = &rc::modality_dropout,
     .rule = key_rule::probability,
     .letter = 'M',
     .scope = scope::sampled_rule,
     .default_text = "0",
     .init_value = "0.1",
     .identity = true,
     .help = "probability of each modality of a sample being absent in the class gradient's passes"},
    {.name = "energy_weight",
     .field = &rc::energy_weight,
     .rule = key_rule::not_negative_real,
     .letter = 'N',
     .scope = scope::sampled_rule,
     .default_text = "0",
     .init_value = "300",
     .identity = true,
     .help = "weight of the class cross-entropy's gradient of the classification by energy"},
    {.name = "average_epochs",
     .field = &rc::average_epochs,
     .rule = key_rule::at_least_one,
     .letter = 'A',
     .scope = scope::sampled_rule,
     .init_value = "5",
     .identity = true,
     .help = "evaluation with the parameters' average over N epochs"},
    {.name = "keep_epoch_files",
     .field = &rc::keep_epoch_files,
     .rule = key_rule::kept_files_name,
     .letter = 'K',
     .scope = scope::sampled_rule,
     .default_text = "all",
     .init_value = "chosen_and_last",
     .help = "what stays on disk of the epochs"},
    {.name = "pretrain_batch",
     .field = &rc::pretrain_batch,
     .rule = key_rule::at_least_one,
     .pretraining_letter = 'B',
     .default_text = "10"},
};
// The table is split here by position and not by the required flag: required_keys takes the first
// 22 entries, optional_keys the rest. A new required key must go before training_rule and raise
// this number, a new optional one anywhere after pretrain_epoch.
constexpr size_t required_count = 22;

// The key's text in the master's messages: "9. ERROR in input model type".
std::string key_message(const configuration_key& key) {
  // The label replaces the key's name where there is one: number_of_classes gives "13. ERROR in
  // input classes", while steps gives "16. ERROR in input steps". The caller adds the text found.
  return std::to_string(key.message) + ". ERROR in input " + (key.label != nullptr ? key.label : key.name);
}

}  // namespace

// The texts are worded to follow "must be" in message 43. They have to agree with what
// take_optional_value accepts, where the same limits are written a second time.
const char* rule_text(key_rule rule) {
  switch (rule) {
    case key_rule::rule_name: return "specified or sampled";
    case key_rule::whole_u64: return "a whole number from 0 to 18446744073709551615";
    case key_rule::at_least_one: return "a whole number from 1 to 2147483647";
    case key_rule::not_negative_real: return "a real number >= 0";
    case key_rule::share: return "a real number from 0 up to, not including, 0.5";
    case key_rule::probability: return "a real number from 0 up to, not including, 1";
    case key_rule::criterion_name: return "cross_entropy or accuracy";
    case key_rule::kept_files_name: return "all or chosen_and_last";
    default: return nullptr;  // the 22 keys' rules are the master's message 29
  }
}

const char* configuration_key::type_name() const {
  // The member pointer is used only inside decltype, so no run_configuration is built. An optional
  // field is named like the value it holds, and int and std::uint64_t both count as integer.
  return std::visit(
      [](auto f) {
        using value = std::decay_t<decltype(std::declval<run_configuration>().*f)>;
        if constexpr (std::is_same_v<value, std::string> || std::is_same_v<value, std::optional<std::string>>) {
          return "text";
        } else if constexpr (std::is_same_v<value, double> || std::is_same_v<value, std::optional<double>>) {
          return "real";
        } else {
          return "integer";
        }
      },
      field);
}

std::span<const configuration_key> configuration_keys() { return key_table; }
std::span<const configuration_key> required_keys() { return configuration_keys().first(required_count); }
std::span<const configuration_key> optional_keys() { return configuration_keys().subspan(required_count); }

const configuration_key* find_key(std::string_view name) {
  for (const configuration_key& key : key_table) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

// The name of a required key gives null as well. A required key repeated after the 22 is therefore
// skipped by process_input_file and reported as an unknown key by read_every_problem.
const configuration_key* find_optional_key(std::string_view name) {
  const configuration_key* key = find_key(name);
  return key != nullptr && !key->required ? key : nullptr;
}

const configuration_key* optional_key_of_letter(char letter) {
  for (const configuration_key& key : optional_keys()) {
    // The test against 0 keeps a zero letter from matching an entry that has no option letter,
    // such as validation_share.
    if (key.letter == letter && letter != 0) return &key;
  }
  return nullptr;
}

const configuration_key& key_of(const key_field& field) {
  for (const configuration_key& key : key_table) {
    // Two fields are equal when they hold the same kind of member pointer and point to the same
    // member. This is why echo can name a setting by its field alone.
    if (key.field == field) return key;
  }
  // Every field of run_configuration but the derived batch size has a key.
  throw std::logic_error("a field of the run configuration without a key");
}

// The key must be a reference into key_table, as the functions here return them; a copy would give
// a meaningless difference. Model_type has index 0 and training_rule 22. The index also selects
// the entry in configuration_reading::values and in the writer's values.
size_t index_of(const configuration_key& key) { return static_cast<size_t>(&key - key_table); }

std::string optional_key_names() {
  std::string names;
  for (const configuration_key& k : optional_keys()) names += std::string(names.empty() ? "" : ", ") + k.name;
  return names;
}

// Stores the value and returns true, or returns false and leaves r as it was. The rule decides
// which type is asked of the field, and std::get throws when the field holds another one, so a
// table entry must pair them rightly: at_least_one needs an optional int, probability an optional
// double.
bool take_optional_value(run_configuration& r, const configuration_key& key, const std::string& value) {
  switch (key.rule) {
    case key_rule::rule_name:
    case key_rule::criterion_name:
    case key_rule::kept_files_name: {
      // Names are compared exactly, so "Sampled" is refused. The names of kept_files_name come
      // from kept_epoch_files_named, so that they are listed in one place.
      const bool known = key.rule == key_rule::rule_name        ? value == "specified" || value == "sampled"
                         : key.rule == key_rule::criterion_name ? value == "cross_entropy" || value == "accuracy"
                                                                : kept_epoch_files_named(value).has_value();
      if (!known) return false;
      r.*std::get<std::optional<std::string> rc::*>(key.field) = value;
      return true;
    }
    case key_rule::whole_u64: {
      const std::optional<std::uint64_t> whole = whole_number<std::uint64_t>(value);
      if (!whole) return false;
      r.*std::get<std::optional<std::uint64_t> rc::*>(key.field) = whole;
      return true;
    }
    case key_rule::at_least_one: {
      const std::optional<int> whole = whole_number<int>(value);
      if (!whole || *whole < 1) return false;
      r.*std::get<std::optional<int> rc::*>(key.field) = whole;
      return true;
    }
    case key_rule::not_negative_real:
    case key_rule::share:
    case key_rule::probability: {
      const std::optional<double> real = whole_number<double>(value);
      // The upper limit is exclusive: a share of 0.5 and a probability of 1 are refused, 0 is
      // accepted by all three rules. With INFINITY the last comparison has no effect on a finite
      // number, so not_negative_real has no upper limit.
      const double limit = key.rule == key_rule::share ? 0.5 : key.rule == key_rule::probability ? 1.0 : INFINITY;
      if (!real || !std::isfinite(*real) || *real < 0 || *real >= limit) return false;
      r.*std::get<std::optional<double> rc::*>(key.field) = *real;
      return true;
    }
    default: return false;  // not an optional key
  }
}

// Returns the first such key in table order, not in the order of the file. It must be asked after
// all optional keys are read, because training_rule may follow its settings, and before settle,
// because a filled-in gibbs_sweeps could not be told from a given one. rule_seed has its own scope
// and is not reported here.
const configuration_key* setting_without_sampled_rule(const run_configuration& r) {
  if (r.sampled_rule()) return nullptr;
  for (const configuration_key& k : optional_keys()) {
    if (k.scope == key_scope::sampled_rule && value_text(r, k)) return &k;
  }
  return nullptr;
}

namespace {

// Joins several lambdas into one visitor for std::visit. Overload resolution picks the lambda
// whose parameter fits the member pointer exactly, and a generic one, as in process_input_file,
// takes what is left.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Lets value_text and settle choose at compile time between a field that may be missing and one
// that always holds a value.
template <typename T>
constexpr bool is_optional = false;
template <typename T>
constexpr bool is_optional<std::optional<T>> = true;

template <typename T>
std::string text_of(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, double>) {
    return shortest(value);
  } else {
    return std::to_string(value);
  }
}

// The master's rule for a required value (message 29).
bool keeps_rule(const run_configuration& r, const configuration_key& key) {
  // Only the three rules of required keys that restrict a number are tested here; the others pass.
  // not_zero looks at zero alone, so a negative learning rate keeps it.
  switch (key.rule) {
    case key_rule::positive: return r.*std::get<int rc::*>(key.field) > 0;
    case key_rule::not_negative: return r.*std::get<int rc::*>(key.field) >= 0;
    case key_rule::not_zero: return r.*std::get<double rc::*>(key.field) != 0.0;
    default: return true;
  }
}

// The master's echo of the values read: its order and layout are fixed (the
// batch size among them, batchwise_class_sample not).
void echo(const run_configuration& r, long long batch_size, std::ostream& info) {
  // The result of value_text is dereferenced without a test, which holds only for required fields,
  // as they always have a text. Optional keys go through the loop at the end instead.
  auto line = [&](const key_field& field) {
    const configuration_key& k = key_of(field);
    info << k.name << ": " << *value_text(r, k) << "\n";
  };
  // The number of decimals rounds what is shown, not what is kept: a learning_rate of 0.01 is
  // echoed as 0.0 and r still holds 0.01.
  auto real = [&](double rc::*field, int decimals) {
    info << key_of(field).name << ": " << format_message("%0.*lf", decimals, r.*field) << "\n";
  };
  for (const key_field f : {key_field(&rc::Model_type), key_field(&rc::method)}) line(f);
  for (int rc::*f :
       {&rc::number_of_training_samples, &rc::number_of_test_samples, &rc::number_of_classes,
        &rc::number_of_generated_samples, &rc::number_of_fantasy_particles, &rc::steps, &rc::number_of_modalities,
        &rc::number_of_hidden_layers, &rc::number_of_max_modspec_hidden_layers}) {
    line(f);
  }
  // The product is passed in as 64 bits because r.batch_size is 0 when it does not fit an int; the
  // echo then still shows the true product.
  info << "batch_size: " << batch_size << "\n";
  for (int rc::*f : {&rc::endepoch, &rc::starting_epoch, &rc::pretrain_epoch}) line(f);
  real(&rc::learning_rate, 1);
  real(&rc::momentum, 1);
  real(&rc::weight_decay, 4);
  info << "\n";
  for (std::string rc::*f : {&rc::architecture_file, &rc::train_label_file, &rc::test_label_file}) line(f);
  info << "\n";
  line(&rc::output_path);
  // The optional keys the file names, and only those.
  for (const configuration_key& k : optional_keys()) {
    if (const std::optional<std::string> value = value_text(r, k)) info << k.name << ": " << *value << "\n";
  }
}

}  // namespace

// Nothing is returned only for an optional key that has no value; a required key always gives a
// text. This makes the result a test for "given" as long as settle has not run.
std::optional<std::string> value_text(const run_configuration& r, const configuration_key& key) {
  return std::visit(
      [&](auto field) -> std::optional<std::string> {
        const auto& value = r.*field;
        if constexpr (is_optional<std::decay_t<decltype(value)>>) {
          if (!value) return std::nullopt;
          return text_of(*value);
        } else {
          return text_of(value);
        }
      },
      key.field);
}

// A value that is already there is kept, and for a required key nothing happens, as its field is
// no optional. After the call the field of an optional key holds a value and can be dereferenced.
void settle(run_configuration& r, const configuration_key& key) {
  std::visit(
      [&](auto f) {
        auto& value = r.*f;
        if constexpr (is_optional<std::decay_t<decltype(value)>>) {
          using T = typename std::decay_t<decltype(value)>::value_type;
          if (value) return;
          if (key.default_text == nullptr) {
            // Without a default the value becomes zero. For patience, class_warmup and
            // average_epochs that is a number at_least_one refuses in a file, so 0 can only mean
            // that the key was not given.
            value = T{};
          } else if constexpr (std::is_same_v<T, std::string>) {
            value = key.default_text;
          } else {
            // value() throws when the default text does not parse as T, so a wrong default in the
            // table shows at the first settle of that key.
            value = whole_number<T>(key.default_text).value();
          }
        }
      },
      key.field);
}

run_configuration process_input_file(const std::string& path, std::ostream& info) {
  std::optional<text_reader> opened = text_reader::open(path);
  if (!opened) fail(format_message("8. ERROR input file not found..%s\n", path.c_str()), {8, path, 0, 0});
  // The 22 keys and their values are 44 tokens, the optional keys up to
  // fourteen more; tokens after the first 256 are ignored and not read.
  std::string content;
  // Runs parallel to content: lines[i] is the line in the file of the token that stands on line i
  // of content. The line end pushed after each token is what last_token_index counts.
  std::vector<int> lines;
  for (int count = 0; count < 256; ++count) {
    const std::string_view token = opened->read_token();
    if (token.empty()) break;
    content.append(token);
    content.push_back('\n');
    lines.push_back(opened->line_number());
  }
  scanf_reader in(std::move(content));
  // The place of the token read last.
  auto place = [&](int number) {
    const size_t index = in.last_token_index();
    return message_place{number, path, index < lines.size() ? lines[index] : 0, 0};
  };
  run_configuration r;

  const configuration_key& last = required_keys().back();
  for (const configuration_key& k : required_keys()) {
    const std::string found = in.token();
    // At the end of the file found is empty and differs from every name, so a file that stops
    // early ends here too, with the message of the first key it lacks.
    if (found != k.name) fail(key_message(k) + " " + found + "..\n", place(k.message));
    // A number that cannot be read is not reported at once. With "steps abc number_of_modalities
    // 2" nothing is consumed after steps, and "abc" is then found where number_of_modalities
    // should be, which gives message 17. The generic lambda is there because the variant also
    // holds the optional field types; no required key has one.
    std::visit(overloaded{[&](std::string rc::*f) { r.*f = in.token(); }, [&](double rc::*f) { in.real(r.*f); },
                          [&](int rc::*f) {
                            // Peeked before the reading so that the message can show the whole
                            // token; integer then sets last_begin_ to the same token, and place
                            // points at it.
                            const std::string token = in.peek();
                            bool in_range = true;
                            // No key follows the last value to expose a missing or malformed one.
                            if (!in.integer(r.*f, in_range)) {
                              if (&k == &last) fail(key_message(k) + " " + token + "..\n", place(k.message));
                            } else if (!in_range) {
                              // A number beyond the range of an int is refused rather than clamped.
                              fail(format_message("34. ERROR in input %s: %s does not fit an integer..\n", k.name,
                                                  token.c_str()),
                                   place(34));
                            }
                          },
                          [](auto) {}},
               k.field);
  }
  // Optional keys, each at most once, in any order; other tokens are ignored.
  std::set<std::string> given;
  for (std::string token = in.token(); !token.empty(); token = in.token()) {
    const configuration_key* optional = find_optional_key(token);
    // Only the token itself is skipped. The value of an unknown key comes round as a token of its
    // own and is skipped likewise, unless it is the name of an optional key.
    if (optional == nullptr) continue;
    if (!given.insert(token).second) {
      fail(format_message("42. ERROR in input %s: the key is given twice..\n", optional->name), place(42));
    }
    // At the end of the file the value is empty, which the message shows as "(no value)". place is
    // called after this read, so it gives the line of the value and not that of the key.
    const std::string value = in.token();
    if (!take_optional_value(r, *optional, value)) {
      fail(format_message("43. ERROR in input %s %s: must be %s..\n", optional->name,
                          value.empty() ? "(no value)" : value.c_str(), optional->rule_text()),
           place(optional->message));
    }
  }
  if (const configuration_key* setting = setting_without_sampled_rule(r)) {
    fail(format_message("44. ERROR in input %s: a setting of training_rule sampled, but the rule is %s..\n",
                        setting->name, r.training_rule.value_or("specified (the default)").c_str()),
         {44, path, 0, 0});
  }
  // The product in 64 bits: one that does not fit an int is refused below.
  const long long batch_size =
      static_cast<long long>(r.number_of_classes) * static_cast<long long>(r.batchwise_class_sample);
  // With 100000 classes of 100000 samples the product is 10000000000: too large for an int, so
  // r.batch_size becomes 0.
  const bool batch_size_fits = batch_size >= INT32_MIN && batch_size <= INT32_MAX;
  r.batch_size = batch_size_fits ? static_cast<int>(batch_size) : 0;

  // Echoed before the checks below, so the values read are on info even when one of them ends the
  // run.
  echo(r, batch_size, info);

  // Zero is refused as the format says; a negative count cannot size anything
  // either, so it is refused the same way.
  bool valid = r.batch_size > 0;
  // The product alone would not do: -2 classes with -5 samples give a batch size of 10, and only
  // the rule of each key refuses them.
  for (const configuration_key& k : required_keys()) valid = valid && keeps_rule(r, k);
  // A product that does not fit makes valid false as well, through the batch size of 0. Asking for
  // batch_size_fits here leaves that case to message 35, which names both factors.
  if (batch_size_fits && !valid) fail("29. ERROR in given input.....\n", {29, path, 0, 0});
  if (!batch_size_fits) {
    fail(format_message("35. ERROR batch_size %lld (number_of_classes %d x batchwise_class_sample %d) does not fit an "
                        "integer..\n",
                        batch_size, r.number_of_classes, r.batchwise_class_sample),
         {35, path, 0, 0});
  }
  return r;
}

// ------------------------------------------------------------------------

namespace {

// Walks the tokens of a configuration, noting every problem with its place.
class collecting_reader {
 public:
  // path and reading are kept as references and must outlive the reader, while content is needed
  // only for the tokenizing.
  collecting_reader(const std::string& path, std::string_view content, configuration_reading& reading)
      : path_(path), tokens_(tokenize(content)), reading_(reading) {}

  // The 22 keys in their order, up to the first problem that leaves the
  // position of the next key unknown.
  void read_required() {
    for (const configuration_key& k : required_keys()) {
      const placed_token* key = take();
      // At the end of the file there is no token to point at, so the problem gets line and column
      // 0.
      if (key == nullptr) return problem(kind::file_ends, &k, k.message, nullptr);
      if (key->text != k.name) return problem(kind::wrong_key, &k, k.message, key, key->text);
      const placed_token* val = take();
      if (val == nullptr) return problem(kind::no_value, &k, k.message, key);
      // In a line "output_path my runs" the value is "my", and "runs" on the same line is no key,
      // so the problem shows "my runs". In "steps 5 number_of_modalities 2" the word after 5 is a
      // key, and reading goes on.
      if (next_ < tokens_.size() && tokens_[next_].line == val->line && find_key(tokens_[next_].text) == nullptr) {
        // A value of several words, such as a path holding a space: every
        // file of a run separates its fields by white space. (The next key
        // on the same line is allowed, as the master reads words.)
        std::string words = val->text;
        while (next_ < tokens_.size() && tokens_[next_].line == val->line) words += " " + tokens_[next_++].text;
        return problem(kind::spaced_value, &k, k.message, val, words);
      }
      configuration_value& x = reading_.values[index_of(k)];
      // Stored before the number is parsed, so that a value which turns out malformed still has
      // its text and place in the reading. The place is that of the value, not of the key.
      x = {true, val->text, 0, 0, val->line, val->column};
      if (k.is_integer()) {
        if (!signed_whole_number(val->text, x.integer))
          return problem(kind::not_integer, &k, k.message, val, val->text);
      }
      if (k.is_real()) {
        if (!signed_whole_number(val->text, x.real)) return problem(kind::not_real, &k, k.message, val, val->text);
      }
      // The master holds a text value in 300 characters.
      if (val->text.size() > 299) problem(kind::too_long, &k, 0, val, val->text);
    }
  }

  // The optional keys after the 22, in any order, each at most once.
  void read_optional() {
    while (const placed_token* key = take()) {
      const configuration_key* k = find_optional_key(key->text);
      if (k == nullptr) {
        // After "foo 3 patience 5" the 3 is skipped with foo and patience is read; after "foo
        // patience 5" patience is not taken for the value of foo.
        problem(kind::unknown_key, nullptr, 0, key, key->text);
        // Its value, when it has one, is not another key to report.
        if (next_ < tokens_.size() && find_optional_key(tokens_[next_].text) == nullptr) ++next_;
        continue;
      }
      configuration_value& x = reading_.values[index_of(*k)];
      if (x.given) {
        // Only the first place is kept. The second value is still taken below, which keeps keys
        // and values in step, and its text replaces the first.
        problem(kind::given_twice, k, 42, key, key->text);
      } else {
        // For an optional key the place noted is that of the key, unlike the required ones above.
        x.given = true;
        x.line = key->line;
        x.column = key->column;
      }
      const placed_token* val = take();
      if (val == nullptr) return problem(kind::no_value, k, k->message, key);
      x.text = val->text;
      if (!take_optional_value(reading_.optional, *k, val->text)) {
        problem(kind::bad_value, k, k->message, val, val->text);
      }
    }
    // Only after the loop, since training_rule may be the last key. reading_.optional holds just
    // the optional values; the required ones are in reading_.values alone.
    if (const configuration_key* setting = setting_without_sampled_rule(reading_.optional)) {
      const configuration_value& x = reading_.values[index_of(*setting)];
      // Built from the noted value because its token is no longer at hand. The line is that of the
      // key, and column 0 gives none. problem copies the numbers, so the local may end with the
      // block.
      const placed_token at{x.text, x.line, 0};
      problem(kind::sampled_setting, setting, 44, &at, x.text);
    }
  }

 private:
  using kind = configuration_problem::kind;

  // Returns null at the end and then does not advance. The pointers stay valid as long as the
  // reader, because tokens_ is const and never grows.
  const placed_token* take() { return next_ < tokens_.size() ? &tokens_[next_++] : nullptr; }

  // number is 0 for the problems process_input_file has no message for, an unknown key and a text
  // that is too long. The place is copied out of at, which may be null.
  void problem(kind what, const configuration_key* key, int number, const placed_token* at, std::string found = "") {
    configuration_problem p{what, {}, key, std::move(found)};
    p.place = {number, path_, at ? at->line : 0, at ? at->column : 0};
    reading_.problems.push_back(std::move(p));
  }

  const std::string& path_;
  const std::vector<placed_token> tokens_;
  size_t next_ = 0;
  configuration_reading& reading_;
};

}  // namespace

configuration_reading read_every_problem(const std::string& path, std::string_view content) {
  configuration_reading reading;
  // One entry for each key of the table, in its order, so that index_of finds it; an entry not
  // reached stays as it was constructed.
  reading.values.resize(std::size(key_table));
  collecting_reader in(path, content, reading);
  in.read_required();
  // A too long text counts as a problem as well. The optional keys are read only after a required
  // part without one, because otherwise it may be unknown where they begin.
  reading.keys_complete = reading.problems.empty();
  if (reading.keys_complete) in.read_optional();
  return reading;
}

// ------------------------------------------------------------------------

configuration_writer::configuration_writer() : values_(std::size(key_table)) {}

// A later value for the same field replaces the earlier one, and a field without a key throws in
// key_of. The text is not checked: one that holds white space would be read back as several
// tokens.
void configuration_writer::set(const key_field& field, std::string value) {
  values_[index_of(key_of(field))] = std::move(value);
}

// The order of the set calls does not matter: the required keys come first and in the order
// process_input_file expects, then the optional ones that were set.
std::string configuration_writer::text() const {
  std::string text;
  for (const configuration_key& k : key_table) {
    const std::optional<std::string>& value = values_[index_of(k)];
    // A missing required value is an error of the calling program, not of a user's file, hence
    // logic_error and no numbered message.
    if (k.required && !value) throw std::logic_error(std::string("no value for ") + k.name);
    if (value) text += std::string(k.name) + " " + *value + "\n";
  }
  return text;
}

}  // namespace zornak
