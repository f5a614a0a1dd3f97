#include "learning/options.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/text_io.h"
#include "formats/parameter_file.h"

namespace zornak {

namespace {

[[noreturn]] void refuse_value(char letter, const std::string& value, const char* what) {
  fail(format_message("72. ERROR option -%c %s is not %s..\n", letter, value.c_str(), what));
}

// The optional options as given, checked once the parse is complete.
struct optional_texts {
  std::optional<std::string> rule, seed, weight, sweeps, train_every, validation, criterion, patience, input_dropout,
      hidden_dropout, warmup, class_decay, average, kept;
};

double probability_below_one(char letter, const std::string& text) {
  const std::optional<double> p = whole_number<double>(text);
  if (!p || !std::isfinite(*p) || *p < 0 || *p >= 1) refuse_value(letter, text, "a real number from 0 up to 1");
  return *p;
}

double not_negative_real(char letter, const std::string& text) {
  const std::optional<double> x = whole_number<double>(text);
  if (!x || !std::isfinite(*x) || *x < 0) refuse_value(letter, text, "a real number >= 0");
  return *x;
}

int at_least_one(char letter, const std::string& text) {
  const std::optional<int> n = whole_number<int>(text);
  if (!n || *n < 1) refuse_value(letter, text, "a whole number from 1 to 2147483647");
  return *n;
}

void take_optional_options(const optional_texts& given, learning_options& o) {
  if (given.rule) {
    if (*given.rule == "specified") {
      o.rule = training_rule::specified;
    } else if (*given.rule == "sampled") {
      o.rule = training_rule::sampled;
    } else {
      refuse_value('R', *given.rule, "specified or sampled");
    }
  }
  if (given.seed) {
    const std::optional<std::uint64_t> seed = whole_number<std::uint64_t>(*given.seed);
    if (!seed) refuse_value('S', *given.seed, "a whole number from 0 to 18446744073709551615");
    o.sampled.seed = *seed;
  }
  if (given.weight) o.sampled.discriminative_weight = not_negative_real('D', *given.weight);
  if (given.sweeps) o.sampled.gibbs_sweeps = at_least_one('G', *given.sweeps);
  if (given.train_every) o.train_evaluation_every = at_least_one('E', *given.train_every);
  if (given.input_dropout) o.sampled.input_dropout = probability_below_one('X', *given.input_dropout);
  if (given.hidden_dropout) o.sampled.hidden_dropout = probability_below_one('H', *given.hidden_dropout);
  if (given.warmup) o.sampled.class_warmup = at_least_one('W', *given.warmup);
  if (given.class_decay) o.sampled.class_weight_decay = not_negative_real('Y', *given.class_decay);
  if (given.average) o.average_epochs = at_least_one('A', *given.average);
  if (given.kept) {
    const std::optional<kept_epoch_files> kept = kept_epoch_files_named(*given.kept);
    if (!kept) refuse_value('K', *given.kept, "all or chosen_and_last");
    o.kept = *kept;
  }
  if (o.rule != training_rule::sampled) {
    const std::pair<char, bool> sampled_only[] = {
        {'S', given.seed.has_value()},          {'D', given.weight.has_value()},
        {'G', given.sweeps.has_value()},        {'E', given.train_every.has_value()},
        {'X', given.input_dropout.has_value()}, {'H', given.hidden_dropout.has_value()},
        {'W', given.warmup.has_value()},        {'Y', given.class_decay.has_value()},
        {'A', given.average.has_value()},       {'K', given.kept.has_value()}};
    for (const auto& [letter, present] : sampled_only) {
      if (present) fail(format_message("73. ERROR option -%c is only accepted with -R sampled..\n", letter));
    }
  }
  if (given.validation) {
    if (given.validation->empty()) refuse_value('V', *given.validation, "a file name");
    o.validation_list = *given.validation;
  }
  if (given.criterion) {
    const std::optional<validation_criterion> criterion = criterion_named(*given.criterion);
    if (!criterion) refuse_value('C', *given.criterion, "cross_entropy or accuracy");
    o.criterion = *criterion;
  }
  if (given.patience) o.patience = at_least_one('P', *given.patience);
  if (!given.validation) {
    for (const auto& [letter, present] :
         {std::pair<char, bool>{'C', given.criterion.has_value()}, {'P', given.patience.has_value()}}) {
      if (present) fail(format_message("73. ERROR option -%c is only accepted with -V..\n", letter));
    }
  }
}

}  // namespace

learning_options parse_learning_options(int argc, char** argv) {
  learning_options o;
  optional_texts given;
  parse_stage_options(argc, argv, "s:f:e:t:R:S:D:G:E:V:C:P:X:H:W:Y:A:K:", o, [&](int letter, const char* value) {
    switch (letter) {
      case 's': o.test_samples = decimal_to_int(value); break;
      case 'f': o.fantasy_particles = decimal_to_int(value); break;
      case 'e': o.end_epoch = decimal_to_int(value); break;
      case 't': o.starting_epoch = decimal_to_int(value); break;
      case 'R': given.rule = value; break;
      case 'S': given.seed = value; break;
      case 'D': given.weight = value; break;
      case 'G': given.sweeps = value; break;
      case 'E': given.train_every = value; break;
      case 'V': given.validation = value; break;
      case 'C': given.criterion = value; break;
      case 'P': given.patience = value; break;
      case 'X': given.input_dropout = value; break;
      case 'H': given.hidden_dropout = value; break;
      case 'W': given.warmup = value; break;
      case 'Y': given.class_decay = value; break;
      case 'A': given.average = value; break;
      case 'K': given.kept = value; break;
    }
  });
  const bool valid = o.steps != 0 && o.modalities != 0 && o.hidden_layers != 0 &&
                     o.hidden_layers > o.max_modspec_layers && o.classes != 0 && o.training_samples != 0 &&
                     o.test_samples != 0 && o.fantasy_particles != 0 && o.max_modspec_layers != 0 && o.end_epoch > 9 &&
                     o.learning_rate != 0.0 && o.momentum != 0.0 && o.weight_decay != 0.0 && o.batch_given &&
                     o.architecture_given && o.output_given;
  if (!valid) fail("1. ERROR in given input..\n");
  // Sizes must be positive to size arrays, and a checkpoint epoch lies in
  // 0..100; the non-zero rules above do not cover these.
  if (o.steps < 0 || o.modalities < 0 || o.classes < 0 || o.training_samples < 0 || o.test_samples < 0 ||
      o.fantasy_particles < 0 || o.max_modspec_layers < 0) {
    fail("1. ERROR in given input..\n");
  }
  if (o.starting_epoch < 0 || o.starting_epoch > MAXEPOCH) {
    fail(format_message("56. ERROR starting epoch %d is outside 0..%d..\n", o.starting_epoch, MAXEPOCH));
  }
  take_optional_options(given, o);
  return o;
}

}  // namespace zornak
