// The run configuration's one table of keys: the writer, the master's reader
// and the collecting reading agree, and errors carry their place as data.
// What a fresh start in an output directory would destroy. The accuracy
// report's reader.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <vector>

#include "core/error.h"
#include "formats/accuracy_report.h"
#include "formats/output_directory.h"
#include "formats/result_files.h"
#include "formats/run_configuration.h"
#include "inference/answer_spread.h"
#include "tests/test_support.h"

namespace zornak {
namespace {

using rc = run_configuration;

// A complete configuration with the sampled rule, as the writer gives it.
std::string written_configuration() {
  configuration_writer w;
  // Set out of order: the writer owns the order.
  w.set(&rc::pretrain_epoch, "3");
  w.set(&rc::validation_share, "0.25");
  // The rule matters beyond its own line: with `specified` in its place, a gibbs_sweeps line is
  // refused with error 44, while the validation_share line is still accepted.
  w.set(&rc::training_rule, "sampled");
  w.set(&rc::Model_type, "discriminative");
  w.set(&rc::method, "MF_PMC");
  w.set(&rc::number_of_training_samples, "7");
  w.set(&rc::number_of_test_samples, "4");
  w.set(&rc::number_of_classes, "2");
  w.set(&rc::number_of_generated_samples, "0");
  w.set(&rc::number_of_fantasy_particles, "4");
  w.set(&rc::steps, "2");
  w.set(&rc::number_of_modalities, "2");
  w.set(&rc::number_of_hidden_layers, "3");
  w.set(&rc::number_of_max_modspec_hidden_layers, "2");
  w.set(&rc::batchwise_class_sample, "2");
  w.set(&rc::endepoch, "100");
  w.set(&rc::learning_rate, "0.05");
  w.set(&rc::momentum, "0.5");
  w.set(&rc::weight_decay, "0.000200");
  w.set(&rc::architecture_file, "arch.txt");
  w.set(&rc::train_label_file, "labels.txt");
  w.set(&rc::test_label_file, "test.txt");
  w.set(&rc::output_path, "out");
  w.set(&rc::starting_epoch, "0");
  return w.text();
}

TEST(RunConfigurationTable, WriterAndBothReadersAgree) {
  const std::string text = written_configuration();
  // Checking both ends is what shows the fixed order: pretrain_epoch and validation_share were set
  // first and still come out among the last four lines.
  EXPECT_TRUE(text.starts_with("Model_type discriminative\nmethod MF_PMC\n")) << text;
  EXPECT_TRUE(text.ends_with("starting_epoch 0\npretrain_epoch 3\ntraining_rule sampled\nvalidation_share 0.25\n"))
      << text;

  testing::scratch_directory dir;
  testing::write_text(dir.file("config"), text);
  std::ostringstream echo;
  const run_configuration r = process_input_file(dir.file("config"), echo);
  // No key sets batch_size, so the reader has to derive it. The expected 4 agrees with 2 classes
  // times a batchwise_class_sample of 2.
  EXPECT_EQ(r.batch_size, 4);
  // Exact comparison holds because "0.000200" and 0.0002 parse to the same double; 0.5 and 0.25
  // are exact in binary.
  EXPECT_EQ(r.weight_decay, 0.0002);
  EXPECT_EQ(r.training_rule, "sampled");
  EXPECT_EQ(r.validation_share, 0.25);

  // This reader takes the text itself, and the first argument is the path its problems will name.
  // The same text must satisfy both readers, or a configuration could pass one and fail the other.
  const configuration_reading reading = read_every_problem("config", text);
  EXPECT_TRUE(reading.keys_complete);
  EXPECT_TRUE(reading.problems.empty());
  EXPECT_EQ(reading[&rc::number_of_classes].integer, 2);
  EXPECT_EQ(reading[&rc::number_of_classes].line, 5);
  EXPECT_EQ(reading[&rc::momentum].real, 0.5);
  EXPECT_EQ(reading[&rc::validation_share].line, 24);
  EXPECT_EQ(reading.optional.share(), 0.25);
  // An optional key that is absent leaves `given` false and counts neither as a problem nor
  // against keys_complete.
  EXPECT_FALSE(reading[&rc::gibbs_sweeps].given);

  // With required keys unset, text() throws instead of returning a shorter text, in which later
  // keys would sit on the wrong lines.
  configuration_writer incomplete;
  incomplete.set(&rc::Model_type, "discriminative");
  EXPECT_THROW(static_cast<void>(incomplete.text()), std::logic_error);
}

// Replaces the first `from` of the written configuration.
std::string changed(const std::string& from, const std::string& to) {
  // `from` has to occur in the text: otherwise find gives npos and replace throws
  // std::out_of_range, so a misspelt case can not pass unnoticed. The replacements used below hold
  // no line break, so every other key keeps its line.
  std::string text = written_configuration();
  return text.replace(text.find(from), from.size(), to);
}

TEST(RunConfigurationTable, MasterErrorsCarryNumberPathAndLine) {
  struct error_case {
    std::string text;
    int number;
    int line;
  };
  const error_case cases[] = {
      {changed("number_of_classes", "classes"), 13, 5},
      {changed("momentum 0.5", "momentum x"), 23, 15},  // no number: the next key finds `x`
      {changed("pretrain_epoch 3", "pretrain_epoch x"), 28, 22},
      {changed("starting_epoch 0", "starting_epoch 99999999999"), 34, 21},
      {written_configuration() + "training_rule specified\n", 42, 25},
      {changed("validation_share 0.25", "validation_share 0.5"), 43, 24},
      {changed("training_rule sampled", "training_rule specified") + "gibbs_sweeps 2\n", 44, 0},
      {changed("steps 2", "steps 0"), 29, 0},
  };
  testing::scratch_directory dir;
  std::ostringstream echo;
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_text(dir.file("config"), c.text);
    try {
      static_cast<void>(process_input_file(dir.file("config"), echo));
      // ADD_FAILURE records the failure and goes on, so one case that is wrongly accepted does not
      // hide the results of those after it.
      ADD_FAILURE() << "no error";
    } catch (const fatal_error& e) {
      // The number is checked twice, in the message and in place(), because the two could drift
      // apart.
      EXPECT_TRUE(std::string(e.what()).starts_with(std::to_string(c.number) + ". ERROR")) << e.what();
      EXPECT_EQ(e.place().number, c.number);
      EXPECT_EQ(e.place().path, dir.file("config"));
      EXPECT_EQ(e.place().line, c.line);
    }
  }
}

TEST(RunConfigurationTable, CollectingReadingGivesKindAndPlace) {
  using kind = configuration_problem::kind;
  // Lines and columns count from 1, and 0 stands for no such place. The column is that of the
  // faulty word, not of its line's key: in "number_of_classes two" the key takes columns 1 to 17
  // and the space 18, so `two` is at 19.
  struct problem_case {
    std::string text;
    kind what;
    int number;
    int line;
    int column;
  };
  const problem_case cases[] = {
      {changed("number_of_classes 2", "number_of_classes two"), kind::not_integer, 13, 5, 19},
      {changed("momentum", "  momentun"), kind::wrong_key, 22, 15, 3},
      {written_configuration().substr(0, written_configuration().find("endepoch")), kind::file_ends, 20, 0, 0},
      {written_configuration() + "learning_rate_decay 5\n", kind::unknown_key, 0, 25, 1},
      {written_configuration() + "rule_seed -1\n", kind::bad_value, 43, 25, 11},
      {written_configuration() + "validation_share 0.1\n", kind::given_twice, 42, 25, 1},
      {changed("training_rule sampled", "training_rule specified") + "gibbs_sweeps 2\n", kind::sampled_setting, 44, 25,
       0},
  };
  for (const problem_case& c : cases) {
    SCOPED_TRACE(c.text);
    const configuration_reading reading = read_every_problem("config.txt", c.text);
    // Exactly one problem: a single fault must not set off follow-up problems for the keys behind
    // it. It is an ASSERT because problems[0] is read next.
    ASSERT_EQ(reading.problems.size(), 1u);
    const configuration_problem& p = reading.problems[0];
    EXPECT_EQ(p.what, c.what);
    EXPECT_EQ(p.place.number, c.number);
    EXPECT_EQ(p.place.path, "config.txt");
    EXPECT_EQ(p.place.line, c.line);
    EXPECT_EQ(p.place.column, c.column);
  }
}

// Beyond the evaluation of epoch 0, with its last record perhaps cut off,
// everything is an earlier run's result.
TEST(CheckpointNames, EachKindReadsBackItsOwnEpochOnly) {
  // of() and epoch_in() are checked as inverses: 12 becomes the name and the name gives 12 again,
  // with -1 for any name that is not exactly what of() writes for that kind. Epoch 0 is tried too,
  // as it must stay distinct from that -1.
  const struct {
    epoch_file_name kind;
    const char* of_12;
  } kinds[] = {{checkpoint_parameters, "parameters_epoch12.csv"},
               {checkpoint_fantasy, "fantasy_epoch12.csv"},
               {checkpoint_run_state, "run_state_epoch12.txt"}};
  for (const auto& k : kinds) {
    EXPECT_EQ(k.kind.of(12), k.of_12);
    EXPECT_EQ(k.kind.epoch_in(k.kind.of(0)), 0);
    EXPECT_EQ(k.kind.epoch_in(k.kind.of(12)), 12);
    for (const auto& other : kinds) {
      // This compares pointers, which is enough: an entry meets its own pointer only when it is
      // compared with itself, and the three names differ.
      if (other.of_12 != k.of_12) {
        EXPECT_EQ(k.kind.epoch_in(other.of_12), -1) << other.of_12;
      }
    }
    // Names of the kind without a plain epoch: checkpoint files, never a checkpoint.
    const std::string no_epoch = std::string(k.kind.prefix) + k.kind.suffix;
    // of(12) writes no leading zero, so if "012" were read as 12, the name built from that epoch
    // would be that of another file.
    const std::string padded = std::string(k.kind.prefix) + "012" + k.kind.suffix;
    EXPECT_TRUE(k.kind.matches(no_epoch));
    EXPECT_EQ(k.kind.epoch_in(no_epoch), -1);
    EXPECT_EQ(k.kind.epoch_in(padded), -1);
  }
}

TEST(PredictionFiles, EvaluationsReadBackByTheirLine) {
  testing::scratch_directory dir;
  // The last argument picks the file: true for the values, false for the labels.
  const std::string values = dir.file(prediction_file_name("test", "prob", true));
  const std::string labels = dir.file(prediction_file_name("test", "prob", false));
  const std::vector<std::vector<int>> answers = {{0, 2}, {1, 1}};
  for (const std::vector<int>& evaluation : answers) {
    prediction_evaluation e;
    // Each sample has the same three values while the answers differ, so the labels can only come
    // from the answer passed in. Answers count from 0 and are written from 1: 0 and 2 become
    // "1\t3".
    for (int answer : evaluation) e.add(std::vector<double>{0.25, 0.5, 1.0 / 3}, answer);
    // end() closes the evaluation before it is appended. In the values file each evaluation is one
    // row per sample and then an empty line; in the labels file it is a single line.
    e.end();
    e.append_labels(labels);
    e.append_values(values);
  }
  EXPECT_EQ(testing::read_text(labels), "1\t3\t\n2\t2\t\n");
  const std::string evaluation = "0.250000\t0.500000\t0.333333\t\n0.250000\t0.500000\t0.333333\t\n\n";
  EXPECT_EQ(testing::read_text(values), evaluation + evaluation);
  EXPECT_EQ(read_label_line(labels, 1), (std::vector<int>{1, 3}));
  EXPECT_EQ(read_label_line(labels, 2), (std::vector<int>{2, 2}));
  EXPECT_EQ(read_label_line(labels, 3), (std::vector<int>{2, 2}));  // past the end: the last
  // A missing file gives an empty result, not an error, unlike a label that can not be read.
  EXPECT_TRUE(read_label_line(dir.file("none"), 1).empty());
  testing::write_text(labels, "1\t3\t\n2\tx\t\n");
  EXPECT_EQ(testing::error_of([&] { static_cast<void>(read_label_line(labels, 2)); }), labels + ": not a label `x`\n");
  // The directory `no` does not exist, so the file can not be opened. Even an evaluation without
  // samples must report that.
  EXPECT_EQ(testing::error_of([&] { prediction_evaluation{}.append_values(dir.file("no/such")); }),
            "57. ERROR output file can not be written " + dir.file("no/such") + "..\n");
}

TEST(EarlierResults, AreWhatLiesBeyondTheEvaluationOfEpochZero) {
  const std::string line = "Epoch:0\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\n";
  // `found` is the file name earlier_results should return, empty when nothing would be lost. A
  // record counts only once its line break is there: "Epoch:1\t5" is ignored, "Epoch:1\t5\n" is a
  // result. A first line for epoch 7 counts as well, and final_fantasy.csv counts even when empty.
  // best_parameters.csv alone does not; best_epoch.txt does once it names an epoch other than 0.
  const struct {
    const char* file;
    std::string text;
    const char* found;
  } cases[] = {
      {"accuracy.ods", line, ""},
      {"accuracy.ods", line + "Epoch:1\t5", ""},
      {"accuracy.ods", line + "Epoch:1\t5\n", "accuracy.ods"},
      {"accuracy.ods", line + "\nTrainingTime:\t5\n", "accuracy.ods"},
      {"accuracy.ods", "Epoch:7\t1\n", "accuracy.ods"},
      {"validation.ods", "Epoch:0\t50\n", ""},
      {"validation.ods", "Epoch:0\t50\nEpoch:1\t75\n", "validation.ods"},
      {"predicted_test_prob_values.csv", "0.2,0.8\n0.6,0.4\n\n0.3", ""},
      {"predicted_test_prob_values.csv", "0.2,0.8\n0.6,0.4\n\n0.3,0.7\n", "predicted_test_prob_values.csv"},
      {"predicted_train_energy_labels.txt", "1 2 2\n1 2", ""},
      {"predicted_train_energy_labels.txt", "1 2 2\n1 2 1\n", "predicted_train_energy_labels.txt"},
      {"final_fantasy.csv", "", "final_fantasy.csv"},
      {"best_parameters.csv", "1\n2\n", ""},
      {"best_epoch.txt", "best_epoch\t0\n", ""},
      {"best_epoch.txt", "best_epoch\t37\n", "best_epoch.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    testing::scratch_directory dir;
    testing::write_text(dir.file(c.file), c.text);
    EXPECT_EQ(earlier_results(dir.path()), c.found);
    // A start at epoch 0 must be refused in exactly the cases where a file was found.
    const auto fresh_start =
        *c.found == '\0' ? starting_point_problem::kind::none : starting_point_problem::kind::earlier_results;
    EXPECT_EQ(find_starting_point_problem(dir.path(), 0).what, fresh_start);
    // From epoch 5 the same directories raise no problem, whether or not they hold results.
    EXPECT_EQ(find_starting_point_problem(dir.path(), 5).what, starting_point_problem::kind::none);
  }
}

// The report a run appends to, read while the run goes on: a line still
// being written is left out, an epoch evaluated again keeps its newest line,
// and a line that is not the writer's names its place.
TEST(AccuracyReportReader, ReadsWhatTheWriterWroteAndNamesTheFaultyField) {
  testing::scratch_directory dir;
  const std::string path = dir.file("accuracy.ods");
  // The counts are right answers by probability, right answers by energy, and samples. The two
  // differ in each set, so that a swap of the columns would show.
  const prediction_counts training{9, 8, 12}, test{5, 4, 6};
  print_accuracy(path, 0, training, test);
  print_accuracy(path, 1, training, {6, 6, 6});
  // Epoch 1 is written twice. Its newest line wins, so the 4 and 5 expected below come from here
  // and not from the 6 and 6 above.
  print_accuracy(path, 1, training, {4, 5, 6});
  testing::write_text(path, testing::read_text(path) + "Epoch:2\t5");
  const accuracy_report report = read_accuracy_report(path);
  ASSERT_EQ(report.lines.size(), 2u);
  // Evaluations count the complete lines, the repeated epoch included: 3 here for 2 lines kept.
  // The cut-off Epoch:2 adds to neither.
  EXPECT_EQ(report.evaluations, 3);
  EXPECT_EQ(report.lines[1].epoch, 1);
  EXPECT_EQ(report.lines[1].test.correct_by_probability, 4);
  EXPECT_EQ(report.lines[1].test.correct_by_energy, 5);
  // The file holds six decimals, 66.666667 for 400/6, so the value read back is off by about 3e-7.
  EXPECT_NEAR(report.lines[1].test_probability, 400.0 / 6, 1e-6);
  EXPECT_EQ(report.lines[0].training.samples, 12);
  EXPECT_FALSE(report.training_time_ms);

  const std::string fields = "\t50.0\t8\t16\t42.8\t3\t7\t50.0\t8\t16\t57.1\t4\t7\n";
  // Each message carries line and column, both from 1 and with a tab as one column: "Epoch:0"
  // fills 1 to 7, 50.0 stands at 9 to 12, so the next field starts at 14. A wrong number of fields
  // or a bad epoch is blamed on column 1, any other fault on its own field. The first training
  // field decides whether the other five must be numbers or "-".
  const struct {
    std::string text;
    std::string message;
  } faulty[] = {
      {"Epoch:0\t50.0\t8\n", ":1:1: not an accuracy line"},
      {"Epoch:0" + fields + "Epoch:x" + fields, ":2:1: not an accuracy line"},
      {"Epoch:0\t50.0\t8\t16\tx\t3\t7\t50.0\t8\t16\t57.1\t4\t7\n", ":1:19: not a number `x`"},
      {"Epoch:0\t50.0\t41428500000\t16\t42.8\t3\t7\t50.0\t8\t16\t57.1\t4\t7\n",
       ":1:14: not a whole number `41428500000`"},
      {"Epoch:0\t50.0\t8.5\t16\t42.8\t3\t7\t50.0\t8\t16\t57.1\t4\t7\n", ":1:14: not a whole number `8.5`"},
      // The training fields are all numbers or all "-", the test fields numbers.
      {"Epoch:0\t-\t-\t-\t42.8\t3\t7\t50.0\t8\t16\t57.1\t4\t7\n",
       ":1:24: not `-` like the first training field: `50.0`"},
      {"Epoch:0\t-\t8\t-\t42.8\t3\t7\t-\t-\t-\t57.1\t4\t7\n", ":1:11: not `-` like the first training field: `8`"},
      {"Epoch:0\t50.0\t8\t16\t42.8\t3\t7\t-\t-\t-\t57.1\t4\t7\n", ":1:28: not a number `-`"},
      {"Epoch:0\t-\t-\t-\t-\t-\t-\t-\t-\t-\t57.1\t4\t7\n", ":1:15: not a number `-`"},
      {"Epoch:0\t-\t-\t-\t42.8\t3\t7\t-\t-\t-\t57.1\t4\n", ":1:1: not an accuracy line"},
  };
  for (const auto& c : faulty) {
    SCOPED_TRACE(c.text);
    testing::write_text(path, c.text);
    try {
      static_cast<void>(read_accuracy_report(path));
      ADD_FAILURE() << "read";
    } catch (const fatal_error& e) {
      EXPECT_NE(std::string(e.what()).find(path + c.message), std::string::npos) << e.what();
    }
  }
}

// With -E the training set is not classified at every epoch: such a line has
// "-" in its six training fields, keeps its twelve columns, and is read as a
// line without training accuracy.
TEST(AccuracyReportReader, LinesWithoutTheTrainingSet) {
  testing::scratch_directory dir;
  const std::string path = dir.file("accuracy.ods");
  const prediction_counts training{9, 8, 12}, test{5, 4, 6};
  print_accuracy(path, 0, training, test);
  print_accuracy(path, 1, std::nullopt, test);
  // The first six fields are by energy, the last six by probability, each half with training
  // before test and each group as percentage, right answers, samples. Test counts {5, 4, 6} thus
  // give 4 of 6 first and 5 of 6 last.
  EXPECT_EQ(testing::read_text(path),
            "Epoch:0\t66.666667\t8\t12\t66.666667\t4\t6\t75.000000\t9\t12\t83.333333\t5\t6\n"
            "Epoch:1\t-\t-\t-\t66.666667\t4\t6\t-\t-\t-\t83.333333\t5\t6\n");

  // The third case also separates one line by blanks instead of tabs. In the last, the newer line
  // without the training set replaces the one that had it, so no training accuracy remains and the
  // epoch is -1.
  const struct {
    std::string text;
    std::vector<bool> classified;  // per line, in epoch order
    int last_training_epoch;       // -1: none
  } cases[] = {
      {testing::read_text(path), {true, false}, 0},
      {"Epoch:0\t-\t-\t-\t50.0\t3\t6\t-\t-\t-\t50.0\t3\t6\n", {false}, -1},
      {"Epoch:0\t50.0\t6\t12\t50.0\t3\t6\t50.0\t6\t12\t50.0\t3\t6\n"
       "Epoch:1 - - - 50.0 3 6 - - - 50.0 3 6\n"
       "Epoch:2\t75.0\t9\t12\t50.0\t3\t6\t75.0\t9\t12\t50.0\t3\t6\n"
       "Epoch:3\t-\t-\t-\t50.0\t3\t6\t-\t-\t-\t50.0\t3\t6\n\nTrainingTime:\t10\n",
       {true, false, true, false},
       2},
      // An epoch evaluated again keeps its newest line, with or without the training set.
      {"Epoch:0\t50.0\t6\t12\t50.0\t3\t6\t50.0\t6\t12\t50.0\t3\t6\n"
       "Epoch:0\t-\t-\t-\t50.0\t3\t6\t-\t-\t-\t50.0\t3\t6\n",
       {false},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_text(path, c.text);
    const accuracy_report report = read_accuracy_report(path);
    // An ASSERT, since the loop indexes report.lines by the expected count.
    ASSERT_EQ(report.lines.size(), c.classified.size());
    for (size_t k = 0; k < c.classified.size(); ++k) {
      const accuracy_line& a = report.lines[k];
      EXPECT_EQ(a.training_classified, c.classified[k]) << "line " << k;
      EXPECT_EQ(a.test.samples, 6);
      if (!a.training_classified) {
        // Zeros here mean not classified, not zero percent; only training_classified tells the two
        // apart.
        EXPECT_EQ(a.training.samples, 0);
        EXPECT_EQ(a.train_probability, 0.0);
        EXPECT_EQ(a.train_energy, 0.0);
      } else {
        EXPECT_EQ(a.training.samples, 12);
      }
    }
    // The pointer is null when no line has training accuracy, so it is tested before its epoch is
    // read.
    const accuracy_line* last = last_training_line(report);
    EXPECT_EQ(last == nullptr ? -1 : last->epoch, c.last_training_epoch);
    // The best test lines count every line.
    EXPECT_NE(find_best_test_lines(report).by_probability, nullptr);
  }
}

}  // namespace
}  // namespace zornak

namespace zornak {
namespace {

// A failed classification in words: one class for all but a twentieth of the
// samples, or no more right answers than always answering the largest true
// class; nothing for one that works, a set of one true class, or no answers.
TEST(AnswerSpread, FailedClassificationInWords) {
  struct spread_case {
    const char* name;
    std::vector<int> truth, answers;
    std::string expected;
  };
  // One stray answer among 21 is 4.8 percent, just under a twentieth, so 20 of 21 still counts as
  // one class.
  const std::vector<int> twenty_one(21, 1);
  std::vector<int> one_off = twenty_one;
  one_off[0] = 2;
  std::vector<int> mixed_truth(21, 2);
  mixed_truth[0] = 1;
  // Empty truth leaves only the first test, on how the answers spread. In "chance, spread" no
  // class gets nearly all four answers, but 1 right is below the 3 samples of the largest true
  // class. With 21 right answers and one true class, only the spread is reported. A single sample
  // gives nothing, though its one class holds every answer.
  const std::vector<spread_case> cases = {
      {"works", {1, 2, 1, 2}, {1, 2, 1, 2}, ""},
      {"one class, at chance",
       {1, 2, 2, 1, 1},
       {2, 2, 2, 2, 2},
       "puts 5 of 5 samples in class 2 and is right for 2: "
       "no more than always answering the largest class, 3 samples"},
      {"one class without truth", {}, {3, 3, 3}, "puts 3 of 3 samples in class 3"},
      {"nearly every sample", {}, one_off, "puts 20 of 21 samples in class 1"},
      {"chance, spread",
       {1, 1, 1, 2},
       {1, 2, 2, 1},
       "is right for 1 of 4 samples: no more than always answering the "
       "largest class, 3 samples"},
      {"right, one true class", twenty_one, twenty_one, "puts 21 of 21 samples in class 1"},
      {"the majority class always", mixed_truth, std::vector<int>(21, 2),
       "puts 21 of 21 samples in class 2 and is "
       "right for 20: no more than always answering the largest class, 20 samples"},
      {"one answer", {1}, {1}, ""},
  };
  for (const spread_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 3 is the highest class number in the cases; truth and answers count classes from 1.
    EXPECT_EQ(failed_classification(spread_of(c.truth, c.answers, 3)), c.expected);
  }
}

}  // namespace
}  // namespace zornak
