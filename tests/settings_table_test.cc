// The table of settings, row by row: every optional key of the run
// configuration reaches the learning program's option and the run identity
// and comes back unchanged; a bad value is refused in the same words by the
// master, the learning program and `zornak check`; a run state of other
// settings is named by the one that differs; --help and docs/configuration.md
// list every row.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "formats/run_configuration.h"
#include "formats/run_state.h"
#include "formats/stage_commands.h"
#include "learning/options.h"
#include "tests/test_support.h"
#include "zornak/check.h"

namespace zornak {
namespace {

using testing::error_of;

// Each line ends in a newline, so a test can append optional keys directly after it. It holds no
// optional key, so whatever a test leaves out takes its default, the training rule included.
const char* const required_part =
    "Model_type discriminative\nmethod MF_PMC\nnumber_of_training_samples 7\nnumber_of_test_samples 4\n"
    "number_of_classes 3\nnumber_of_generated_samples 0\nnumber_of_fantasy_particles 4\nsteps 2\n"
    "number_of_modalities 2\nnumber_of_hidden_layers 3\nnumber_of_max_modspec_hidden_layers 2\n"
    "batchwise_class_sample 2\nendepoch 100\nlearning_rate 0.05\nmomentum 0.5\nweight_decay 0.0002\n"
    "architecture_file arch.txt\ntrain_label_file labels.txt\ntest_label_file test.txt\noutput_path out\n"
    "starting_epoch 0\npretrain_epoch 3\n";

// A value of each rule that is not its key's default, and one it refuses.
struct rule_values {
  // Must be spelled just as value_text writes it back, since the tests compare text and not
  // numbers: 0.125 and not .125.
  const char* good;
  // Mostly a value on the edge of its range, such as 0 for at_least_one or 1 for probability, so a
  // rule that wrongly admits its limit is noticed.
  const char* bad;
};
// Keyed by rule and not by key, so a new key with an existing rule is tested without a new entry
// here. 18446744073709551615 is 2^64 - 1, the largest std::uint64_t; a path through a signed type
// or a double could not carry it unchanged.
const std::map<key_rule, rule_values> values_of_rule = {
    {key_rule::rule_name, {"sampled", "gibbs"}},
    {key_rule::whole_u64, {"18446744073709551615", "-1"}},
    {key_rule::at_least_one, {"7", "0"}},
    {key_rule::not_negative_real, {"0.125", "-0.5"}},
    {key_rule::share, {"0.25", "0.5"}},
    {key_rule::probability, {"0.3", "1"}},
    {key_rule::criterion_name, {"accuracy", "loss"}},
    {key_rule::kept_files_name, {"chosen_and_last", "best"}},
};

const rule_values& values_of(const configuration_key& k) {
  const auto found = values_of_rule.find(k.rule);
  EXPECT_NE(found, values_of_rule.end()) << k.name << ": a rule without test values";
  return found->second;
}

// Every optional key with a value of its own, the sampled rule and a share.
std::string every_optional_key() {
  // The lines follow the order of the table. The settings that depend on the sampled rule or on a
  // validation share are accepted because both of those are among the keys written.
  std::string text;
  for (const configuration_key& k : optional_keys()) text += std::string(k.name) + " " + values_of(k).good + "\n";
  return text;
}

// The steps of a real run, chained in memory: configuration text to run_configuration, to the
// learning program's command line, to learning_options, from which the tests build the
// run_identity. GoogleTest makes a new fixture for each test, so no file passes from one test to
// another.
class SettingsTable : public ::testing::Test {
 protected:
  testing::scratch_directory dir;
  // Only takes what process_input_file prints; no test looks at its contents.
  std::ostringstream info;

  // Goes through a file, as the master does. Each call overwrites "config", so a test that needs a
  // result later must keep the returned value and not the file.
  run_configuration read(const std::string& optional) {
    testing::write_text(dir.file("config"), required_part + optional);
    return process_input_file(dir.file("config"), info);
  }
  // The learning program's options from the master's command line.
  static learning_options learning_options_of(const std::vector<std::string>& command) {
    // A copy, because argv needs writable characters and the command is const. The pointers
    // collected below point into these strings, so the vector must neither grow nor go away before
    // parsing ends.
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    // By reference: a copy in the loop would leave pointers to strings already destroyed.
    for (std::string& w : words) argv.push_back(w.data());
    // argv[argc] is a null pointer, as main receives it; the count passed below comes from words
    // and so leaves it out.
    argv.push_back(nullptr);
    return parse_learning_options(static_cast<int>(words.size()), argv.data());
  }
  // The command is written out by hand and not made by learning_command, because the master would
  // refuse these values before passing them on. It has neither -R nor -V, so a test must add them
  // in extra when the option under test depends on them.
  static std::string learning_error(std::vector<std::string> extra) {
    std::vector<std::string> words{"learning_zornak.out",
                                   "-k",
                                   "2",
                                   "-n",
                                   "2",
                                   "-h",
                                   "3",
                                   "-c",
                                   "3",
                                   "-a",
                                   "arch",
                                   "-r",
                                   "7",
                                   "-s",
                                   "4",
                                   "-f",
                                   "4",
                                   "-g",
                                   "2",
                                   "-e",
                                   "100",
                                   "-l",
                                   "0.05",
                                   "-m",
                                   "0.5",
                                   "-w",
                                   "0.0002",
                                   "-b",
                                   "b.csv",
                                   "-o",
                                   "out"};
    words.insert(words.end(), extra.begin(), extra.end());
    return error_of([&] { static_cast<void>(learning_options_of(words)); });
  }
  // `zornak check`'s words for the configuration's first problem.
  static std::string check_error(const std::string& optional) {
    // Works on the text itself; "config" is only the name given to it. The reading collects
    // problems instead of stopping at the first, and the first one is then worded.
    const configuration_reading reading = read_every_problem("config", required_part + optional);
    // An accepted configuration gives no words at all, so a caller that searches for a message
    // fails when a bad value slips through.
    if (reading.problems.empty()) return "";
    return tool::problem_line(reading.problems.front(), reading);
  }
};

// The configuration's values, passed on as options and recorded in a run
// state, read back the same.
TEST_F(SettingsTable, EveryKeyReachesTheLearningProgramAndTheRunIdentity) {
  const run_configuration r = read(every_optional_key());
  const learning_options o = learning_options_of(learning_command(r, "b.csv"));
  // The list's path is made from output_path, which is "out" in the required part. The learning
  // program receives this file and not the share itself.
  EXPECT_EQ(o.validation_list, "out/validation_samples.csv");
  for (const configuration_key& k : optional_keys()) {
    if (k.letter == 0) continue;  // the share reaches it as -V
    EXPECT_EQ(value_text(o.settings, k), std::optional<std::string>(values_of(k).good)) << k.name;
  }

  const architecture a = testing::make_architecture({4, 3}, {{3, 2}, {2}}, {3, 2});
  parameter_set params(a, 3);
  testing::fill_parameters(params, 5);
  fantasy_particles particles(a, 4, 3);
  statistics_set change(a, 3);
  // The average has one value for each learnable parameter. The two energies go with the 2 passed
  // first to format_run_state; the later tests pair a 1 with a single energy.
  const std::vector<double> chains(6, 0.5), average(params.learnable.values.size(), 0.25), energies{-1, -2};
  const std::vector<std::uint64_t> generators(4, 99);
  // 5 is the number of batches, as the message about -b in a later test shows. The batch table is
  // given here directly, so b.csv need not exist.
  const run_identity identity = identity_of(o, batch_table{5, 6, {}});
  testing::write_text(dir.file("state"), format_run_state(2, identity, 1, 2, 0.01, change, params, particles, energies,
                                                          {chains, generators, average}));
  // The number and the count of chain values come from the caller and are the same as at writing:
  // 2 and 6.
  const run_state back = read_run_state(dir.file("state"), 2, params, particles, chains.size());
  EXPECT_EQ(back.identity, identity);
  EXPECT_EQ(identity_difference(back.identity, identity), std::nullopt);
  for (const configuration_key& k : optional_keys()) {
    if (!k.identity) continue;
    // Equality of the two identities is not enough: a setting dropped by identity_of would be
    // missing from both and still compare equal. This compares with the value first written in the
    // configuration.
    EXPECT_EQ(value_text(back.identity.settings, k), std::optional<std::string>(values_of(k).good)) << k.name;
  }
}

// A state records the sampled rule's settings that are not their defaults
// only; the defaults read back from one without them.
TEST_F(SettingsTable, AStateOfTheDefaultsHoldsNoneOfTheLaterLines) {
  const learning_options o = learning_options_of(learning_command(read("training_rule sampled\n"), "b.csv"));
  const architecture a = testing::make_architecture({4, 3}, {{3, 2}, {2}}, {3, 2});
  parameter_set params(a, 3);
  fantasy_particles particles(a, 4, 3);
  statistics_set change(a, 3);
  // Two chain values and four generators of 7 are what the expected "chains 2" and "generators 4 7
  // 7 7 7" below count.
  const std::vector<double> chains(2, 0.5);
  const std::vector<std::uint64_t> generators(4, 7);
  const run_identity identity = identity_of(o, batch_table{5, 6, {}});
  const std::string text =
      format_run_state(1, identity, 1, 2, 0.01, change, params, particles, {{-1.0}}, {chains, generators, {}});
  // Searched as one unbroken piece, so an extra setting written between gibbs_sweeps and chains
  // breaks the match. The weight is a hexadecimal float without its 0x: 1.9p+6 is (1 + 9/16) * 64
  // = 100.
  EXPECT_NE(text.find("rule sampled\nseed 1\ndiscriminative_weight 1.9p+6\ngibbs_sweeps 1\nchains 2 "),
            std::string::npos);
  // The digest must follow the generators at once, so nothing is written for the average, which
  // was passed empty.
  EXPECT_NE(text.find("\ngenerators 4 7 7 7 7\ndigest "), std::string::npos);
  testing::write_text(dir.file("state"), text);
  // The settings without a line of their own must come back as their defaults, or the identities
  // would differ.
  EXPECT_EQ(read_run_state(dir.file("state"), 1, params, particles, chains.size()).identity, identity);
}

// A bad value of every key: the same rule in the master's 43, the learning
// program's 72 and check's error; a setting of the sampled rule with the
// other rule: the master's 44, the learning program's 73, check's error.
TEST_F(SettingsTable, ABadValueIsRefusedInTheSameWordsEverywhere) {
  for (const configuration_key& k : optional_keys()) {
    const std::string bad = values_of(k).bad;
    // The expected words come from the table itself, so rewording a rule there changes what all
    // three programs are held to.
    const std::string rule = k.rule_text();
    // The rule given for the key to be taken at all.
    const std::string rule_line = k.scope == key_scope::validation                          ? "validation_share 0.25\n"
                                  : k.field == key_field(&run_configuration::training_rule) ? ""
                                                                                            : "training_rule sampled\n";
    // The whole message is compared. The prefix makes the bad value the only thing wrong; for
    // training_rule it is empty, so that the key is not given twice.
    EXPECT_EQ(error_of([&] { static_cast<void>(read(rule_line + k.name + " " + bad + "\n")); }),
              std::string("43. ERROR in input ") + k.name + " " + bad + ": must be " + rule + "..\n");
    // Searched for and not compared whole, since the line has more text around these words.
    EXPECT_NE(check_error(rule_line + k.name + " " + bad + "\n")
                  .find(std::string(": `") + k.name + "` must be " + rule + ", found `" + bad + "`"),
              std::string::npos)
        << k.name;
    if (k.letter == 0) continue;
    // The braces build a two-character string from the dash and the letter; parentheses would
    // instead mean a count of characters.
    std::vector<std::string> extra{std::string{'-', k.letter}, bad};
    if (k.scope == key_scope::validation) extra.insert(extra.end(), {"-V", "v.csv"});
    // The seed options also need -R sampled to be added here, though the test of the missing rule
    // further down covers the sampled_rule scope alone.
    if (k.scope == key_scope::sampled_rule || k.scope == key_scope::seed) extra.insert(extra.end(), {"-R", "sampled"});
    EXPECT_EQ(learning_error(extra),
              format_message("72. ERROR option -%c %s is not %s..\n", k.letter, bad.c_str(), rule.c_str()));

    if (k.scope != key_scope::sampled_rule) continue;
    // A good value this time, so the missing training rule is the only reason left to refuse it.
    const std::string good = values_of(k).good;
    EXPECT_EQ(error_of([&] { static_cast<void>(read(std::string(k.name) + " " + good + "\n")); }),
              std::string("44. ERROR in input ") + k.name +
                  ": a setting of training_rule sampled, but the rule is specified (the default)..\n");
    EXPECT_NE(check_error(std::string(k.name) + " " + good + "\n")
                  .find(std::string("`") + k.name + "` is a setting of `training_rule sampled`"),
              std::string::npos);
    // The hand-written command has no -R, which is the case wanted here.
    EXPECT_EQ(learning_error({std::string{'-', k.letter}, good}),
              format_message("73. ERROR option -%c is only accepted with -R sampled..\n", k.letter));
  }
}

// Each identity setting changed alone: a state of the run before is named
// by that setting, and by no other.
TEST_F(SettingsTable, AStateOfOtherSettingsIsNamedByTheOneThatDiffers) {
  const architecture a = testing::make_architecture({4, 3}, {{3, 2}, {2}}, {3, 2});
  parameter_set params(a, 3);
  fantasy_particles particles(a, 4, 3);
  statistics_set change(a, 3);
  const std::vector<double> chains(2, 0.5), average(params.learnable.values.size(), 0.25);
  const std::vector<std::uint64_t> generators(4, 7);
  const run_identity before =
      identity_of(learning_options_of(learning_command(read("training_rule sampled\n"), "b.csv")), {5, 6, {}});
  testing::write_text(dir.file("state"), format_run_state(1, before, 1, 2, 0.01, change, params, particles, {{-1.0}},
                                                          {chains, generators, {}}));
  // Later runs are compared with what was read from the file, not with the identity in memory, so
  // a setting lost in writing or reading shows up too.
  const run_identity recorded = read_run_state(dir.file("state"), 1, params, particles, chains.size()).identity;
  int identity_rows = 0;
  for (const configuration_key& k : optional_keys()) {
    // training_rule is left out because each configuration below already sets it; its own
    // difference is checked at the end of the test.
    if (!k.identity || k.field == key_field(&run_configuration::training_rule)) continue;
    ++identity_rows;
    const run_identity now = identity_of(
        learning_options_of(learning_command(
            read(std::string("training_rule sampled\n") + k.name + " " + values_of(k).good + "\n"), "b.csv")),
        {5, 6, {}});
    const std::optional<std::string> differs = identity_difference(recorded, now);
    ASSERT_TRUE(differs.has_value()) << k.name;
    // The text before the first colon names the setting: "momentum (-m): 0.5 in the state, 0.25
    // now" gives "momentum (-m)".
    EXPECT_EQ(differs->substr(0, differs->find(':')), std::string(k.name) + " (-" + k.letter + ")");
  }
  // Catches a key that silently gains or loses its identity flag. Adding an optional key to the
  // identity means raising this number; training_rule is not counted.
  EXPECT_EQ(identity_rows, 11);
  // The 22 keys of the identity, each changed alone (the batch size is the
  // batch file's, from batchwise_class_sample).
  const std::map<std::string, std::string> changed = {{"number_of_training_samples", "8"},
                                                      {"number_of_test_samples", "5"},
                                                      {"number_of_classes", "4"},
                                                      {"number_of_fantasy_particles", "5"},
                                                      {"steps", "3"},
                                                      {"learning_rate", "0.07"},
                                                      {"momentum", "0.25"},
                                                      {"weight_decay", "0.0003"},
                                                      {"batchwise_class_sample", ""}};
  for (const configuration_key& k : required_keys()) {
    // The map doubles as the list of required keys that belong to the identity, so a flag changed
    // in either direction fails here.
    EXPECT_EQ(k.identity, changed.contains(k.name)) << k.name;
    if (!k.identity || changed.at(k.name).empty()) continue;
    std::string text = required_part;
    // The newline before and the space after the name match a whole key at the start of a line,
    // not a part of a longer name. Adding 1 steps over that newline.
    const size_t line = text.find(std::string("\n") + k.name + " ") + 1;
    // Replaces up to the next newline and keeps it: "steps 2" becomes "steps 3" and the line after
    // it is untouched.
    text.replace(line, text.find('\n', line) - line, std::string(k.name) + " " + changed.at(k.name));
    // Not done with read(), which would put the unchanged required part in front.
    testing::write_text(dir.file("changed"), text + "training_rule sampled\n");
    const run_identity now = identity_of(
        learning_options_of(learning_command(process_input_file(dir.file("changed"), info), "b.csv")), {5, 6, {}});
    const std::optional<std::string> differs = identity_difference(recorded, now);
    ASSERT_TRUE(differs.has_value()) << k.name;
    EXPECT_EQ(differs->substr(0, differs->find(':')), std::string(k.name) + " (-" + k.letter + ")");
  }
  // The batches come from the batch table and not from the configuration, so the same settings
  // with 6 batches in place of 5 must still be told apart.
  EXPECT_EQ(identity_difference(
                recorded, identity_of(learning_options_of(learning_command(read("training_rule sampled\n"), "b.csv")),
                                      {6, 6, {}})),
            "the batches (-b): 5 in the state, 6 now");
  // The rule itself, and the sizes and rates of the 22 keys.
  const run_identity specified =
      identity_of(learning_options_of(learning_command(read(""), "b.csv")), batch_table{5, 6, {}});
  // The default rule is not passed as an option, which is why the message says "none now" and not
  // the rule's name.
  EXPECT_EQ(identity_difference(recorded, specified), "training_rule (-R): sampled in the state, none now");
  run_identity other_rate = recorded;
  other_rate.momentum = 0.25;
  EXPECT_EQ(identity_difference(recorded, other_rate), "momentum (-m): 0.5 in the state, 0.25 now");
}

// --help names every option the master passes, with its key.
TEST_F(SettingsTable, HelpListsEveryOptionTheMasterPasses) {
  const std::string help = learning_usage();
  const std::vector<std::string> command = learning_command(read(every_optional_key()), "b.csv");
  for (const std::string& word : command) {
    // Takes every two-character word that starts with a dash for an option. No value in this
    // command has that form; a one-digit negative number would be mistaken for one.
    if (word.size() == 2 && word[0] == '-') {
      EXPECT_NE(help.find("  " + word + "  "), std::string::npos) << word;
    }
  }
  for (const configuration_key& k : optional_keys()) {
    if (k.letter != 0) {
      EXPECT_NE(help.find(std::string{'-', k.letter} + "  " + k.name + ": "), std::string::npos) << k.name;
    }
  }
}

// docs/configuration.md's table of optional keys has a row of every key, in
// the table's order, with its type, default, option and scope.
TEST_F(SettingsTable, TheConfigurationPageAgreesWithTheTable) {
  // An absolute path from the build's definition, so the test does not depend on the directory it
  // is run from.
  std::ifstream page(std::string(ZORNAK_SOURCE_DIR) + "/docs/configuration.md");
  ASSERT_TRUE(page);
  std::vector<std::vector<std::string>> rows;
  bool in_table = false;
  for (std::string line; std::getline(page, line);) {
    if (line.starts_with("| key | type | default | meaning | rule |")) {
      in_table = true;
      continue;
    }
    if (!in_table || line.starts_with("|---")) continue;
    // The first line that is not a row ends the reading, so later tables on the page are not mixed
    // in.
    if (!line.starts_with("| `")) break;
    std::vector<std::string> cells;
    // Cells are separated by " | "; a cell may hold "\|".
    size_t from = 2;
    // An escaped "\|" does not split a cell, because the backslash stands between the space and
    // the bar. In "| `k` | text | none |" the search starts at 2 and finds the separator at 5,
    // which gives "`k`"; the next cell starts at 8.
    for (size_t at = line.find(" | ", from); at != std::string::npos; at = line.find(" | ", from)) {
      cells.push_back(line.substr(from, at - from));
      from = at + 3;
    }
    // The last cell ends in " |" without a space after it, so the loop does not find it; the 2
    // drops those two characters. A row must therefore end exactly in " |".
    cells.push_back(line.substr(from, line.size() - from - 2));
    rows.push_back(cells);
  }
  // Fatal, because the loop below pairs rows and keys by position.
  ASSERT_EQ(rows.size(), optional_keys().size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const configuration_key& k = optional_keys()[i];
    const std::vector<std::string>& row = rows[i];
    ASSERT_EQ(row.size(), 5u) << k.name;
    EXPECT_EQ(row[0], std::string("`") + k.name + "`");
    EXPECT_EQ(row[1], k.type_name()) << k.name;
    // Text defaults stand in backticks on the page, numbers do not, and a key without a default
    // reads "none". The std::string makes the test compare the type's characters and not two
    // pointers.
    const std::string default_cell = k.default_text == nullptr              ? "none"
                                     : k.type_name() != std::string("text") ? k.default_text
                                                                            : std::string("`") + k.default_text + "`";
    EXPECT_EQ(row[2], default_cell) << k.name;
    if (k.letter != 0) {
      EXPECT_NE(row[3].find(std::string("`-") + k.letter + "`"), std::string::npos) << k.name;
    }
    const bool sampled_only = row[4].find("only with `training_rule sampled`") != std::string::npos;
    // Holds in both directions: the phrase must be there for a setting of the sampled rule and
    // absent for any other key. The check of validation_share below works the same way.
    EXPECT_EQ(sampled_only, k.scope == key_scope::sampled_rule) << k.name;
    const bool with_share = row[4].find("only with `validation_share` > 0") != std::string::npos;
    EXPECT_EQ(with_share, k.scope == key_scope::validation) << k.name;
  }
}

}  // namespace
}  // namespace zornak
