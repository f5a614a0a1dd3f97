// Run configuration, class-balanced batch files and stage commands of master_zornak.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "formats/batch_files.h"
#include "formats/run_configuration.h"
#include "formats/stage_commands.h"
#include "master/driver.h"
#include "tests/test_support.h"

namespace zornak {
namespace {

using testing::error_of;
namespace fs = std::filesystem;

// The order matters: the reader expects these 22 keys one after the other, so a missing one makes
// it complain about the key that stands in its place. Several tests search the composed text for
// pieces such as "labels.txt" or "number_of_classes 2" and replace them by length, so changing a
// value here means changing those calls as well.
const std::vector<std::pair<std::string, std::string>> configuration_keys = {
    {"Model_type", "discriminative"},
    {"method", "MF_PMC"},
    {"number_of_training_samples", "7"},
    {"number_of_test_samples", "4"},
    {"number_of_classes", "2"},
    {"number_of_generated_samples", "0"},
    {"number_of_fantasy_particles", "4"},
    {"steps", "2"},
    {"number_of_modalities", "2"},
    {"number_of_hidden_layers", "3"},
    {"number_of_max_modspec_hidden_layers", "2"},
    {"batchwise_class_sample", "2"},
    {"endepoch", "100"},
    {"learning_rate", "0.05"},
    {"momentum", "0.5"},
    {"weight_decay", "0.0002"},
    {"architecture_file", "arch.txt"},
    {"train_label_file", "labels.txt"},
    {"test_label_file", "test.txt"},
    {"output_path", "out"},
    {"starting_epoch", "0"},
    {"pretrain_epoch", "3"},
};

// Builds the text of a configuration with at most one change. Without arguments no key matches and
// every value stays; with a key, its value is replaced, or the whole line left out when drop is
// set. A key that isn't in the list changes nothing, without any notice.
std::string configuration(const std::string& key = "", const std::string& value = "", bool drop = false) {
  std::string text;
  for (const auto& [k, v] : configuration_keys) {
    if (k == key && drop) continue;
    text += k + " " + (k == key ? value : v) + "\n";
  }
  return text;
}

// Each test gets its own directory and its own info stream, but within a test the stream keeps
// growing over repeated reads, so a test that looks at a single echo has to clear it first.
class RunConfiguration : public ::testing::Test {
 protected:
  testing::scratch_directory dir;
  std::ostringstream info;
  // Writes the text, reads it back through process_input_file and returns the error message, or an
  // empty string when the configuration is accepted.
  std::string error(const std::string& text) {
    testing::write_text(dir.file("config"), text);
    return error_of([&] { static_cast<void>(process_input_file(dir.file("config"), info)); });
  }
};

TEST_F(RunConfiguration, ReadsAndEchoesEveryValue) {
  testing::write_text(dir.file("config"), configuration() + "anything after the last value");
  const run_configuration r = process_input_file(dir.file("config"), info);
  // Not a key of the file: 2 classes times 2 samples per class.
  EXPECT_EQ(r.batch_size, 4);
  EXPECT_EQ(r.learning_rate, 0.05);
  EXPECT_EQ(r.output_path, "out");
  // The echo doesn't follow the file: batch_size stands where batchwise_class_sample was read, and
  // starting_epoch and pretrain_epoch come before learning_rate. Comparing the whole text pins
  // order, blank lines and number format; 0.05 is shown as 0.1.
  EXPECT_EQ(info.str(),
            "Model_type: discriminative\nmethod: MF_PMC\nnumber_of_training_samples: 7\nnumber_of_test_samples: 4\n"
            "number_of_classes: 2\nnumber_of_generated_samples: 0\nnumber_of_fantasy_particles: 4\nsteps: 2\n"
            "number_of_modalities: 2\nnumber_of_hidden_layers: 3\nnumber_of_max_modspec_hidden_layers: 2\n"
            "batch_size: 4\nendepoch: 100\nstarting_epoch: 0\npretrain_epoch: 3\nlearning_rate: 0.1\n"
            "momentum: 0.5\nweight_decay: 0.0002\n\narchitecture_file: arch.txt\ntrain_label_file: labels.txt\n"
            "test_label_file: test.txt\n\noutput_path: out\n");
}

TEST_F(RunConfiguration, KeyErrors) {
  // The messages tell where reading stopped fitting, which isn't always the line that is wrong.
  // With method left out, the next key is read instead and named in error 10. A word in place of a
  // number is left unread and then taken for the next key: "many" after number_of_classes gives
  // error 14 about number_of_generated_samples. pretrain_epoch is the last key, so there error 28
  // names the bad value itself.
  const std::pair<std::string, std::string> rows[] = {
      {configuration("method", "", true), "10. ERROR in input method number_of_training_samples..\n"},
      {configuration("number_of_classes", "many"), "14. ERROR in input number_of_generated_samples many..\n"},
      {configuration("number_of_max_modspec_hidden_layers", "", true),
       "18. ERROR in input hidden layers batchwise_class_sample..\n"},
      {"Model_type discriminative\nmethod MF_PMC\n", "11. ERROR in input number_of_training_samples ..\n"},
      {"model_type discriminative", "9. ERROR in input model type model_type..\n"},
      {configuration("pretrain_epoch", "", true).substr(0, configuration().find("pretrain_epoch")) + "pretrain 3",
       "28. ERROR in input pretrain_epoch pretrain..\n"},
      {configuration("pretrain_epoch", "x"), "28. ERROR in input pretrain_epoch x..\n"},
      {configuration("pretrain_epoch", ""), "28. ERROR in input pretrain_epoch ..\n"},
  };
  for (const auto& [text, message] : rows) EXPECT_EQ(error(text), message);
  EXPECT_EQ(error_of([&] { static_cast<void>(process_input_file(dir.file("none"), info)); }),
            "8. ERROR input file not found.." + dir.file("none") + "\n");
  // /dev/zero never ends and holds no white space, so only the limit on a token's length brings
  // the reader back.
  EXPECT_EQ(error_of([&] { static_cast<void>(process_input_file("/dev/zero", info)); }),
            "55. ERROR in file /dev/zero: a token at line 1 is longer than 65536 characters..\n");
}

TEST_F(RunConfiguration, OptionalKeysFollowInAnyOrderAndOtherTokensAreIgnored) {
  // configuration() ends with a newline, so the first optional key starts as a token of its own.
  // "note" is no key and is skipped; the keys are given in another order than the echo prints
  // them.
  testing::write_text(dir.file("config"), configuration() +
                                              "validation_share 0.25 note gibbs_sweeps 3 training_rule sampled\n"
                                              "discriminative_weight 0.5\nrule_seed 18446744073709551615\n"
                                              "train_evaluation_every 10\n");
  const run_configuration r = process_input_file(dir.file("config"), info);
  EXPECT_EQ(r.training_rule, "sampled");
  // 2^64 - 1, the largest value of an unsigned 64-bit integer; a signed one couldn't hold it.
  EXPECT_EQ(r.rule_seed, 18446744073709551615u);
  EXPECT_EQ(r.discriminative_weight, 0.5);
  EXPECT_EQ(r.gibbs_sweeps, 3);
  EXPECT_EQ(r.train_evaluation_every, 10);
  EXPECT_EQ(r.validation_share, 0.25);
  // The echo of the 22 keys as without them, then the keys named.
  EXPECT_TRUE(info.str().ends_with(
      "\noutput_path: out\ntraining_rule: sampled\nrule_seed: 18446744073709551615\ndiscriminative_weight: 0.5\n"
      "gibbs_sweeps: 3\ntrain_evaluation_every: 10\nvalidation_share: 0.25\n"))
      << info.str();
  // Without them: nothing is named, and the defaults hold.
  testing::write_text(dir.file("config"), configuration());
  const run_configuration old = process_input_file(dir.file("config"), info);
  // Asks whether the keys were given, not what they hold: a validation_share of 0 in the file
  // would count as given.
  EXPECT_FALSE(old.training_rule || old.rule_seed || old.discriminative_weight || old.gibbs_sweeps ||
               old.train_evaluation_every || old.validation_share);
  // The accessors supply the defaults for keys that were not given: the specified rule, seed 1 and
  // share 0.
  EXPECT_FALSE(old.sampled_rule());
  EXPECT_EQ(old.seed(), 1u);
  EXPECT_EQ(old.share(), 0.0);
}

TEST_F(RunConfiguration, OptionalKeyErrors) {
  // Error 42 is a repeated key, even with the same value; 43 a value out of its range; 44 a
  // setting that belongs to the other rule. The rows with bad values for settings of the sampled
  // rule name that rule first, so that they meet 43 and not 44. 44 adds "the default" only when
  // training_rule wasn't given. A rule_seed of -1 is refused and doesn't wrap to 2^64 - 1, and a
  // share of exactly 0.5 is already out.
  const std::pair<std::string, std::string> rows[] = {
      {"training_rule sampled rule_seed 2 training_rule sampled",
       "42. ERROR in input training_rule: the key is given twice..\n"},
      {"training_rule Sampled", "43. ERROR in input training_rule Sampled: must be specified or sampled..\n"},
      {"training_rule", "43. ERROR in input training_rule (no value): must be specified or sampled..\n"},
      {"rule_seed -1", "43. ERROR in input rule_seed -1: must be a whole number from 0 to 18446744073709551615..\n"},
      {"rule_seed 1.5", "43. ERROR in input rule_seed 1.5: must be a whole number from 0 to 18446744073709551615..\n"},
      {"training_rule sampled discriminative_weight -0.1",
       "43. ERROR in input discriminative_weight -0.1: must be a real number >= 0..\n"},
      {"training_rule sampled discriminative_weight inf",
       "43. ERROR in input discriminative_weight inf: must be a real number >= 0..\n"},
      {"training_rule sampled gibbs_sweeps 0",
       "43. ERROR in input gibbs_sweeps 0: must be a whole number from 1 to 2147483647..\n"},
      {"training_rule sampled train_evaluation_every 0",
       "43. ERROR in input train_evaluation_every 0: must be a whole number from 1 to 2147483647..\n"},
      {"training_rule sampled train_evaluation_every five",
       "43. ERROR in input train_evaluation_every five: must be a whole number from 1 to 2147483647..\n"},
      {"validation_share 0.5",
       "43. ERROR in input validation_share 0.5: must be a real number from 0 up to, not including, 0.5..\n"},
      {"validation_share -0.01",
       "43. ERROR in input validation_share -0.01: must be a real number from 0 up to, not including, 0.5..\n"},
      {"validation_share 10%",
       "43. ERROR in input validation_share 10%: must be a real number from 0 up to, not including, 0.5..\n"},
      {"gibbs_sweeps 2",
       "44. ERROR in input gibbs_sweeps: a setting of training_rule sampled, but the rule is specified (the "
       "default)..\n"},
      {"discriminative_weight 2 training_rule specified",
       "44. ERROR in input discriminative_weight: a setting of training_rule sampled, but the rule is specified..\n"},
      {"train_evaluation_every 10",
       "44. ERROR in input train_evaluation_every: a setting of training_rule sampled, but the rule is specified (the "
       "default)..\n"},
  };
  for (const auto& [keys, message] : rows) EXPECT_EQ(error(configuration() + keys), message) << keys;
  // The seed also seeds the validation share, so it needs no sampled rule.
  EXPECT_EQ(error(configuration() + "rule_seed 5 validation_share 0 training_rule specified"), "");
}

TEST_F(RunConfiguration, ZeroAndNegativeValuesAreRefusedAfterTheEcho) {
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{{"pretrain_epoch", "0"},
                                                                                   {"batchwise_class_sample", "0"},
                                                                                   {"weight_decay", "0"},
                                                                                   {"steps", "-2"},
                                                                                   {"number_of_classes", "-1"},
                                                                                   {"starting_epoch", "-1"}}) {
    // Cleared in each round, or the search below could find the echo of an earlier one.
    info.str("");
    EXPECT_EQ(error(configuration(key, value)), "29. ERROR in given input.....\n") << key;
    // The output_path line closes the echo, so finding it shows the whole echo was written before
    // the refusal.
    EXPECT_NE(info.str().find("\noutput_path: out\n"), std::string::npos);
  }
  EXPECT_EQ(error(configuration("number_of_generated_samples", "0")), "");
  EXPECT_EQ(error(configuration("starting_epoch", "5")), "");
}

// Sizes that no data can fill end at once, before anything large is
// allocated and without a signed overflow.
TEST_F(RunConfiguration, NumbersBeyondAnIntAndOverflowingBatchSizesAreRefused) {
  // 2147483648 is one more than the largest int. In the third row each factor fits and only the
  // product, 2863311532, doesn't.
  const std::pair<std::string, std::string> rows[] = {
      {configuration("steps", "2147483648"), "34. ERROR in input steps: 2147483648 does not fit an integer..\n"},
      {configuration("pretrain_epoch", "-99999999999"),
       "34. ERROR in input pretrain_epoch: -99999999999 does not fit an integer..\n"},
      {configuration("batchwise_class_sample", "1431655766"),  // 2 x 1431655766 > 2^31 - 1
       "35. ERROR batch_size 2863311532 (number_of_classes 2 x batchwise_class_sample 1431655766) does not fit an "
       "integer..\n"},
  };
  for (const auto& [text, message] : rows) EXPECT_EQ(error(text), message);
  // With three classes the product wraps to 2 in 32 bits.
  std::string three = configuration("batchwise_class_sample", "1431655766");
  three.replace(three.find("number_of_classes 2"), 19, "number_of_classes 3");
  // 3 x 1431655766 is 4294967298, or 2^32 + 2. The full number in the message shows the product
  // was formed in a type wider than 32 bits.
  EXPECT_EQ(error(three).substr(0, 32), "35. ERROR batch_size 4294967298 ");
}

TEST(BatchFiles, SizesAreCheckedAgainstTheLabelFile) {
  testing::scratch_directory dir;
  std::ostringstream info;
  // Runs the whole master on one changed key and the given label text, with labels and output
  // inside the scratch directory, and returns the error message or an empty string.
  auto run = [&](const std::string& key, const std::string& value, const std::string& labels) {
    fs::create_directories(dir.file("out"));
    testing::write_text(dir.file("labels.txt"), labels);
    std::string text = configuration(key, value);
    // Replaced in the text, since configuration() changes only one key. find hits the
    // train_label_file line, as test_label_file holds test.txt; if a searched piece were gone,
    // replace would throw std::out_of_range.
    text.replace(text.find("labels.txt"), 10, dir.file("labels.txt"));
    text.replace(text.find("output_path out"), 15, "output_path " + dir.file("out"));
    testing::write_text(dir.file("config"), text);
    return error_of([&] { static_cast<void>(run_master(dir.file("config"), info)); });
  };
  const std::string labels = dir.file("labels.txt");
  // A billion classes for seven samples: some class has none (no class
  // table of a billion entries is made first).
  EXPECT_EQ(run("number_of_classes", "1000000000", "7 1000000000 1 2 1 1 2 1 2"),
            "32. ERROR class 3 has no sample in label file " + labels + "..\n");
  // A header promising two billion labels: the file ends first.
  EXPECT_EQ(run("number_of_training_samples", "2000000000", "2000000000 2 1 2 1").substr(0, 34),
            "53. ERROR file " + labels.substr(0, 19));
  // The labels give class 1 four samples and class 2 three, so 5 per class is more than even the
  // largest can fill without repeating.
  EXPECT_EQ(run("batchwise_class_sample", "5", "7 2 1 2 1 1 2 1 2"),
            "36. ERROR batchwise_class_sample 5 is larger than the largest class of label file " + labels +
                " (4 samples)..\n");
  // The count is batches x (batch size + fantasy particles) x epochs: 2 x (4 + 100000000) x 100 =
  // 20000000800, well past the largest int.
  EXPECT_EQ(run("number_of_fantasy_particles", "100000000", "7 2 1 2 1 1 2 1 2"),
            "37. ERROR 2 batches of 4 samples with 100000000 fantasy particles make 20000000800 states in a run, more "
            "than it can count..\n");
  // Sizes the labels can fill pass (no stage program runs for this model type).
  EXPECT_EQ(run("Model_type", "generative", "7 2 1 2 1 1 2 1 2"), "");
}

TEST(BatchFiles, WorkedExample) {
  testing::scratch_directory dir;
  testing::write_text(dir.file("labels"), "7 2\n1 2 1 1 2 1 2\n");
  std::vector<int> labels, counts;
  // Labels belong to samples by position, counted from 1: class 1 has samples 1, 3, 4 and 6, class
  // 2 has 2, 5 and 7. The result is the size of the largest class, 4.
  const int largest = obtain_samples_per_class(dir.file("labels"), labels, counts, 7, 2);
  EXPECT_EQ(largest, 4);
  EXPECT_EQ(counts, (std::vector<int>{4, 3}));
  // Returns the samples by class and also writes them to the file: for each class its count, then
  // its samples, each followed by a tab, then a blank line.
  const auto matrix = obtain_class_sample_matrix(dir.file("class_sample_file.csv"), labels, counts, largest);
  EXPECT_EQ(testing::read_text(dir.file("class_sample_file.csv")), "4\n1\t3\t4\t6\t\n\n3\n2\t5\t7\t\n\n");
  // Two samples per class and batch: the largest class needs 4 / 2 = 2 batches and sets their
  // number. Class 2 runs out in the second batch, which takes 7 and then starts again at 2. The
  // first line of the file holds the number of batches and the batch size.
  segment_training_samples_into_batches(dir.file("batches.csv"), matrix, counts, 2, 4, 2);
  EXPECT_EQ(testing::read_text(dir.file("batches.csv")), "2\t4\n1\t3\t2\t5\t\n4\t6\t7\t2\t\n");
}

TEST(BatchFiles, SmallClassesRepeatWithinABatch) {
  testing::scratch_directory dir;
  testing::write_text(dir.file("labels"), "5 2 1 1 1 1 2");
  std::vector<int> labels, counts;
  const int largest = obtain_samples_per_class(dir.file("labels"), labels, counts, 5, 2);
  const auto matrix = obtain_class_sample_matrix(dir.file("c.csv"), labels, counts, largest);
  // Three per class: four samples of class 1 need two batches, 4 / 3 rounded up, and the second
  // goes on with 4 and wraps to 1 and 2. Class 2 has only sample 5, which fills all three of its
  // places in both batches.
  segment_training_samples_into_batches(dir.file("b.csv"), matrix, counts, 2, 6, 3);
  EXPECT_EQ(testing::read_text(dir.file("b.csv")), "2\t6\n1\t2\t3\t5\t5\t5\t\n4\t1\t2\t5\t5\t5\t\n");
}

TEST(BatchFiles, LabelFileErrors) {
  testing::scratch_directory dir;
  std::vector<int> labels, counts;
  auto error = [&](const std::string& text, int S, int C) {
    testing::write_text(dir.file("labels"), text);
    return error_of([&] { static_cast<void>(obtain_samples_per_class(dir.file("labels"), labels, counts, S, C)); });
  };
  // The message lists samples in the file, samples expected, classes in the file, classes
  // expected. The space before the newline is part of it.
  EXPECT_EQ(error("8 2 1 2 1 1 2 1 2 1", 7, 2), "7. ERROR in label file 8 7 2 2.. \n");
  EXPECT_EQ(error("3 2 1 3 2", 3, 2),
            "31. ERROR label 3 of sample 2 in label file " + dir.file("labels") + " is outside 1..2..\n");
  EXPECT_EQ(error("3 3 1 3 1", 3, 3), "32. ERROR class 2 has no sample in label file " + dir.file("labels") + "..\n");
  EXPECT_EQ(error("3 2 1 2", 3, 2).substr(0, 14), "53. ERROR file");
  EXPECT_EQ(error_of([&] { static_cast<void>(obtain_samples_per_class(dir.file("none"), labels, counts, 3, 2)); }),
            "6. ERROR label file not found " + dir.file("none") + "..\n");
  testing::write_text(dir.file("labels"), "2 2 1 2");
  static_cast<void>(obtain_samples_per_class(dir.file("labels"), labels, counts, 2, 2));
  // The directory "none" doesn't exist, so the file can't be opened. The labels have to be read
  // successfully first, as this step works from labels and counts.
  EXPECT_EQ(error_of([&] { static_cast<void>(obtain_class_sample_matrix(dir.file("none/c.csv"), labels, counts, 1)); }),
            "33. ERROR class sample file can not be written " + dir.file("none/c.csv") + "..\n");
}

TEST(StageCommands, ArgumentVectors) {
  run_configuration r;
  r.steps = 5;
  r.number_of_modalities = 2;
  r.number_of_hidden_layers = 3;
  r.number_of_classes = 10;
  // The blank shows that each argument is an element of its own: nothing is split at spaces or
  // needs quoting on the way.
  r.architecture_file = "a b.txt";
  r.number_of_training_samples = 100;
  r.number_of_test_samples = 50;
  r.number_of_fantasy_particles = 20;
  r.number_of_max_modspec_hidden_layers = 2;
  r.endepoch = 100;
  r.starting_epoch = 5;
  r.pretrain_epoch = 7;
  r.learning_rate = 0.05;
  r.momentum = 0.5;
  r.weight_decay = 1e-7;  // reaches the stage programs as zero
  r.output_path = "my out";
  // Options and values alternate after the program's name, in a fixed order, and real numbers
  // become text with six decimals. pretrain_epoch isn't among them; it goes to the pretraining.
  EXPECT_EQ(learning_command(r, "b.csv"), (std::vector<std::string>{"./learning_zornak.out",
                                                                    "-k",
                                                                    "5",
                                                                    "-n",
                                                                    "2",
                                                                    "-h",
                                                                    "3",
                                                                    "-c",
                                                                    "10",
                                                                    "-a",
                                                                    "a b.txt",
                                                                    "-r",
                                                                    "100",
                                                                    "-s",
                                                                    "50",
                                                                    "-f",
                                                                    "20",
                                                                    "-g",
                                                                    "2",
                                                                    "-e",
                                                                    "100",
                                                                    "-t",
                                                                    "5",
                                                                    "-l",
                                                                    "0.050000",
                                                                    "-m",
                                                                    "0.500000",
                                                                    "-w",
                                                                    "0.000000",
                                                                    "-b",
                                                                    "b.csv",
                                                                    "-o",
                                                                    "my out"}));
  // Unlike the learning program, this one gets no test sample count, fantasy particles or epoch
  // range, but has -p with pretrain_epoch.
  EXPECT_EQ(pretraining_command(r, "b.csv"), (std::vector<std::string>{"./greedy_layerwise_pretraining.out",
                                                                       "-k",
                                                                       "5",
                                                                       "-n",
                                                                       "2",
                                                                       "-h",
                                                                       "3",
                                                                       "-c",
                                                                       "10",
                                                                       "-a",
                                                                       "a b.txt",
                                                                       "-r",
                                                                       "100",
                                                                       "-g",
                                                                       "2",
                                                                       "-p",
                                                                       "7",
                                                                       "-l",
                                                                       "0.050000",
                                                                       "-m",
                                                                       "0.500000",
                                                                       "-w",
                                                                       "0.000000",
                                                                       "-b",
                                                                       "b.csv",
                                                                       "-o",
                                                                       "my out"}));
}

// A configuration without the optional keys starts the learning program with
// the sixteen options alone; the keys it names follow them.
TEST(StageCommands, OptionalKeysOnlyAddTheOptionsTheyName) {
  testing::scratch_directory dir;
  std::ostringstream info;
  // Goes through the real reader, so that keys and options are tested together. Every word is
  // followed by a space, which is why the expected lines end with one.
  const auto command = [&](const std::string& keys) {
    testing::write_text(dir.file("config"), configuration() + keys);
    std::string line;
    for (const std::string& word : learning_command(process_input_file(dir.file("config"), info), "b.csv")) {
      line += word + " ";
    }
    return line;
  };
  const std::string old =
      "./learning_zornak.out -k 2 -n 2 -h 3 -c 2 -a arch.txt -r 7 -s 4 -f 4 -g 2 -e 100 -t 0 -l 0.050000 -m 0.500000 "
      "-w 0.000200 -b b.csv -o out ";
  EXPECT_EQ(command(""), old);
  EXPECT_EQ(command("text after the last value"), old);
  // Naming the rule is enough to pass it on, even when it's the default one.
  EXPECT_EQ(command("training_rule specified"), old + "-R specified ");
  // A share of 0 holds no sample back, so the learning program gets no file of validation samples.
  EXPECT_EQ(command("validation_share 0"), old);
  // With the specified rule the seed only seeds the validation share.
  EXPECT_EQ(command("rule_seed 9 validation_share 0.2"), old + "-V out/validation_samples.csv ");
  // The options come in a fixed order whatever the order of the keys. Unlike the real numbers
  // among the sixteen options, the weight isn't padded to six decimals. -V carries the path of the
  // sample list under output_path; the share itself isn't passed.
  EXPECT_EQ(command("gibbs_sweeps 2 validation_share 0.1 discriminative_weight 0.25 rule_seed 9 training_rule sampled"),
            old + "-R sampled -S 9 -D 0.25 -G 2 -V out/validation_samples.csv ");
  EXPECT_EQ(command("train_evaluation_every 10 training_rule sampled"), old + "-R sampled -E 10 ");
}

// The pretraining's mini-batch size reaches the pretraining program as -B
// only where the configuration names it, and never the learning program.
TEST(StageCommands, PretrainBatchReachesOnlyThePretraining) {
  testing::scratch_directory dir;
  std::ostringstream info;
  const auto commands = [&](const std::string& keys) {
    testing::write_text(dir.file("config"), configuration() + keys);
    const run_configuration r = process_input_file(dir.file("config"), info);
    std::string pretraining, learning;
    for (const std::string& word : pretraining_command(r, "b.csv")) pretraining += word + " ";
    for (const std::string& word : learning_command(r, "b.csv")) learning += word + " ";
    return std::pair{pretraining, learning};
  };
  const std::string old =
      "./greedy_layerwise_pretraining.out -k 2 -n 2 -h 3 -c 2 -a arch.txt -r 7 -g 2 -p 3 -l 0.050000 -m 0.500000 "
      "-w 0.000200 -b b.csv -o out ";
  const auto [without, learning_without] = commands("");
  EXPECT_EQ(without, old);
  // The second text mixes in keys of the sampled rule, which must not reach the pretraining
  // either.
  for (const char* keys : {"pretrain_batch 50", "training_rule sampled pretrain_batch 50 gibbs_sweeps 2"}) {
    const auto [with, learning_with] = commands(keys);
    EXPECT_EQ(with, old + "-B 50 ") << keys;
    EXPECT_EQ(learning_with.find(" -B "), std::string::npos) << keys;
  }
  EXPECT_EQ(commands("pretrain_batch 10").first, old + "-B 10 ");  // named, even at the program's own default
}

TEST(StageCommands, StatusIsReportedRaw) {
  std::ostringstream info;
  EXPECT_FALSE(run_stage({"/bin/sh", "-c", "exit 1"}, info));
  // The raw wait status keeps the exit code in its second byte: exit 1 appears as 1 x 256 = 256.
  EXPECT_EQ(info.str(), "/bin/sh -c exit 1\nReturn code: 256..\n");
  info.str("");
  EXPECT_TRUE(run_stage({"/bin/sh", "-c", "exit 0"}, info));
  info.str("");
  EXPECT_FALSE(run_stage({"./no-such-program.out"}, info));
  // 32512 is 127 x 256, and 127 is the code a shell uses for a command it can't find. The reason
  // is written before the status line.
  EXPECT_EQ(info.str(),
            "./no-such-program.out\nERROR the program ./no-such-program.out could not be started: No such file or "
            "directory\nReturn code: 32512..\n");
}

// ---- validation share ------------------------------------------------------

TEST(ValidationShare, StratifiedAndSeeded) {
  // Classes of 10, 7, 2 and 1 samples.
  std::vector<int> labels;
  // Declares the counter and the array of sizes together in the loop header. The result is ten
  // labels 1, seven 2, two 3 and one 4.
  for (int c = 1, sizes[] = {10, 7, 2, 1}; c <= 4; ++c)
    labels.insert(labels.end(), static_cast<size_t>(sizes[c - 1]), c);
  std::swap(labels[0], labels[19]);  // not in class order
  const std::vector<int> taken = take_validation_share(labels, 4, 0.2, 1);
  std::vector<int> per_class(4, 0);
  // Samples and classes both count from 1, so each lookup takes one off.
  for (int sample : taken) ++per_class[static_cast<size_t>(labels[static_cast<size_t>(sample) - 1]) - 1];
  // round(2.0), round(1.4), at least one of two, none of one.
  EXPECT_EQ(per_class, (std::vector<int>{2, 1, 1, 0}));
  // Taken samples come out in ascending order; NeverEntersABatch relies on this when it compares
  // them with the contents of a std::set.
  EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
  EXPECT_EQ(take_validation_share(labels, 4, 0.2, 1), taken);
  // The classes allow 45 x 7 x 2 = 630 draws, so two seeds could in principle agree; seeds 1 and 2
  // must not.
  EXPECT_NE(take_validation_share(labels, 4, 0.2, 2), taken);
  EXPECT_EQ(take_validation_share(labels, 4, 0.3, 1).size(), 3u + 2u + 1u);
  EXPECT_EQ(take_validation_share(labels, 4, 0.01, 1).size(), 1u + 1u + 1u + 0u);  // at least one of two or more
  // The minimum of one sample applies only to a share above zero.
  EXPECT_EQ(take_validation_share(labels, 4, 0.0, 1).size(), 0u);
}

// The master on a configuration that starts no stage: the share goes to
// validation_samples.csv and never into a batch; every other sample does.
TEST(ValidationShare, NeverEntersABatch) {
  testing::scratch_directory dir;
  std::ostringstream info;
  fs::create_directories(dir.file("out"));
  std::string labels = "40 3\n";
  // Every seven samples hold four of class 1, two of class 2 and one of class 3. Forty are five
  // such rounds and five more, which gives 24, 11 and 5. The same rule is repeated below for the
  // expected draw, so both have to change together.
  for (int i = 0; i < 40; ++i) labels += std::to_string(i % 7 < 4 ? 1 : i % 7 < 6 ? 2 : 3) + "\n";
  testing::write_text(dir.file("labels.txt"), labels);
  std::string text = configuration("number_of_training_samples", "40");
  text.replace(text.find("number_of_classes 2"), 19, "number_of_classes 3");
  text.replace(text.find("labels.txt"), 10, dir.file("labels.txt"));
  text.replace(text.find("output_path out"), 15, "output_path " + dir.file("out"));
  text.replace(text.find("Model_type discriminative"), 25, "Model_type generative");
  testing::write_text(dir.file("config"), text + "validation_share 0.2 rule_seed 3");
  ASSERT_EQ(error_of([&] { static_cast<void>(run_master(dir.file("config"), info)); }), "");
  // round(0.2 x 24) = 5, round(0.2 x 11) = 2 and round(0.2 x 5) = 1 make the 8.
  EXPECT_NE(info.str().find("validation_share: 0.2\nvalidation samples: 8, held out of the batches..\n"),
            std::string::npos)
      << info.str();

  const auto listed = testing::split_lines(testing::read_text(dir.file("out/validation_samples.csv")));
  ASSERT_EQ(listed.size(), 9u);
  EXPECT_EQ(listed[0], "8");  // classes of 24, 11 and 5: 5, 2 and 1
  std::set<int> held;
  for (size_t k = 1; k < listed.size(); ++k) held.insert(std::stoi(listed[k]));
  EXPECT_EQ(held.size(), 8u);
  // Drawn anew from the same labels, share and seed, so the test also fails if the master doesn't
  // pass on the configured rule_seed of 3.
  const std::vector<int> expected = take_validation_share(
      [&] {
        std::vector<int> l;
        for (int i = 0; i < 40; ++i) l.push_back(i % 7 < 4 ? 1 : i % 7 < 6 ? 2 : 3);
        return l;
      }(),
      3, 0.2, 3);
  EXPECT_EQ(std::vector<int>(held.begin(), held.end()), expected);

  std::set<int> batched;
  std::istringstream batches(testing::read_text(dir.file("out/batchwise_training_samples_batchsize6.csv")));
  int NB = 0, B = 0, sample = 0;
  // The two header numbers are read first, or they'd be taken for samples. The samples go into a
  // set because the smaller classes repeat theirs to fill 10 batches.
  batches >> NB >> B;
  while (batches >> sample) batched.insert(sample);
  // Both counts are 0 or 1, so being unequal means each sample is in exactly one of the two sets.
  for (int i = 1; i <= 40; ++i) EXPECT_NE(held.count(i), batched.count(i)) << "sample " << i;
  EXPECT_EQ(NB, 10);  // the 19 samples of class 1 left, two a batch
  EXPECT_EQ(testing::read_text(dir.file("out/class_sample_file.csv")).substr(0, 3), "19\n");
}

TEST(ValidationShare, AShareThatTakesNoSampleIsRefused) {
  testing::scratch_directory dir;
  std::ostringstream info;
  fs::create_directories(dir.file("out"));
  testing::write_text(dir.file("labels.txt"), "2 2\n1\n2\n");
  std::string text = configuration("number_of_training_samples", "2");
  text.replace(text.find("labels.txt"), 10, dir.file("labels.txt"));
  text.replace(text.find("output_path out"), 15, "output_path " + dir.file("out"));
  // Each class has one sample, and asking for 2 would already be refused as more than the largest
  // class holds.
  text.replace(text.find("batchwise_class_sample 2"), 24, "batchwise_class_sample 1");
  testing::write_text(dir.file("config"), text + "validation_share 0.4");
  EXPECT_EQ(error_of([&] { static_cast<void>(run_master(dir.file("config"), info)); }),
            "45. ERROR validation_share 0.400000 takes no sample: every class of label file " + dir.file("labels.txt") +
                " has one sample..\n");
  // The refusal comes before the list is written, so no empty file is left behind.
  EXPECT_FALSE(testing::file_exists(dir.file("out/validation_samples.csv")));
}

}  // namespace
}  // namespace zornak
