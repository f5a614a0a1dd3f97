// The options of learning_zornak.
#include <gtest/gtest.h>

#include <sstream>

#include "formats/architecture_file.h"
#include "formats/batch_file.h"
#include "formats/label_file.h"
#include "formats/sample_files.h"
#include "formats/validation_samples.h"
#include "learning/options.h"
#include "tests/test_support.h"

namespace zornak {
namespace {

using testing::error_of;
using rc = run_configuration;

// ---- options -------------------------------------------------------------

std::vector<std::string> valid_arguments() {
  // The list is flat, an option followed by its value, sixteen times. with() and without() step
  // through it two entries at a time, so an option without a value here would shift every later
  // pair.
  return {"-k", "2", "-n", "2",  "-h", "3", "-c", "2",   "-a", "arch", "-r", "8",     "-s", "4",       "-f", "4",
          "-g", "2", "-e", "10", "-t", "0", "-l", "0.1", "-m", "0.5",  "-w", "0.001", "-b", "batches", "-o", "out"};
}

// Returns the text of the failure, or an empty string when the arguments are accepted. `parsed` is
// assigned after the parser returns, so on a refusal it keeps what it held before.
std::string parse_error(std::vector<std::string> arguments, learning_options* parsed = nullptr) {
  std::vector<std::string> storage{"learning_zornak.out"};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers are taken once `storage` is complete, since a later insertion could move the
  // strings. The loop variable is a reference because a pointer into a copy would dangle after
  // each turn.
  for (std::string& s : storage) argv.push_back(s.data());
  // argv ends with a null pointer as in a real main(), while the count passed below is
  // storage.size() and leaves it out.
  argv.push_back(nullptr);
  return error_of([&] {
    learning_options o = parse_learning_options(static_cast<int>(storage.size()), argv.data());
    if (parsed != nullptr) *parsed = o;
  });
}

// Changes the value in place, so the order of the options stays that of valid_arguments(). An
// option that is not in that list leaves the arguments unchanged.
std::vector<std::string> with(const std::string& option, const std::string& value) {
  std::vector<std::string> arguments = valid_arguments();
  for (size_t i = 0; i + 1 < arguments.size(); i += 2) {
    if (arguments[i] == option) arguments[i + 1] = value;
  }
  return arguments;
}

// Drops the option together with its value, which keeps the remaining list in pairs.
std::vector<std::string> without(const std::string& option) {
  std::vector<std::string> arguments;
  const std::vector<std::string> all = valid_arguments();
  for (size_t i = 0; i + 1 < all.size(); i += 2) {
    if (all[i] != option) arguments.insert(arguments.end(), {all[i], all[i + 1]});
  }
  return arguments;
}

TEST(Options, ValidCommandLineGivesEveryValueAndJ) {
  learning_options o;
  ASSERT_EQ(parse_error(with("-h", "5"), &o), "");
  EXPECT_EQ(o.steps, 2);
  // The joint layers are two fewer than -h: 5 gives 3. By the same difference -h 2 would leave
  // none, and the next test expects it to be refused.
  EXPECT_EQ(o.joint_layers(), 3);
  EXPECT_EQ(o.learning_rate, 0.1);
  EXPECT_EQ(o.output_file("accuracy.ods"), "out/accuracy.ods");
  // abc as the starting epoch reads as 0: a fresh start. A repeated option keeps its last value.
  std::vector<std::string> arguments = with("-t", "abc");
  // The second -k follows the first one, and the trailing word belongs to no option. The command
  // line is still accepted, and -k 7 beside -h 3 shows that the number of steps is not bounded by
  // the layers.
  arguments.insert(arguments.end(), {"-k", "7", "stray"});
  ASSERT_EQ(parse_error(arguments, &o), "");
  EXPECT_EQ(o.starting_epoch, 0);
  EXPECT_EQ(o.steps, 7);
}

TEST(Options, EveryRuleFailsWithMessageOne) {
  const std::string refused = "1. ERROR in given input..\n";
  const std::vector<std::vector<std::string>> cases = {
      with("-k", "0"), with("-n", "0"), with("-h", "0"), with("-h", "2"), with("-c", "0"),   with("-r", "0"),
      with("-s", "0"), with("-f", "0"), with("-g", "0"), with("-e", "9"), with("-l", "abc"), with("-m", "0"),
      with("-w", "0"), without("-b"),   without("-a"),   without("-o"),   with("-c", "-2"),
  };
  for (const auto& arguments : cases) {
    std::string line;
    for (const auto& a : arguments) line += a + " ";
    // All rules share one message, so the joined command line is what tells which case failed.
    EXPECT_EQ(parse_error(arguments), refused) << line;
  }
  // -e has a lower bound between 9 and 10, and 500 is still accepted.
  EXPECT_EQ(parse_error(with("-e", "500")), "");
}

TEST(Options, UnknownOptionOrMissingArgument) {
  std::vector<std::string> arguments = valid_arguments();
  arguments.push_back("-x");
  EXPECT_EQ(parse_error(arguments), "unrecognised input\n");
  arguments = valid_arguments();
  // The valid list already holds a complete -o, but the second one ends the command line without a
  // value and fails the whole parse.
  arguments.push_back("-o");
  EXPECT_EQ(parse_error(arguments), "unrecognised input\n");
}

TEST(Options, StartingEpochBeyondTheLastIsRefused) {
  // The last starting epoch is 100, inclusive. The range does not come from -e, which is 10 in
  // these arguments.
  EXPECT_EQ(parse_error(with("-t", "101")), "56. ERROR starting epoch 101 is outside 0..100..\n");
  EXPECT_EQ(parse_error(with("-t", "100")), "");
}

TEST(Options, RuleAndValidationOptions) {
  learning_options o;
  // With none of the additional options given, the settings read below are the defaults.
  ASSERT_EQ(parse_error(valid_arguments(), &o), "");
  EXPECT_EQ(o.rule, training_rule::specified);
  EXPECT_EQ(setting_value(o.settings, &rc::rule_seed), 1u);
  EXPECT_EQ(setting_value(o.settings, &rc::discriminative_weight), 100.0);
  EXPECT_EQ(setting_value(o.settings, &rc::gibbs_sweeps), 1);
  EXPECT_EQ(setting_value(o.settings, &rc::train_evaluation_every), 1);
  EXPECT_EQ(o.validation_list, "");
  std::vector<std::string> arguments = valid_arguments();
  // -R comes last, after the settings that depend on it, so the check of the combination has to
  // wait until all options are read. The seed is 2^64 - 1, which neither a signed 64-bit integer
  // nor a double can hold exactly, and -D 0 is the inclusive lower bound.
  arguments.insert(arguments.end(), {"-V", "out/v.csv", "-G", "3", "-D", "0", "-S", "18446744073709551615", "-E", "10",
                                     "-R", "sampled"});
  ASSERT_EQ(parse_error(arguments, &o), "");
  EXPECT_EQ(o.rule, training_rule::sampled);
  EXPECT_EQ(setting_value(o.settings, &rc::rule_seed), 18446744073709551615u);
  EXPECT_EQ(setting_value(o.settings, &rc::discriminative_weight), 0.0);
  EXPECT_EQ(setting_value(o.settings, &rc::gibbs_sweeps), 3);
  EXPECT_EQ(setting_value(o.settings, &rc::train_evaluation_every), 10);
  EXPECT_EQ(o.validation_list, "out/v.csv");
  arguments = valid_arguments();
  // -V goes with either rule, unlike -S, -D, -G and -E.
  arguments.insert(arguments.end(), {"-R", "specified", "-V", "v.csv"});
  ASSERT_EQ(parse_error(arguments, &o), "");
  EXPECT_EQ(o.rule, training_rule::specified);
}

TEST(Options, RuleAndValidationOptionsAreTakenWhole) {
  // The messages repeat the value as it was typed, so an empty value or a trailing blank shows up
  // as two blanks. The numbers sit just past a limit: 18446744073709551616 is 2^64, 2147483648 is
  // one more than the largest int, and 1e999 exceeds the range of a double.
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"-R", "Sampled"}, "72. ERROR option -R Sampled is not specified or sampled..\n"},
      {{"-R", ""}, "72. ERROR option -R  is not specified or sampled..\n"},
      {{"-R", "sampled", "-S", "-1"},
       "72. ERROR option -S -1 is not a whole number from 0 to 18446744073709551615..\n"},
      {{"-R", "sampled", "-S", "18446744073709551616"},
       "72. ERROR option -S 18446744073709551616 is not a whole number from 0 to 18446744073709551615..\n"},
      {{"-R", "sampled", "-S", "7 "},
       "72. ERROR option -S 7  is not a whole number from 0 to 18446744073709551615..\n"},
      {{"-R", "sampled", "-D", "-0.5"}, "72. ERROR option -D -0.5 is not a real number >= 0..\n"},
      {{"-R", "sampled", "-D", "nan"}, "72. ERROR option -D nan is not a real number >= 0..\n"},
      {{"-R", "sampled", "-D", "inf"}, "72. ERROR option -D inf is not a real number >= 0..\n"},
      {{"-R", "sampled", "-D", "1e999"}, "72. ERROR option -D 1e999 is not a real number >= 0..\n"},
      {{"-R", "sampled", "-D", "0.5x"}, "72. ERROR option -D 0.5x is not a real number >= 0..\n"},
      {{"-R", "sampled", "-G", "0"}, "72. ERROR option -G 0 is not a whole number from 1 to 2147483647..\n"},
      {{"-R", "sampled", "-G", "2.5"}, "72. ERROR option -G 2.5 is not a whole number from 1 to 2147483647..\n"},
      {{"-R", "sampled", "-G", "2147483648"},
       "72. ERROR option -G 2147483648 is not a whole number from 1 to 2147483647..\n"},
      {{"-R", "sampled", "-E", "0"}, "72. ERROR option -E 0 is not a whole number from 1 to 2147483647..\n"},
      {{"-R", "sampled", "-E", "-5"}, "72. ERROR option -E -5 is not a whole number from 1 to 2147483647..\n"},
      {{"-R", "sampled", "-E", "ten"}, "72. ERROR option -E ten is not a whole number from 1 to 2147483647..\n"},
      {{"-R", "sampled", "-E", "10x"}, "72. ERROR option -E 10x is not a whole number from 1 to 2147483647..\n"},
      {{"-V", ""}, "72. ERROR option -V  is not a file name..\n"},
      // The sampled rule's settings mean nothing to the specified rule.
      {{"-S", "3"}, "73. ERROR option -S is only accepted with -R sampled..\n"},
      {{"-R", "specified", "-D", "0.5"}, "73. ERROR option -D is only accepted with -R sampled..\n"},
      {{"-G", "2", "-R", "specified"}, "73. ERROR option -G is only accepted with -R sampled..\n"},
      {{"-E", "10"}, "73. ERROR option -E is only accepted with -R sampled..\n"},
      {{"-R", "specified", "-E", "1"}, "73. ERROR option -E is only accepted with -R sampled..\n"},
  };
  // The extra options follow a complete valid command line, so the failure can only come from
  // them. Each row has at least two entries, which the failure text relies on.
  for (const auto& [extra, message] : rows) {
    std::vector<std::string> arguments = valid_arguments();
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    EXPECT_EQ(parse_error(arguments), message) << extra[0] << " " << extra[1];
  }
  // The sixteen options are checked first.
  std::vector<std::string> arguments = with("-k", "0");
  // Both -k 0 and -R other are wrong here, and the expected message is the one for -k.
  arguments.insert(arguments.end(), {"-R", "other"});
  EXPECT_EQ(parse_error(arguments), "1. ERROR in given input..\n");
}

}  // namespace
}  // namespace zornak
