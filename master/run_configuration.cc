/*
 * Turns the text of a run configuration file into a checked run_configuration. process_input_file
 * copies the file's tokens into one string and a scanf_reader walks over it: the required keys
 * come first, in fixed order, then the optional ones, which pass through find_optional_key and
 * take_optional_value. The batch size is derived and the values are echoed before the final range
 * check, so a file refused there still shows what was read. Errors are reported through fail with
 * a numbered message.
 */
#include "master/run_configuration.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <set>

#include "learning/model/error.h"
#include "learning/model/text_io.h"

namespace zornak {

namespace {

// Reads tokens, integers and reals the way the C library's scanf does: a
// number is taken from the front of the text, and text that is not a number
// is left in place (so it is read next as the following key).
class scanf_reader {
 public:
  explicit scanf_reader(std::string text) : text_(std::move(text)) {}

  // Returns an empty string at the end of the text, which the loop over the optional keys uses as
  // its stop sign.
  std::string token() {
    skip_space();
    const size_t begin = position_;
    while (position_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[position_]))) ++position_;
    return text_.substr(begin, position_ - begin);
  }

  // False when no number is there. in_range is false for a number beyond
  // what an int holds (the number is then consumed).
  bool integer(int& value, bool& in_range) {
    skip_space();
    const char* begin = text_.c_str() + position_;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would make
    // a good number look out of range.
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    if (end == begin) return false;
    // Two tests, because a long may be wider than an int: 3000000000 fits a 64-bit long without
    // ERANGE and is caught by the comparison with INT32_MAX.
    in_range = errno != ERANGE && parsed >= INT32_MIN && parsed <= INT32_MAX;
    value = in_range ? static_cast<int>(parsed) : 0;
    // Only the characters of the number are consumed: 12abc gives 12 and leaves abc as the next
    // token.
    position_ += static_cast<size_t>(end - begin);
    return true;
  }

  // Leaves value untouched when no number is there. If weight_decay has no value, the reader stops
  // at architecture_file, that key then matches as usual, and the initial 0 is refused at the end
  // with message 29.
  bool real(double& value) {
    skip_space();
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

 private:
  void skip_space() {
    while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_]))) ++position_;
  }

  std::string text_;
  // Index of the next unread character. It moves forward only, except that peek puts it back.
  size_t position_ = 0;
};

// The rule texts serve the messages only; the tests themselves are in take_optional_value. A key
// added here needs its own branch there, because the last branch stores any name other than
// validation_share as discriminative_weight.
constexpr optional_key optional_key_table[] = {
    {"training_rule", "specified or sampled"},
    {"rule_seed", "a whole number from 0 to 18446744073709551615"},
    {"discriminative_weight", "a real number >= 0"},
    {"gibbs_sweeps", "a whole number from 1 to 2147483647"},
    {"validation_share", "a real number from 0 up to, not including, 0.5"},
};

// The whole text as a number of type T, or nothing.
template <typename T>
std::optional<T> whole_number(const std::string& text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text, unlike in scanf_reader: 12abc is refused because end
  // stops at the a. from_chars also takes no leading space or plus sign, and reports a value too
  // large for T, such as 2147483648 for an int, as an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string shortest_real(double value) {
  char buffer[64];
  // The shortest form of a double takes far fewer than 64 characters, so the error code is not
  // examined. to_chars writes no terminating zero, hence the string is built from the pointer
  // range.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::span<const optional_key> optional_keys() { return optional_key_table; }

// The match is exact, including case. The returned pointer refers to the static table, so it stays
// valid for the whole run.
const optional_key* find_optional_key(std::string_view name) {
  for (const optional_key& key : optional_key_table) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

// Each branch tests the value before it assigns, so r is unchanged when the result is false.
bool take_optional_value(run_configuration& r, const optional_key& key, const std::string& value) {
  const std::string_view name = key.name;
  if (name == "training_rule") {
    if (value != "specified" && value != "sampled") return false;
    r.training_rule = value;
  } else if (name == "rule_seed") {
    const std::optional<std::uint64_t> seed = whole_number<std::uint64_t>(value);
    if (!seed) return false;
    r.rule_seed = seed;
  } else if (name == "gibbs_sweeps") {
    const std::optional<int> sweeps = whole_number<int>(value);
    if (!sweeps || *sweeps < 1) return false;
    r.gibbs_sweeps = sweeps;
  } else {
    const std::optional<double> real = whole_number<double>(value);
    const bool share = name == "validation_share";
    // from_chars accepts inf and nan, so finiteness is tested first; a NaN would slip through the
    // comparisons, which are false for it. A share of 0.49 passes and 0.5 does not.
    if (!real || !std::isfinite(*real) || *real < 0 || (share && *real >= 0.5)) return false;
    (share ? r.validation_share : r.discriminative_weight) = *real;
  }
  return true;
}

// A missing training_rule counts as not sampled. When both settings are given,
// discriminative_weight is the one named, whatever their order in the file. rule_seed and
// validation_share are not tested, so either rule accepts them.
const char* setting_without_sampled_rule(const run_configuration& r) {
  if (r.sampled_rule()) return nullptr;
  if (r.discriminative_weight) return "discriminative_weight";
  if (r.gibbs_sweeps) return "gibbs_sweeps";
  return nullptr;
}

run_configuration process_input_file(const std::string& path, std::ostream& info) {
  std::optional<text_reader> opened = text_reader::open(path);
  // The code relies on fail not returning: opened is dereferenced right after this line.
  if (!opened) fail(format_message("8. ERROR input file not found..%s\n", path.c_str()));
  // The 22 keys and their values are 44 tokens, the optional keys up to ten
  // more; tokens after the first 256 are ignored and not read.
  std::string content;
  // The newline added after each token keeps neighbours apart, since scanf_reader splits on white
  // space. An empty token marks the end of the file.
  for (int count = 0; count < 256; ++count) {
    const std::string_view token = opened->read_token();
    if (token.empty()) break;
    content.append(token);
    content.push_back('\n');
  }
  scanf_reader in(std::move(content));
  run_configuration r;

  // message: the key's message up to the token it prints.
  auto key = [&](const char* expected, const char* message) {
    // A value that is no number surfaces here, under the next key. With `steps x`, the reader
    // leaves x in place, number_of_modalities is expected next, and the run ends with message 17
    // and the text x.
    const std::string found = in.token();
    if (found != expected) fail(std::string(message) + " " + found + "..\n");
  };
  // A number beyond the range of an int is refused rather than clamped.
  auto out_of_range = [&](const char* expected, const std::string& token) {
    fail(format_message("34. ERROR in input %s: %s does not fit an integer..\n", expected, token.c_str()));
  };
  auto integer = [&](const char* expected, const char* message, int& value) {
    key(expected, message);
    // Taken before the number is consumed, so that message 34 can show the text as written; value
    // holds only 0 by then.
    const std::string token = in.peek();
    bool in_range = true;
    if (in.integer(value, in_range) && !in_range) out_of_range(expected, token);
  };
  auto real = [&](const char* expected, const char* message, double& value) {
    key(expected, message);
    in.real(value);
  };
  auto text = [&](const char* expected, const char* message, std::string& value) {
    key(expected, message);
    // Any token is taken as the value. If method has no value, number_of_training_samples becomes
    // its value, and the number after it then fails as a key with message 11.
    value = in.token();
  };

  // The calls consume the text in sequence, so their order is the file format: moving one would
  // refuse files written in the present order.
  text("Model_type", "9. ERROR in input model type", r.Model_type);
  text("method", "10. ERROR in input method", r.method);
  integer("number_of_training_samples", "11. ERROR in input number_of_training_samples", r.number_of_training_samples);
  integer("number_of_test_samples", "12. ERROR in input number_of_test_samples", r.number_of_test_samples);
  integer("number_of_classes", "13. ERROR in input classes", r.number_of_classes);
  integer("number_of_generated_samples", "14. ERROR in input number_of_generated_samples",
          r.number_of_generated_samples);
  integer("number_of_fantasy_particles", "15. ERROR in input number_of_fantasy_particles",
          r.number_of_fantasy_particles);
  integer("steps", "16. ERROR in input steps", r.steps);
  integer("number_of_modalities", "17. ERROR in input modality", r.number_of_modalities);
  integer("number_of_hidden_layers", "18. ERROR in input hidden layers", r.number_of_hidden_layers);
  integer("number_of_max_modspec_hidden_layers", "18. ERROR in input hidden layers",
          r.number_of_max_modspec_hidden_layers);
  integer("batchwise_class_sample", "19. ERROR in input batchwise_class_sample", r.batchwise_class_sample);
  integer("endepoch", "20. ERROR in input endepoch", r.endepoch);
  real("learning_rate", "21. ERROR in input learning_rate", r.learning_rate);
  real("momentum", "22. ERROR in input momentum", r.momentum);
  real("weight_decay", "23. ERROR in input weight_decay", r.weight_decay);
  text("architecture_file", "24. ERROR in input architecture_file", r.architecture_file);
  text("train_label_file", "25. ERROR in input train_label_file", r.train_label_file);
  text("test_label_file", "26. ERROR in input test_label_file", r.test_label_file);
  text("output_path", "27. ERROR in input output_path", r.output_path);
  integer("starting_epoch", "28. ERROR in input starting_epoch", r.starting_epoch);
  key("pretrain_epoch", "28. ERROR in input pretrain_epoch");
  // No key follows the last value to expose a missing or malformed one.
  const std::string last = in.peek();
  bool in_range = true;
  if (!in.integer(r.pretrain_epoch, in_range)) {
    fail(format_message("28. ERROR in input pretrain_epoch %s..\n", last.c_str()));
  }
  if (!in_range) out_of_range("pretrain_epoch", last);
  // Optional keys, each at most once, in any order; other tokens are ignored.
  std::set<std::string> given;
  for (std::string token = in.token(); !token.empty(); token = in.token()) {
    const optional_key* optional = find_optional_key(token);
    // Only this one token is skipped: in `foo 3 rule_seed 7` both foo and 3 are passed over
    // singly, then rule_seed is recognised.
    if (optional == nullptr) continue;
    if (!given.insert(token).second) {
      fail(format_message("42. ERROR in input %s: the key is given twice..\n", optional->name));
    }
    // The next token is the value even if it is a key name: `rule_seed gibbs_sweeps` fails with
    // message 43. At the end of the file the value is empty, which every key refuses.
    const std::string value = in.token();
    if (!take_optional_value(r, *optional, value)) {
      fail(format_message("43. ERROR in input %s %s: must be %s..\n", optional->name,
                          value.empty() ? "(no value)" : value.c_str(), optional->rule));
    }
  }
  // Tested only after the loop, because training_rule may come after the settings that depend on
  // it.
  if (const char* setting = setting_without_sampled_rule(r)) {
    fail(format_message("44. ERROR in input %s: a setting of training_rule sampled, but the rule is %s..\n", setting,
                        r.training_rule.value_or("specified (the default)").c_str()));
  }
  // The product in 64 bits: one that does not fit an int is refused below.
  const long long batch_size =
      static_cast<long long>(r.number_of_classes) * static_cast<long long>(r.batchwise_class_sample);
  // 100000 classes with 30000 samples each give 3000000000, above 2147483647, so the field becomes
  // 0 while the wide local keeps the product for the echo and message 35.
  const bool batch_size_fits = batch_size >= INT32_MIN && batch_size <= INT32_MAX;
  r.batch_size = batch_size_fits ? static_cast<int>(batch_size) : 0;

  // The fixed formats round the echo, not the stored value: a learning_rate of 0.01 prints as 0.0.
  info << "Model_type: " << r.Model_type << "\n"
       << "method: " << r.method << "\n"
       << "number_of_training_samples: " << r.number_of_training_samples << "\n"
       << "number_of_test_samples: " << r.number_of_test_samples << "\n"
       << "number_of_classes: " << r.number_of_classes << "\n"
       << "number_of_generated_samples: " << r.number_of_generated_samples << "\n"
       << "number_of_fantasy_particles: " << r.number_of_fantasy_particles << "\n"
       << "steps: " << r.steps << "\n"
       << "number_of_modalities: " << r.number_of_modalities << "\n"
       << "number_of_hidden_layers: " << r.number_of_hidden_layers << "\n"
       << "number_of_max_modspec_hidden_layers: " << r.number_of_max_modspec_hidden_layers << "\n"
       << "batch_size: " << batch_size << "\n"
       << "endepoch: " << r.endepoch << "\n"
       << "starting_epoch: " << r.starting_epoch << "\n"
       << "pretrain_epoch: " << r.pretrain_epoch << "\n"
       << format_message("learning_rate: %0.1lf\n", r.learning_rate) << format_message("momentum: %0.1lf\n", r.momentum)
       << format_message("weight_decay: %0.4lf\n", r.weight_decay) << "\narchitecture_file: " << r.architecture_file
       << "\n"
       << "train_label_file: " << r.train_label_file << "\n"
       << "test_label_file: " << r.test_label_file << "\n"
       << "\noutput_path: " << r.output_path << "\n";
  // The optional keys the file names, and only those.
  if (r.training_rule) info << "training_rule: " << *r.training_rule << "\n";
  if (r.rule_seed) info << "rule_seed: " << *r.rule_seed << "\n";
  // Written in the shortest exact form, since a fixed number of decimals could hide what was
  // given.
  if (r.discriminative_weight) info << "discriminative_weight: " << shortest_real(*r.discriminative_weight) << "\n";
  if (r.gibbs_sweeps) info << "gibbs_sweeps: " << *r.gibbs_sweeps << "\n";
  if (r.validation_share) info << "validation_share: " << shortest_real(*r.validation_share) << "\n";

  // Zero is refused as the format says; a negative count cannot size anything
  // either, so it is refused the same way.
  const int counts[] = {r.number_of_training_samples,
                        r.number_of_test_samples,
                        r.number_of_classes,
                        r.number_of_fantasy_particles,
                        r.steps,
                        r.number_of_modalities,
                        r.number_of_hidden_layers,
                        r.number_of_max_modspec_hidden_layers,
                        r.batch_size,
                        r.endepoch,
                        r.pretrain_epoch};
  // starting_epoch may be 0, unlike the counts. number_of_generated_samples is in neither test, so
  // 0 is accepted there.
  bool valid = r.learning_rate != 0.0 && r.momentum != 0.0 && r.weight_decay != 0.0 && r.starting_epoch >= 0 &&
               r.batchwise_class_sample > 0;
  for (int count : counts) valid = valid && count > 0;
  // A product that does not fit has left batch_size at 0, which makes valid false. The extra
  // condition lets such a file reach the more precise message 35.
  if (batch_size_fits && !valid) fail("29. ERROR in given input.....\n");
  if (!batch_size_fits) {
    fail(
        format_message("35. ERROR batch_size %lld (number_of_classes %d x batchwise_class_sample %d) does not fit an "
                       "integer..\n",
                       batch_size, r.number_of_classes, r.batchwise_class_sample));
  }
  return r;
}

}  // namespace zornak
