// The validation share in the real programs on the tiny data: the learning
// program classifies the held-out samples after every evaluation, keeps the
// parameters of the best epoch, and ends with the same validation files
// however often it is interrupted; zornak predicts, reports and shows them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include "formats/output_directory.h"
#include "inference/validation.h"
#include "tests/test_support.h"

namespace zornak {
namespace {

namespace fs = std::filesystem;

constexpr int start_epoch = 60;  // the runs start from this checkpoint pair, which has no run state
const char* const list = "out_dir/validation_samples.csv";

std::vector<std::string> learning_arguments(int starting_epoch) {
  std::vector<std::string> arguments = testing::tiny_learning_arguments(starting_epoch);
  arguments.insert(arguments.end(), {"-V", list});
  return arguments;
}

// The files of the validation, by name.
std::map<std::string, std::string> validation_files(const std::string& out) {
  std::map<std::string, std::string> files;
  for (const char* name : {"validation.ods", "best_parameters.csv", "best_epoch.txt"}) {
    files[name] = testing::file_exists(out + "/" + name) ? testing::read_text(out + "/" + name) : "(missing)";
  }
  return files;
}

// The choice of the best epoch from a report's text, by either criterion.
TEST(ValidationCriterion, ChoosesTheFirstBestEpochOfTheReport) {
  // Epoch 1 has the best accuracy, epochs 2 and 3 tie on the lowest
  // cross-entropy, epoch 4 ties epoch 1 on accuracy.
  const std::string report =
      "Epoch:0\t50.000000\t2\t4\t50.000000\t2\t4\t0.700000000\t0.800000000\n"
      "Epoch:1\t100.000000\t4\t4\t75.000000\t3\t4\t0.400000000\t0.500000000\n"
      "Epoch:2\t75.000000\t3\t4\t75.000000\t3\t4\t0.300000000\t0.500000000\n"
      "Epoch:3\t75.000000\t3\t4\t75.000000\t3\t4\t0.300000000\t0.400000000\n"
      "Epoch:4\t100.000000\t4\t4\t75.000000\t3\t4\t0.350000000\t0.500000000\n";
  struct criterion_case {
    std::string text;
    validation_criterion criterion;
    int best;  // -1: none
  };
  const criterion_case cases[] = {
      {report, validation_criterion::cross_entropy, 2},
      {report, validation_criterion::accuracy, 1},
      {"", validation_criterion::cross_entropy, -1},
      // A report written before the cross-entropy was recorded: by
      // cross-entropy no line is better than the first; by accuracy as ever.
      {"Epoch:0\t50.000000\t2\t4\t50.000000\t2\t4\nEpoch:1\t75.000000\t3\t4\t50.000000\t2\t4\n",
       validation_criterion::cross_entropy, 0},
      {"Epoch:0\t50.000000\t2\t4\t50.000000\t2\t4\nEpoch:1\t75.000000\t3\t4\t50.000000\t2\t4\n",
       validation_criterion::accuracy, 1},
      // Lines after one that is not whole (a value that is not finite, a
      // field missing, a line cut off) are not read.
      {report.substr(0, report.find("Epoch:2")) + "Epoch:2\t75.000000\t3\t4\t75.000000\t3\t4\tnan\t0.5\n" +
           report.substr(report.find("Epoch:3")),
       validation_criterion::cross_entropy, 1},
      {"Epoch:0\t50.000000\t2\t4\t50.000000\t2\t4\t0.7\nEpoch:1\t100.000000\t4\t4\t75.000000\t3\t4\t0.4\t0.5\n",
       validation_criterion::cross_entropy, -1},
      {report.substr(0, report.size() - 1), validation_criterion::cross_entropy, 2},
  };
  // The writer gives back every line the reader read.
  std::string written;
  for (const validation_record& r : parse_validation_records(report)) written += format_validation_line(r);
  EXPECT_EQ(written, report);
  for (const criterion_case& c : cases) {
    SCOPED_TRACE(c.text + criterion_name(c.criterion));
    const std::optional<validation_record> best = best_validation_record(parse_validation_records(c.text), c.criterion);
    EXPECT_EQ(best ? best->epoch : -1, c.best);
  }
}

// "best_epoch.txt" names the epoch and the criterion; a file from before the
// criterion was recorded names only the epoch, chosen by accuracy.
TEST(ValidationCriterion, BestEpochFileNamesItsCriterion) {
  testing::scratch_directory dir;
  const std::string path = dir.file("best_epoch.txt");
  struct file_case {
    std::string text;
    std::optional<int> epoch;
    validation_criterion criterion;
  };
  const file_case cases[] = {
      {"best_epoch\t12\ncriterion\tcross_entropy\n", 12, validation_criterion::cross_entropy},
      {"best_epoch\t7\ncriterion\taccuracy\n", 7, validation_criterion::accuracy},
      {"best_epoch\t7\n", 7, validation_criterion::accuracy},
      {"best_epoch\t7\ncriterion\n", std::nullopt, validation_criterion::accuracy},
      {"best_epoch\t7\nepoch\t8\n", std::nullopt, validation_criterion::accuracy},
  };
  EXPECT_EQ(format_best_epoch_file(12, validation_criterion::cross_entropy), cases[0].text);
  EXPECT_EQ(format_best_epoch_file(7, validation_criterion::accuracy), cases[1].text);
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_text(path, c.text);
    EXPECT_EQ(read_best_epoch(path), c.epoch);
    EXPECT_EQ(read_best_criterion(path), c.criterion);
  }
}

pid_t start_learning(const std::string& dir, int starting_epoch) {
  return testing::start_program("learning_zornak.out", learning_arguments(starting_epoch), dir);
}

class Validation : public ::testing::Test {
 protected:
  // The tiny data with a validation share of 0.25 (two samples of each
  // class), pretrained, trained once with the share to the end, and then
  // turned into the checkpoint pair of start_epoch without any validation
  // file: a run from there is deterministic and validates epochs 61 to 100.
  static void SetUpTestSuite() {
    base_ = new testing::scratch_directory;
    const std::string dir = base_->path();
    const std::string out = dir + "/out_dir";
    ASSERT_EQ(testing::prepare_tiny_run(dir, "validation_share 0.25\nrule_seed 7\n"), "");
    ASSERT_EQ(testing::read_text(out + "/batchwise_training_samples_batchsize4.csv").substr(0, 4), "2\t4\n");
    const testing::command_result fresh = testing::run_program("learning_zornak.out", learning_arguments(0), dir);
    ASSERT_EQ(fresh.status, 0) << fresh.output;
    fresh_records_ = new std::vector<validation_record>(read_validation_report(out + "/validation.ods"));
    fresh_best_ = testing::read_text(out + "/best_epoch.txt");

    auto lines = testing::split_lines(testing::read_text(out + "/final_parameters.csv"));
    lines[lines.size() - 3] = std::to_string(start_epoch * 2 * 8);  // NB x (F + B) states an epoch
    std::string pair;
    for (const auto& line : lines) pair += line + "\n";
    testing::write_text(out + "/parameters_epoch" + std::to_string(start_epoch) + ".csv", pair);
    fs::rename(out + "/final_fantasy.csv", out + "/fantasy_epoch" + std::to_string(start_epoch) + ".csv");
    for (const char* name : {"final_parameters.csv", "validation.ods", "best_parameters.csv", "best_epoch.txt"}) {
      fs::remove(out + "/" + name);
    }
  }
  static void TearDownTestSuite() {
    delete base_;
    delete fresh_records_;
  }
  static void copy_base(const std::string& to) { fs::copy(base_->path(), to, fs::copy_options::recursive); }

  static testing::scratch_directory* base_;
  static std::vector<validation_record>* fresh_records_;
  static std::string fresh_best_;
};

testing::scratch_directory* Validation::base_ = nullptr;
std::vector<validation_record>* Validation::fresh_records_ = nullptr;
std::string Validation::fresh_best_;

TEST_F(Validation, FreshRunValidatesEveryEpochAndKeepsTheBestFilesAfterTheCleanup) {
  ASSERT_EQ(fresh_records_->size(), 101u);
  for (int e = 0; e <= 100; ++e) {
    EXPECT_EQ((*fresh_records_)[static_cast<size_t>(e)].epoch, e);
    EXPECT_EQ((*fresh_records_)[static_cast<size_t>(e)].samples, 4);
  }
  const std::optional<validation_record> best =
      best_validation_record(*fresh_records_, validation_criterion::cross_entropy);
  ASSERT_TRUE(best);
  EXPECT_EQ(fresh_best_, "best_epoch\t" + std::to_string(best->epoch) + "\ncriterion\tcross_entropy\n");
}

// The run from epoch 60 stops before its final fantasy file (a directory of
// that name is in the way), so every checkpoint is still there to compare.
TEST_F(Validation, BestParametersAreTheCheckpointOfTheBestValidationEpoch) {
  testing::scratch_directory dir;
  copy_base(dir.path());
  const std::string out = dir.file("out_dir");
  fs::create_directory(out + "/final_fantasy.csv");
  const testing::command_result run = testing::run_program("learning_zornak.out", learning_arguments(60), dir.path());
  ASSERT_EQ(run.status, 1);
  ASSERT_NE(run.output.find("16. ERROR"), std::string::npos) << run.output.substr(run.output.size() - 300);

  const std::vector<validation_record> records = read_validation_report(out + "/validation.ods");
  ASSERT_EQ(records.size(), 40u);
  EXPECT_EQ(records.front().epoch, 61);
  const std::optional<validation_record> best = best_validation_record(records, validation_criterion::cross_entropy);
  ASSERT_TRUE(best);
  const int b = best->epoch;
  for (const validation_record& r : records) {
    ASSERT_TRUE(r.cross_entropy);
    if (r.epoch < b) {
      EXPECT_GT(*r.cross_entropy, *best->cross_entropy) << "epoch " << r.epoch;
    } else {
      EXPECT_GE(*r.cross_entropy, *best->cross_entropy) << "epoch " << r.epoch;
    }
  }
  EXPECT_EQ(testing::read_text(out + "/best_epoch.txt"),
            "best_epoch\t" + std::to_string(b) + "\ncriterion\tcross_entropy\n");
  EXPECT_EQ(testing::read_text(out + "/best_parameters.csv"),
            testing::read_text(out + "/parameters_epoch" + std::to_string(b) + ".csv"));
}

// Best files written for an epoch whose records a resume cuts back (here
// by hand: the report says epoch 60 is best, the files name epoch 100) are
// made again from the checkpoint of the best epoch the report keeps. The
// report is one written before the cross-entropy was recorded, chosen from
// by accuracy.
TEST_F(Validation, ResumeMakesTheBestFilesOfTheBestEpochItsReportKeeps) {
  testing::scratch_directory dir;
  copy_base(dir.path());
  const std::string out = dir.file("out_dir");
  std::string report;
  for (int e = 0; e <= 100; ++e) {
    const int correct = e == 60 || e == 100 ? 4 : 2;
    report += format_message("Epoch:%d\t%lf\t%d\t4\t50.000000\t2\t4\n", e, correct * 25.0, correct);
  }
  testing::write_text(out + "/validation.ods", report + "Epoch:101\t100.0");  // and a line cut off
  testing::write_text(out + "/best_epoch.txt", "best_epoch\t100\n");
  testing::write_text(out + "/best_parameters.csv", "of epoch 100");
  // The pair was made from a run's final file: its epoch 60 holds the
  // energies of epochs 1 to 60 only.
  std::string pair = testing::read_text(out + "/parameters_epoch60.csv");
  size_t cut = pair.rfind('\n', pair.size() - 2) + 1;
  for (int value = 0; value < 60; ++value) cut = pair.find('\t', cut) + 1;
  pair = pair.substr(0, cut) + "\n";
  std::vector<std::string> by_accuracy = learning_arguments(60);
  by_accuracy.insert(by_accuracy.end(), {"-C", "accuracy"});
  const testing::command_result run = testing::run_program("learning_zornak.out", by_accuracy, dir.path());
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("best_parameters.csv made again for the best validation epoch 60\n"), std::string::npos);
  // No later epoch beats 100 percent: the files stay those of epoch 60.
  EXPECT_EQ(testing::read_text(out + "/best_epoch.txt"), "best_epoch\t60\ncriterion\taccuracy\n");
  EXPECT_EQ(testing::read_text(out + "/best_parameters.csv"), pair);
  const std::vector<validation_record> records = read_validation_report(out + "/validation.ods");
  ASSERT_EQ(records.size(), 101u);
  EXPECT_EQ(records[60].correct_by_probability, 4);
  EXPECT_EQ(records[61].epoch, 61);
}

// Patience counts from the best epoch, epoch 0 included: on a small set the
// pretrained model is often the best, and the run then stops at the patience.
TEST(ValidationPatience, CountsFromTheBestEpochEvenEpochZero) {
  const architecture arch = testing::make_architecture({2}, {{2}}, {2});
  const sample_set training(arch, 0);
  validation_set validation("out", 1, arch, training, {});
  struct patience_case {
    int best_epoch, epoch, patience;
    bool stops;
  };
  const patience_case cases[] = {
      {0, 2, 2, true},   {0, 1, 2, false}, {0, 7, 3, true},
      {3, 5, 2, true},   {3, 4, 2, false}, {-1, 9, 2, false},  // nothing validated yet
      {0, 50, 0, false},                                       // no patience
  };
  for (const patience_case& c : cases) {
    validation.best_epoch = c.best_epoch;
    EXPECT_EQ(patience_ran_out(validation, c.epoch, c.patience), c.stops)
        << "best " << c.best_epoch << ", epoch " << c.epoch << ", patience " << c.patience;
  }
}

// The best validation epoch stays 0, the pretrained model, as is common on a
// small set: a resume from epoch 60 with a patience of 2 stops at once,
// finished, with the best files of epoch 0.
TEST_F(Validation, PatienceStopsARunWhoseBestEpochStaysZero) {
  testing::scratch_directory dir;
  copy_base(dir.path());
  const std::string out = dir.file("out_dir");
  std::string report;
  for (int e = 0; e <= start_epoch; ++e) {
    report += e == 0 ? "Epoch:0\t100.000000\t4\t4\t100.000000\t4\t4\t0.000000001\t0.000000001\n"
                     : format_message("Epoch:%d\t50.000000\t2\t4\t50.000000\t2\t4\t0.700000000\t0.700000000\n", e);
  }
  testing::write_text(out + "/validation.ods", report);
  std::vector<std::string> arguments = learning_arguments(start_epoch);
  arguments.insert(arguments.end(), {"-P", "2"});
  const testing::command_result run = testing::run_program("learning_zornak.out", arguments, dir.path());
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Early stop after epoch 60: the validation cross_entropy has not improved on epoch 0 "
                            "for 2 epochs"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(testing::finished(out));
  EXPECT_EQ(testing::read_text(out + "/best_epoch.txt"), "best_epoch\t0\ncriterion\tcross_entropy\n");
  EXPECT_EQ(read_validation_report(out + "/validation.ods").size(), 61u);
}

// With a patience the run stops once that many epochs did not improve on the
// best, and ends finished with the best files. A run killed right after the
// checkpoint of its last epoch, or of the one before, resumes to the same
// files; the resume from the last epoch trains nothing more.
TEST_F(Validation, PatienceStopsTheRunFinishedAndAResumeStopsAtTheSameEpoch) {
  const int patience = 2;
  auto arguments = [&](int from) {
    std::vector<std::string> a = learning_arguments(from);
    a.insert(a.end(), {"-P", std::to_string(patience)});
    return a;
  };
  testing::scratch_directory reference;
  copy_base(reference.path());
  const testing::command_result run =
      testing::run_program("learning_zornak.out", arguments(start_epoch), reference.path());
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string reference_out = reference.file("out_dir");
  const std::vector<validation_record> records = read_validation_report(reference_out + "/validation.ods");
  ASSERT_FALSE(records.empty());
  const int last = records.back().epoch;
  const std::optional<validation_record> best = best_validation_record(records, validation_criterion::cross_entropy);
  ASSERT_TRUE(best);
  ASSERT_LT(last, 100) << "the tiny run never stops early: the test needs a smaller patience";
  EXPECT_EQ(last, best->epoch + patience);
  EXPECT_NE(run.output.find("Early stop after epoch " + std::to_string(last) +
                            ": the validation cross_entropy has not "
                            "improved on epoch " +
                            std::to_string(best->epoch) + " for 2 epochs"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(testing::finished(reference_out));
  EXPECT_EQ(testing::newest_pair(reference_out), -1);
  // The final files are those of the last epoch: its parameter file holds
  // the energies of the epochs trained, and the report ends with its line.
  std::vector<std::string> parameter_lines =
      testing::split_lines(testing::read_text(reference_out + "/final_parameters.csv"));
  while (!parameter_lines.empty() && parameter_lines.back().empty()) parameter_lines.pop_back();
  ASSERT_FALSE(parameter_lines.empty());
  EXPECT_EQ(std::count(parameter_lines.back().begin(), parameter_lines.back().end(), '\t'), last);
  const std::string accuracy = testing::read_text(reference_out + "/accuracy.ods");
  EXPECT_NE(accuracy.find("Epoch:" + std::to_string(last) + "\t"), std::string::npos);
  EXPECT_EQ(accuracy.find("Epoch:" + std::to_string(last + 1) + "\t"), std::string::npos);
  const std::map<std::string, std::string> expected = validation_files(reference_out);
  const testing::command_result status = testing::run_program("zornak", {"status", "out_dir"}, reference.path());
  EXPECT_NE(status.output.find("finished: " + std::to_string(last) + " epochs"), std::string::npos) << status.output;

  for (const int killed_after : {last, last - 1}) {
    SCOPED_TRACE("killed after the run state of epoch " + std::to_string(killed_after));
    testing::scratch_directory dir;
    copy_base(dir.path());
    const std::string out = dir.file("out_dir");
    const std::string trigger = out + "/run_state_epoch" + std::to_string(killed_after) + ".txt";
    // Decided while the run is stopped: a run that ended first still has its
    // files checked.
    testing::controlled_run child("learning_zornak.out", arguments(start_epoch), dir.path(), dir.file("log.txt"));
    const bool stopped = child.run_until([&] { return testing::file_exists(trigger); });
    ASSERT_EQ(child.signal_and_wait(SIGKILL), stopped ? -SIGKILL : 0);
    while (!testing::finished(out)) {
      const int from = testing::newest_pair(out);
      ASSERT_GE(from, start_epoch);
      const testing::command_result resumed = testing::run_program("learning_zornak.out", arguments(from), dir.path());
      ASSERT_EQ(resumed.status, 0) << resumed.output;
      if (from == last) {
        EXPECT_EQ(resumed.output.find("in epoch "), std::string::npos) << "no batch of another epoch";
      }
    }
    EXPECT_EQ(validation_files(out), expected);
    EXPECT_EQ(testing::read_text(out + "/final_parameters.csv"),
              testing::read_text(reference_out + "/final_parameters.csv"));
  }
}

// Killed while epoch `lost` was evaluated, then without a run state that can
// be used (here deleted): a -V list of other samples is refused as it is with
// the state, and the resume from the pair alone makes the evaluation of that
// epoch again, so the reports and prediction files hold every epoch once.
TEST_F(Validation, ResumeWithoutUsableRunStateMakesTheLostEvaluationAgain) {
  testing::scratch_directory dir;
  copy_base(dir.path());
  const std::string out = dir.file("out_dir");
  const int lost = start_epoch + 3;
  const std::string state = out + "/run_state_epoch" + std::to_string(lost) + ".txt";
  {
    testing::controlled_run child("learning_zornak.out", learning_arguments(start_epoch), dir.path(),
                                  dir.file("log.txt"));
    ASSERT_TRUE(child.run_until([&] { return testing::has_pair(out, lost); }));
    ASSERT_EQ(child.signal_and_wait(SIGKILL), -SIGKILL);
  }
  ASSERT_EQ(testing::newest_pair(out), lost);
  for (const char* name : {"accuracy.ods", "validation.ods"}) {
    std::string kept;
    for (const std::string& line : testing::split_lines(testing::read_text(out + "/" + name))) {
      if (line.starts_with("Epoch:" + std::to_string(lost) + "\t")) break;
      kept += line + "\n";
    }
    testing::write_text(out + "/" + name, kept);
  }
  fs::remove(state);
  const std::string reports = testing::read_text(out + "/accuracy.ods") + testing::read_text(out + "/validation.ods");

  // Three of the run's four validation samples.
  const std::vector<std::string> own = testing::split_lines(testing::read_text(dir.file(list)));
  ASSERT_EQ(own[0], "4");
  testing::write_text(dir.file("subset.csv"), "3\n" + own[1] + "\n" + own[2] + "\n" + own[3] + "\n");
  std::vector<std::string> subset = learning_arguments(lost);
  std::replace(subset.begin(), subset.end(), std::string(list), std::string("subset.csv"));
  const testing::command_result refused = testing::run_program("learning_zornak.out", subset, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("82. ERROR the run of the checkpoint of epoch " + std::to_string(lost) +
                                " was validated on other samples than subset.csv lists"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(testing::read_text(out + "/accuracy.ods") + testing::read_text(out + "/validation.ods"), reports);

  const testing::command_result resumed =
      testing::run_program("learning_zornak.out", learning_arguments(lost), dir.path());
  ASSERT_EQ(resumed.status, 0) << resumed.output;
  EXPECT_NE(resumed.output.find("The records of the evaluation of epoch " + std::to_string(lost) +
                                " are not complete; it is made again from the checkpoint pair"),
            std::string::npos)
      << resumed.output;
  const std::vector<std::string> report = testing::split_lines(testing::read_text(out + "/accuracy.ods"));
  ASSERT_GE(report.size(), 101u);
  for (int e = 0; e <= 100; ++e) EXPECT_TRUE(report[e].starts_with("Epoch:" + std::to_string(e) + "\t")) << report[e];
  const std::vector<validation_record> records = read_validation_report(out + "/validation.ods");
  ASSERT_EQ(records.size(), 40u);
  for (int k = 0; k < 40; ++k) EXPECT_EQ(records[k].epoch, start_epoch + 1 + k);
  for (const char* name : {"predicted_test_prob_labels.txt", "predicted_train_energy_labels.txt"}) {
    EXPECT_EQ(testing::split_lines(testing::read_text(out + "/" + name)).size(), 101u) << name;
  }
  const testing::command_result summary = testing::run_program("zornak", {"report", "out_dir"}, dir.path());
  EXPECT_NE(summary.output.find("epochs evaluated: 0 to 100"), std::string::npos) << summary.output;
}

TEST_F(Validation, InterruptedRunsEndWithTheValidationFilesOfTheRunNeverInterrupted) {
  testing::scratch_directory reference;
  copy_base(reference.path());
  const auto begin = std::chrono::steady_clock::now();
  const testing::command_result run =
      testing::run_program("learning_zornak.out", learning_arguments(start_epoch), reference.path());
  const double whole_run = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string reference_out = reference.file("out_dir");
  const std::map<std::string, std::string> expected = validation_files(reference_out);
  EXPECT_EQ(testing::newest_pair(reference_out), -1);  // the cleanup removed the checkpoints, not the best files
  const int best = std::stoi(expected.at("best_epoch.txt").substr(11));

  // Kills right after the run state of an epoch appears (before or while its
  // evaluation and validation are written), then at random moments.
  std::mt19937 draw(17);
  std::vector<std::pair<int, double>> kills = {{best, 0}, {std::min(best + 1, 100), 0}, {start_epoch + 1, 0}};
  for (int trial = 0; trial < 4; ++trial) {
    kills.push_back({-1, std::uniform_real_distribution<double>(0.0, whole_run)(draw)});
  }
  for (const auto& [epoch, seconds] : kills) {
    testing::scratch_directory dir;
    copy_base(dir.path());
    const std::string out = dir.file("out_dir");
    const std::string what =
        epoch >= 0 ? "a kill after run state " + std::to_string(epoch) : format_message("a kill after %.3f s", seconds);
    testing::controlled_run child("learning_zornak.out", learning_arguments(start_epoch), dir.path(),
                                  dir.file("log.txt"));
    const std::string trigger = out + "/run_state_epoch" + std::to_string(epoch) + ".txt";
    // The run is stopped when the test decides, so a kill never meets a run
    // that ended meanwhile; one that ended first still has its files checked.
    const bool stopped =
        epoch >= 0 ? child.run_until([&] { return testing::file_exists(trigger); }) : child.run_for(seconds);
    const int status = child.signal_and_wait(SIGKILL);
    ASSERT_EQ(status, stopped ? -SIGKILL : 0) << what;
    while (!testing::finished(out)) {
      const int from = testing::newest_pair(out);
      ASSERT_GE(from, start_epoch) << what;
      ASSERT_EQ(testing::wait_for(start_learning(dir.path(), from)), 0) << what << ", resumed from " << from;
    }
    const std::map<std::string, std::string> files = validation_files(out);
    for (const auto& [name, content] : expected) EXPECT_EQ(files.at(name), content) << name << " after " << what;
  }

  // zornak predicts with the best parameters, its status names the best
  // validation epoch and its report headlines it as the chosen model.
  const testing::command_result predicted = testing::run_program(
      "zornak", {"predict", "-p", "out_dir/best_parameters.csv", "-a", "arch.txt", "-o", "best.csv"}, reference.path());
  EXPECT_EQ(predicted.status, 0) << predicted.output;
  EXPECT_EQ(testing::split_lines(testing::read_text(reference.file("best.csv"))).size(), 7u);  // header and 6 samples
  const testing::command_result status = testing::run_program("zornak", {"status", "out_dir"}, reference.path());
  EXPECT_NE(status.output.find("best validation epoch " + std::to_string(best) + " (by validation cross-entropy "),
            std::string::npos)
      << status.output;
  const testing::command_result report = testing::run_program("zornak", {"report", "out_dir"}, reference.path());
  EXPECT_EQ(report.status, 0) << report.output;
  EXPECT_EQ(report.output.find("chosen model (epoch " + std::to_string(best) + ", by validation cross-entropy "), 0u)
      << report.output;
  const std::string page = testing::read_text(reference_out + "/report.html");
  EXPECT_NE(page.find("Validation accuracy per epoch"), std::string::npos);
  EXPECT_NE(page.find("chosen epoch " + std::to_string(best)), std::string::npos);
}

}  // namespace
}  // namespace zornak
