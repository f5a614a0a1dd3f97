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

  std::string token() {
    skip_space();
    const size_t begin = last_begin_ = position_;
    while (position_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[position_]))) ++position_;
    return text_.substr(begin, position_ - begin);
  }

  // False when no number is there. in_range is false for a number beyond
  // what an int holds (the number is then consumed).
  bool integer(int& value, bool& in_range) {
    skip_space();
    last_begin_ = position_;
    const char* begin = text_.c_str() + position_;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    if (end == begin) return false;
    in_range = errno != ERANGE && parsed >= INT32_MIN && parsed <= INT32_MAX;
    value = in_range ? static_cast<int>(parsed) : 0;
    position_ += static_cast<size_t>(end - begin);
    return true;
  }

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
    const size_t saved = position_;
    std::string next = token();
    position_ = saved;
    return next;
  }

  // The number of the token read or peeked at last (0-based): the text holds
  // one token a line.
  size_t last_token_index() const {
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

// The one table of keys. Message 18 names both layer counts, 28 both epochs.
const configuration_key key_table[] = {
    {"Model_type", &rc::Model_type, key_rule::any, true, 9, "model type", nullptr},
    {"method", &rc::method, key_rule::any, true, 10, nullptr, nullptr},
    {"number_of_training_samples", &rc::number_of_training_samples, key_rule::positive, true, 11, nullptr, nullptr},
    {"number_of_test_samples", &rc::number_of_test_samples, key_rule::positive, true, 12, nullptr, nullptr},
    {"number_of_classes", &rc::number_of_classes, key_rule::positive, true, 13, "classes", nullptr},
    {"number_of_generated_samples", &rc::number_of_generated_samples, key_rule::any, true, 14, nullptr, nullptr},
    {"number_of_fantasy_particles", &rc::number_of_fantasy_particles, key_rule::positive, true, 15, nullptr, nullptr},
    {"steps", &rc::steps, key_rule::positive, true, 16, nullptr, nullptr},
    {"number_of_modalities", &rc::number_of_modalities, key_rule::positive, true, 17, "modality", nullptr},
    {"number_of_hidden_layers", &rc::number_of_hidden_layers, key_rule::positive, true, 18, "hidden layers", nullptr},
    {"number_of_max_modspec_hidden_layers", &rc::number_of_max_modspec_hidden_layers, key_rule::positive, true, 18,
     "hidden layers", nullptr},
    {"batchwise_class_sample", &rc::batchwise_class_sample, key_rule::positive, true, 19, nullptr, nullptr},
    {"endepoch", &rc::endepoch, key_rule::positive, true, 20, nullptr, nullptr},
    {"learning_rate", &rc::learning_rate, key_rule::not_zero, true, 21, nullptr, nullptr},
    {"momentum", &rc::momentum, key_rule::not_zero, true, 22, nullptr, nullptr},
    {"weight_decay", &rc::weight_decay, key_rule::not_zero, true, 23, nullptr, nullptr},
    {"architecture_file", &rc::architecture_file, key_rule::any, true, 24, nullptr, nullptr},
    {"train_label_file", &rc::train_label_file, key_rule::any, true, 25, nullptr, nullptr},
    {"test_label_file", &rc::test_label_file, key_rule::any, true, 26, nullptr, nullptr},
    {"output_path", &rc::output_path, key_rule::any, true, 27, nullptr, nullptr},
    {"starting_epoch", &rc::starting_epoch, key_rule::not_negative, true, 28, nullptr, nullptr},
    {"pretrain_epoch", &rc::pretrain_epoch, key_rule::positive, true, 28, nullptr, nullptr},
    {"training_rule", &rc::training_rule, key_rule::rule_name, false, 43, nullptr, "specified or sampled"},
    {"rule_seed", &rc::rule_seed, key_rule::whole_u64, false, 43, nullptr,
     "a whole number from 0 to 18446744073709551615"},
    {"discriminative_weight", &rc::discriminative_weight, key_rule::not_negative_real, false, 43, nullptr,
     "a real number >= 0"},
    {"gibbs_sweeps", &rc::gibbs_sweeps, key_rule::at_least_one, false, 43, nullptr,
     "a whole number from 1 to 2147483647"},
    {"train_evaluation_every", &rc::train_evaluation_every, key_rule::at_least_one, false, 43, nullptr,
     "a whole number from 1 to 2147483647"},
    {"validation_share", &rc::validation_share, key_rule::share, false, 43, nullptr,
     "a real number from 0 up to, not including, 0.5"},
    {"validation_criterion", &rc::validation_criterion, key_rule::criterion_name, false, 43, nullptr,
     "cross_entropy or accuracy"},
    {"patience", &rc::patience, key_rule::at_least_one, false, 43, nullptr, "a whole number from 1 to 2147483647"},
    {"input_dropout", &rc::input_dropout, key_rule::probability, false, 43, nullptr,
     "a real number from 0 up to, not including, 1"},
    {"hidden_dropout", &rc::hidden_dropout, key_rule::probability, false, 43, nullptr,
     "a real number from 0 up to, not including, 1"},
    {"class_warmup", &rc::class_warmup, key_rule::at_least_one, false, 43, nullptr,
     "a whole number from 1 to 2147483647"},
    {"class_weight_decay", &rc::class_weight_decay, key_rule::not_negative_real, false, 43, nullptr,
     "a real number >= 0"},
    {"average_epochs", &rc::average_epochs, key_rule::at_least_one, false, 43, nullptr,
     "a whole number from 1 to 2147483647"},
    {"keep_epoch_files", &rc::keep_epoch_files, key_rule::kept_files_name, false, 43, nullptr,
     "all or chosen_and_last"},
};
constexpr size_t required_count = 22;

// As whole_number, with a leading '+' allowed (the strict reading of the 22 keys).
template <typename T>
std::optional<T> signed_whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return whole_number<T>(text);
}

// The key's text in the master's messages: "9. ERROR in input model type".
std::string key_message(const configuration_key& key) {
  return std::to_string(key.message) + ". ERROR in input " + (key.label != nullptr ? key.label : key.name);
}

}  // namespace

std::string shortest_real(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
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

const configuration_key* find_optional_key(std::string_view name) {
  const configuration_key* key = find_key(name);
  return key != nullptr && !key->required ? key : nullptr;
}

const configuration_key& key_of(const key_field& field) {
  for (const configuration_key& key : key_table) {
    if (key.field == field) return key;
  }
  // Every field of run_configuration but the derived batch size has a key.
  throw std::logic_error("a field of the run configuration without a key");
}

size_t index_of(const configuration_key& key) { return static_cast<size_t>(&key - key_table); }

std::string optional_key_names() {
  std::string names;
  for (const configuration_key& k : optional_keys()) names += std::string(names.empty() ? "" : ", ") + k.name;
  return names;
}

bool take_optional_value(run_configuration& r, const configuration_key& key, const std::string& value) {
  switch (key.rule) {
    case key_rule::rule_name:
    case key_rule::criterion_name:
    case key_rule::kept_files_name: {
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
      const double limit = key.rule == key_rule::share ? 0.5 : key.rule == key_rule::probability ? 1.0 : INFINITY;
      if (!real || !std::isfinite(*real) || *real < 0 || *real >= limit) return false;
      r.*std::get<std::optional<double> rc::*>(key.field) = *real;
      return true;
    }
    default: return false;  // not an optional key
  }
}

const configuration_key* setting_without_sampled_rule(const run_configuration& r) {
  if (r.sampled_rule()) return nullptr;
  if (r.discriminative_weight) return &key_of(&rc::discriminative_weight);
  if (r.gibbs_sweeps) return &key_of(&rc::gibbs_sweeps);
  if (r.train_evaluation_every) return &key_of(&rc::train_evaluation_every);
  if (r.input_dropout) return &key_of(&rc::input_dropout);
  if (r.hidden_dropout) return &key_of(&rc::hidden_dropout);
  if (r.class_warmup) return &key_of(&rc::class_warmup);
  if (r.class_weight_decay) return &key_of(&rc::class_weight_decay);
  if (r.average_epochs) return &key_of(&rc::average_epochs);
  if (r.keep_epoch_files) return &key_of(&rc::keep_epoch_files);
  return nullptr;
}

namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

template <typename T>
constexpr bool is_optional = false;
template <typename T>
constexpr bool is_optional<std::optional<T>> = true;

template <typename T>
std::string text_of(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, double>) {
    return shortest_real(value);
  } else {
    return std::to_string(value);
  }
}

// A key's value as the echo gives it (the 22 keys' reals have the echo's own
// formats); nothing for an optional key the file does not name.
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

// The master's rule for a required value (message 29).
bool keeps_rule(const run_configuration& r, const configuration_key& key) {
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
  auto line = [&](const key_field& field) {
    const configuration_key& k = key_of(field);
    info << k.name << ": " << *value_text(r, k) << "\n";
  };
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

run_configuration process_input_file(const std::string& path, std::ostream& info) {
  std::optional<text_reader> opened = text_reader::open(path);
  if (!opened) fail(format_message("8. ERROR input file not found..%s\n", path.c_str()), {8, path, 0, 0});
  // The 22 keys and their values are 44 tokens, the optional keys up to
  // fourteen more; tokens after the first 256 are ignored and not read.
  std::string content;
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
    if (found != k.name) fail(key_message(k) + " " + found + "..\n", place(k.message));
    std::visit(overloaded{[&](std::string rc::*f) { r.*f = in.token(); }, [&](double rc::*f) { in.real(r.*f); },
                          [&](int rc::*f) {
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
    if (optional == nullptr) continue;
    if (!given.insert(token).second) {
      fail(format_message("42. ERROR in input %s: the key is given twice..\n", optional->name), place(42));
    }
    const std::string value = in.token();
    if (!take_optional_value(r, *optional, value)) {
      fail(format_message("43. ERROR in input %s %s: must be %s..\n", optional->name,
                          value.empty() ? "(no value)" : value.c_str(), optional->rule_text),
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
  const bool batch_size_fits = batch_size >= INT32_MIN && batch_size <= INT32_MAX;
  r.batch_size = batch_size_fits ? static_cast<int>(batch_size) : 0;

  echo(r, batch_size, info);

  // Zero is refused as the format says; a negative count cannot size anything
  // either, so it is refused the same way.
  bool valid = r.batch_size > 0;
  for (const configuration_key& k : required_keys()) valid = valid && keeps_rule(r, k);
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
  collecting_reader(const std::string& path, std::string_view content, configuration_reading& reading)
      : path_(path), tokens_(tokenize(content)), reading_(reading) {}

  // The 22 keys in their order, up to the first problem that leaves the
  // position of the next key unknown.
  void read_required() {
    for (const configuration_key& k : required_keys()) {
      const placed_token* key = take();
      if (key == nullptr) return problem(kind::file_ends, &k, k.message, nullptr);
      if (key->text != k.name) return problem(kind::wrong_key, &k, k.message, key, key->text);
      const placed_token* val = take();
      if (val == nullptr) return problem(kind::no_value, &k, k.message, key);
      if (next_ < tokens_.size() && tokens_[next_].line == val->line && find_key(tokens_[next_].text) == nullptr) {
        // A value of several words, such as a path holding a space: every
        // file of a run separates its fields by white space. (The next key
        // on the same line is allowed, as the master reads words.)
        std::string words = val->text;
        while (next_ < tokens_.size() && tokens_[next_].line == val->line) words += " " + tokens_[next_++].text;
        return problem(kind::spaced_value, &k, k.message, val, words);
      }
      configuration_value& x = reading_.values[index_of(k)];
      x = {true, val->text, 0, 0, val->line, val->column};
      if (k.is_integer()) {
        const std::optional<long> integer = signed_whole_number<long>(val->text);
        if (!integer) return problem(kind::not_integer, &k, k.message, val, val->text);
        x.integer = *integer;
      }
      if (k.is_real()) {
        const std::optional<double> real = signed_whole_number<double>(val->text);
        if (!real) return problem(kind::not_real, &k, k.message, val, val->text);
        x.real = *real;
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
        problem(kind::unknown_key, nullptr, 0, key, key->text);
        // Its value, when it has one, is not another key to report.
        if (next_ < tokens_.size() && find_optional_key(tokens_[next_].text) == nullptr) ++next_;
        continue;
      }
      configuration_value& x = reading_.values[index_of(*k)];
      if (x.given) {
        problem(kind::given_twice, k, 42, key, key->text);
      } else {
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
    if (const configuration_key* setting = setting_without_sampled_rule(reading_.optional)) {
      const configuration_value& x = reading_.values[index_of(*setting)];
      const placed_token at{x.text, x.line, 0};
      problem(kind::sampled_setting, setting, 44, &at, x.text);
    }
  }

 private:
  using kind = configuration_problem::kind;

  const placed_token* take() { return next_ < tokens_.size() ? &tokens_[next_++] : nullptr; }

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
  reading.values.resize(std::size(key_table));
  collecting_reader in(path, content, reading);
  in.read_required();
  reading.keys_complete = reading.problems.empty();
  if (reading.keys_complete) in.read_optional();
  return reading;
}

// ------------------------------------------------------------------------

configuration_writer::configuration_writer() : values_(std::size(key_table)) {}

void configuration_writer::set(const key_field& field, std::string value) {
  values_[index_of(key_of(field))] = std::move(value);
}

std::string configuration_writer::text() const {
  std::string text;
  for (const configuration_key& k : key_table) {
    const std::optional<std::string>& value = values_[index_of(k)];
    if (k.required && !value) throw std::logic_error(std::string("no value for ") + k.name);
    if (value) text += std::string(k.name) + " " + *value + "\n";
  }
  return text;
}

}  // namespace zornak
