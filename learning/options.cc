/*
 * Turns the command line into learning_options, derives the run_identity and builds the usage
 * text. parse_learning_options checks the required values first, then hands the optional ones,
 * collected as text, to take_optional_options, which judges them by the rules of their keys. The
 * accepted letters and the descriptions of these keys both come from optional_keys, so they stay
 * in step. A bad command line ends in a call to fail, not in a special return value.
 */
#include "learning/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/text_io.h"
#include "formats/parameter_file.h"

namespace zornak {

namespace {

[[noreturn]] void refuse_value(char letter, const std::string& value, const char* what) {
  fail(format_message("72. ERROR option -%c %s is not %s..\n", letter, value.c_str(), what));
}

// The letters of the optional keys, as getopt takes them: "R:S:D:...".
std::string optional_letters() {
  std::string letters;
  for (const configuration_key& k : optional_keys()) {
    // The colon tells getopt that the letter takes a value. A key with letter 0 has no
    // command-line option.
    if (k.letter != 0) letters += std::string{k.letter, ':'};
  }
  return letters;
}

// The values given, each by its key's rule: first those of the rule, then,
// with -V, those of the validation.
void take_optional_options(const std::vector<std::pair<const configuration_key*, std::string>>& given,
                           const std::optional<std::string>& validation, learning_options& o) {
  auto take = [&](bool of_validation) {
    for (const auto& [key, value] : given) {
      if ((key->scope == key_scope::validation) != of_validation) continue;
      if (!take_optional_value(o.settings, *key, value)) refuse_value(key->letter, value, key->rule_text());
    }
  };
  take(false);
  // Asked after the first pass, because that pass stores the value of -R. A seed or sampled-rule
  // key without -R sampled is refused rather than ignored.
  if (!o.settings.sampled_rule()) {
    for (const auto& [key, value] : given) {
      if (key->scope == key_scope::sampled_rule || key->scope == key_scope::seed) {
        fail(format_message("73. ERROR option -%c is only accepted with -R sampled..\n", key->letter));
      }
    }
  }
  if (validation) {
    if (validation->empty()) refuse_value('V', *validation, "a file name");
    o.validation_list = *validation;
  }
  // Runs even without -V, so a validation key with a bad value gets message 72 and one with a good
  // value gets message 73 below.
  take(true);
  if (!validation) {
    for (const auto& [key, value] : given) {
      if (key->scope == key_scope::validation) {
        fail(format_message("73. ERROR option -%c is only accepted with -V..\n", key->letter));
      }
    }
  }
  o.rule = o.settings.sampled_rule() ? training_rule::sampled : training_rule::specified;
  // Both lookups are dereferenced without a test, so a name that the key's rule accepts must also
  // be known to criterion_named or kept_epoch_files_named.
  o.criterion = *criterion_named(setting_value(o.settings, &run_configuration::validation_criterion));
  o.kept = *kept_epoch_files_named(setting_value(o.settings, &run_configuration::keep_epoch_files));
}

}  // namespace

learning_options parse_learning_options(int argc, char** argv) {
  learning_options o;
  // The last value of a letter given twice counts, as getopt hands them on.
  std::vector<std::pair<const configuration_key*, std::string>> given;
  std::optional<std::string> validation;
  // The other required letters of the usage text, such as -k and -b, are left to
  // parse_stage_options, which gets o for them.
  const std::string letters = "s:f:e:t:V:" + optional_letters();
  parse_stage_options(argc, argv, letters.c_str(), o, [&](int letter, const char* value) {
    switch (letter) {
      case 's': o.test_samples = decimal_to_int(value); break;
      case 'f': o.fantasy_particles = decimal_to_int(value); break;
      case 'e': o.end_epoch = decimal_to_int(value); break;
      case 't': o.starting_epoch = decimal_to_int(value); break;
      case 'V': validation = value; break;
      default: {
        // given keeps the key's address, so the table must stay in place while parsing. The value
        // is stored as text and judged once the required options have passed.
        const configuration_key* key = optional_key_of_letter(static_cast<char>(letter));
        std::erase_if(given, [&](const auto& g) { return g.first == key; });
        given.emplace_back(key, value);
      }
    }
  });
  // hidden_layers must be strictly greater than max_modspec_layers: 3 with 2 passes, 3 with 3 does
  // not. That is why the check for negative values below need not name hidden_layers, as it
  // exceeds a number that is itself refused when negative. An end epoch of 9 fails and 10 passes.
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
  // Puts the options in the order of the key table, so which of their errors is reported first
  // does not depend on the order on the command line.
  std::stable_sort(given.begin(), given.end(),
                   [](const auto& a, const auto& b) { return index_of(*a.first) < index_of(*b.first); });
  take_optional_options(given, validation, o);
  return o;
}

run_identity identity_of(const learning_options& options, const batch_table& batches) {
  // Filled by position, so the order must match the fields of run_identity; two doubles swapped
  // here would still compile. The batch count and size come from the batch table, not from the
  // options.
  run_identity identity{options.steps,
                        batches.batches,
                        batches.batch_size,
                        options.fantasy_particles,
                        options.classes,
                        options.training_samples,
                        options.test_samples,
                        options.learning_rate,
                        options.momentum,
                        options.weight_decay,
                        identity_settings(options.settings)};
  // The list enters as a digest, not by its path. When file_digest gives no result, 0 is stored
  // and no error is raised.
  if (!options.validation_list.empty()) identity.validation_digest = file_digest(options.validation_list).value_or(0);
  return identity;
}

std::string learning_usage() {
  std::string text =
      R"(usage: learning_zornak.out -k STEPS -n MODALITIES -h HIDDEN_LAYERS -c CLASSES -a ARCHITECTURE
         -r TRAINING_SAMPLES -s TEST_SAMPLES -f FANTASY_PARTICLES -g MODSPEC_LAYERS -e END_EPOCH
         [-t STARTING_EPOCH] -l LEARNING_RATE -m MOMENTUM -w WEIGHT_DECAY -b BATCH_FILE -o OUTPUT_DIR
         [optional options below]

Trains the model from OUTPUT_DIR/initial_parameters.csv (or resumes from the checkpoint pair of epoch
STARTING_EPOCH in OUTPUT_DIR) to epoch 100, classifying both sample sets after every epoch.

  -k  mean-field steps                     -n  modalities
  -h  hidden layers (modality-specific bound plus joint)
  -c  classes                              -a  architecture file
  -r  training samples                     -s  test samples
  -f  fantasy particles                    -g  most modality-specific layers of any modality
  -e  end epoch (at least 10; runs end after epoch 100)
  -t  starting epoch (default 0: from initial_parameters.csv)
  -l  learning rate    -m  momentum    -w  weight decay
  -b  batch file                           -o  output directory (must exist)

The optional keys of the run configuration, which master_zornak passes as these letters:
)";
  auto option = [&](const configuration_key& k) {
    // Mirrors the checks in take_optional_options: scopes other than validation and both_rules,
    // the seed included, need -R sampled.
    const char* scope = k.scope == key_scope::validation   ? "; only with -V"
                        : k.scope == key_scope::both_rules ? ""
                                                           : "; only with -R sampled";
    text += format_message("  -%c  %s: %s\n      %s; default %s%s\n", k.letter, k.name, k.help, k.rule_text(),
                           k.default_text != nullptr ? k.default_text : "off", scope);
  };
  for (const configuration_key& k : optional_keys()) {
    if (k.letter != 0 && k.scope != key_scope::validation) option(k);
  }
  text +=
      "  -V  validation_share: the list of the validation samples, classified after every epoch\n"
      "      (validation.ods, best_parameters.csv)\n";
  // A second pass over the same table, so that the validation keys are listed after the line on -V
  // that they depend on.
  for (const configuration_key& k : optional_keys()) {
    if (k.letter != 0 && k.scope == key_scope::validation) option(k);
  }
  text += R"(
Environment: ZORNAK_THREADS (threads, default every core), ZORNAK_SIMD (baseline, avx2 or avx512).
Usually started by master_zornak from a run configuration. Documentation: README.md and docs/ of the
source tree (docs/configuration.md for the optional keys, docs/messages.md for every numbered message).
)";
  return text;
}

}  // namespace zornak
