// keep_epoch_files chosen_and_last (-K): a run keeps only the newest
// checkpoint and the prediction blocks of its chosen and last epochs, loses
// no result to a kill, and ends with the results of a run that keeps all.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>

#include "formats/kept_epoch_files.h"
#include "formats/output_directory.h"
#include "tests/test_support.h"

namespace zornak {
namespace {

namespace fs = std::filesystem;

constexpr int end_epoch = 40;

class KeptEpochFiles : public ::testing::Test {
 protected:
  // The tiny data with a validation share, pretrained; a run that keeps
  // every file and one that keeps the chosen and last epoch's, to the end.
  static void SetUpTestSuite() {
    base_ = new testing::scratch_directory;
    ASSERT_EQ(testing::prepare_tiny_run(base_->path(), "validation_share 0.25\nrule_seed 7\n"), "");
    all_ = new testing::scratch_directory;
    kept_ = new testing::scratch_directory;
    fs::copy(base_->path(), all_->path(), fs::copy_options::recursive);
    fs::copy(base_->path(), kept_->path(), fs::copy_options::recursive);
    const testing::command_result all = testing::run_program("learning_zornak.out", arguments(0, "all"), all_->path());
    ASSERT_EQ(all.status, 0) << all.output;
    const testing::command_result kept =
        testing::run_program("learning_zornak.out", arguments(0, "chosen_and_last"), kept_->path());
    ASSERT_EQ(kept.status, 0) << kept.output;
    kept_results_ = new std::map<std::string, std::string>(results(kept_->file("out_dir")));
  }
  static void TearDownTestSuite() {
    delete base_;
    delete all_;
    delete kept_;
    delete kept_results_;
  }

  static std::vector<std::string> arguments(int starting_epoch, const std::string& kept) {
    std::vector<std::string> a = testing::tiny_learning_arguments(starting_epoch);
    *(std::find(a.begin(), a.end(), "-e") + 1) = std::to_string(end_epoch);
    a.insert(a.end(), {"-R", "sampled", "-S", "10", "-V", "out_dir/validation_samples.csv", "-K", kept});
    return a;
  }

  // Every file a run leaves, the report without its time.
  static std::map<std::string, std::string> results(const std::string& out) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(out)) {
      const std::string name = entry.path().filename();
      files[name] = testing::read_text(entry.path());
    }
    std::string& report = files["accuracy.ods"];
    report.erase(report.find("TrainingTime:\t") + 14);
    return files;
  }

  static int best_epoch(const std::string& out) { return read_best_epoch(out + "/best_epoch.txt").value_or(-1); }

  // What a kill must leave: the best files and the blocks of the epoch they
  // name, beside at most the newest pair and one being written, and the
  // blocks of at most the chosen, the last and the next epoch.
  static void nothing_lost(const std::string& out) {
    const int chosen = best_epoch(out);
    if (chosen >= 0) {
      EXPECT_TRUE(testing::file_exists(out + "/best_parameters.csv"));
      for (const char* rule : {"prob", "energy"}) {
        EXPECT_TRUE(testing::file_exists(out + "/" + epoch_prediction_file_name("test", rule, false, chosen)))
            << "epoch " << chosen;
      }
    }
    EXPECT_LE(complete_checkpoints(out).size(), 2u);
    EXPECT_LE(epochs_with_prediction_files(out).size(), 3u);
  }

  static testing::scratch_directory* base_;
  static testing::scratch_directory* all_;
  static testing::scratch_directory* kept_;
  static std::map<std::string, std::string>* kept_results_;  // as the run left them
};

testing::scratch_directory* KeptEpochFiles::base_ = nullptr;
testing::scratch_directory* KeptEpochFiles::all_ = nullptr;
testing::scratch_directory* KeptEpochFiles::kept_ = nullptr;
std::map<std::string, std::string>* KeptEpochFiles::kept_results_ = nullptr;

// The same reports, best and final files; the blocks of the chosen and the
// last epoch, each in files of its own, equal to theirs in the appended
// files; no checkpoint.
TEST_F(KeptEpochFiles, KeepsTheChosenAndLastBlocksAndTheResultsOfARunThatKeepsAll) {
  const std::string all = all_->file("out_dir"), kept = kept_->file("out_dir");
  std::map<std::string, std::string> everything = results(all), chosen_and_last = *kept_results_;
  const int best = best_epoch(kept);
  ASSERT_GT(best, 0) << "the tiny run should improve on epoch 0";
  ASSERT_LT(best, end_epoch);
  EXPECT_EQ(epochs_with_prediction_files(kept), (std::vector<int>{best, end_epoch}));
  EXPECT_TRUE(epochs_with_prediction_files(all).empty());
  EXPECT_TRUE(checkpoint_files(kept).empty());
  for (const char* set : {"train", "test"}) {
    for (const char* rule : {"prob", "energy"}) {
      for (const bool values : {true, false}) {
        const std::string appended = prediction_file_name(set, rule, values);
        const std::vector<std::string> lines = testing::split_lines(everything.at(appended));
        const size_t samples = static_cast<size_t>(std::find(lines.begin(), lines.end(), "") - lines.begin());
        everything.erase(appended);
        // An evaluation's block: its lines (and an empty one) of the values, a line of the labels.
        const size_t length = values ? samples + 1 : 1;
        for (const int epoch : {best, end_epoch}) {
          SCOPED_TRACE(appended + " of epoch " + std::to_string(epoch));
          const std::string own = epoch_prediction_file_name(set, rule, values, epoch);
          std::string block;
          for (size_t k = 0; k < length; ++k) block += lines.at(static_cast<size_t>(epoch) * length + k) + "\n";
          EXPECT_EQ(chosen_and_last.at(own), block);
          chosen_and_last.erase(own);
        }
      }
    }
  }
  EXPECT_EQ(chosen_and_last, everything);

  // The report finds the chosen and the last epoch's answers in the kept
  // blocks: the same confusion matrices as from the appended files.
  const auto confusion_tables = [](const testing::scratch_directory& run) {
    const testing::command_result report =
        testing::run_program("zornak", {"report", "out_dir", "--test-labels", "test_labels.txt"}, run.path());
    EXPECT_EQ(report.status, 0) << report.output;
    const std::string page = testing::read_text(run.file("out_dir/report.html"));
    std::vector<std::string> tables;
    for (size_t at = page.find("<table class=\"confusion\">"); at != std::string::npos;
         at = page.find("<table class=\"confusion\">", at + 1)) {
      tables.push_back(page.substr(at, page.find("</table>", at) - at));
    }
    return tables;
  };
  const std::vector<std::string> tables = confusion_tables(*kept_);
  EXPECT_EQ(tables.size(), 4u);  // by both rules, of the chosen and of the last epoch
  EXPECT_EQ(tables, confusion_tables(*all_));
}

// Killed at moments that matter (a checkpoint being written beside the one
// before it; the blocks of a new epoch beside those of the chosen and the
// last; at random, and its resume at random too), the run has the newest
// checkpoint whole and the blocks of the epoch best_epoch.txt names, and
// resumed until it finishes, it ends with the files of the run never killed.
TEST_F(KeptEpochFiles, KillsLoseNoResultAndResumesEndAsTheRunNeverKilled) {
  const std::map<std::string, std::string>& expected = *kept_results_;
  const int best = best_epoch(kept_->file("out_dir"));
  const auto begin = std::chrono::steady_clock::now();
  {
    testing::scratch_directory timed;
    fs::copy(base_->path(), timed.path(), fs::copy_options::recursive);
    ASSERT_EQ(testing::run_program("learning_zornak.out", arguments(0, "chosen_and_last"), timed.path()).status, 0);
  }
  const double whole_run = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

  struct kill_moment {
    std::string what;
    std::function<bool(const std::string&)> reached;  // checked while the run is stopped
    double seconds = 0;                               // without a condition: a kill after this time
  };
  std::vector<kill_moment> kills = {
      {"the run state of the epoch after the best appears",
       [&](const std::string& out) {
         return testing::file_exists(out + "/run_state_epoch" + std::to_string(best + 1) + ".txt");
       }},
      {"blocks of three epochs are on disk",
       [](const std::string& out) { return epochs_with_prediction_files(out).size() >= 3; }},
      {"the best epoch's blocks are written",
       [&](const std::string& out) {
         return testing::file_exists(out + "/" + epoch_prediction_file_name("test", "energy", false, best));
       }},
  };
  std::mt19937 draw(23);
  for (int trial = 0; trial < 3; ++trial) {
    kills.push_back({"a kill at random", nullptr, std::uniform_real_distribution<double>(0.0, whole_run)(draw)});
  }
  for (const kill_moment& kill : kills) {
    SCOPED_TRACE(kill.what);
    testing::scratch_directory dir;
    fs::copy(base_->path(), dir.path(), fs::copy_options::recursive);
    const std::string out = dir.file("out_dir");
    testing::controlled_run child("learning_zornak.out", arguments(0, "chosen_and_last"), dir.path());
    const bool stopped =
        kill.reached ? child.run_until([&] { return kill.reached(out); }) : child.run_for(kill.seconds);
    const int status = child.signal_and_wait(SIGKILL);
    ASSERT_EQ(status, stopped ? -SIGKILL : 0);
    if (stopped) nothing_lost(out);
    // A run killed in its final cleanup is finished by the next start, which removes what the cleanup left.
    for (int resumes = 0; !testing::finished(out) || !checkpoint_files(out).empty(); ++resumes) {
      ASSERT_LT(resumes, 3);
      const int from = std::max(testing::newest_pair(out), 0);
      if (resumes == 0 && !kill.reached) {
        // The resume is killed too, as early in it as the first kill was in the run.
        testing::controlled_run again("learning_zornak.out", arguments(from, "chosen_and_last"), dir.path());
        if (again.run_for(kill.seconds / 4)) {
          ASSERT_EQ(again.signal_and_wait(SIGKILL), -SIGKILL);
          nothing_lost(out);
        } else {
          ASSERT_EQ(again.status(), 0);
        }
        continue;
      }
      const testing::command_result resumed =
          testing::run_program("learning_zornak.out", arguments(from, "chosen_and_last"), dir.path());
      ASSERT_EQ(resumed.status, 0) << resumed.output;
    }
    EXPECT_EQ(results(out), expected);
  }
}

// A resume keeps the files its run kept: a run begun keeping all is not
// resumed keeping the chosen and last epoch's, nor the other way round.
TEST_F(KeptEpochFiles, AResumeWithTheOtherSettingIsRefused) {
  for (const auto& [first, second] : {std::pair{"all", "chosen_and_last"}, std::pair{"chosen_and_last", "all"}}) {
    SCOPED_TRACE(first);
    testing::scratch_directory dir;
    fs::copy(base_->path(), dir.path(), fs::copy_options::recursive);
    const std::string out = dir.file("out_dir");
    testing::controlled_run child("learning_zornak.out", arguments(0, first), dir.path());
    ASSERT_TRUE(child.run_until([&] { return testing::newest_pair(out) >= 1; }));
    ASSERT_EQ(child.signal_and_wait(SIGKILL), -SIGKILL);
    const testing::command_result refused =
        testing::run_program("learning_zornak.out", arguments(testing::newest_pair(out), second), dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("83. ERROR output directory out_dir holds the prediction files of a run with -K " +
                                  std::string(first) + ": a resumed run keeps the files its run kept; resume with -K " +
                                  first),
              std::string::npos)
        << refused.output;
  }
  // Only with the sampled rule.
  std::vector<std::string> specified = testing::tiny_learning_arguments(0);
  specified.insert(specified.end(), {"-K", "chosen_and_last"});
  const testing::command_result refused = testing::run_program("learning_zornak.out", specified, base_->path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("73. ERROR option -K is only accepted with -R sampled..\n"), std::string::npos)
      << refused.output;
}

}  // namespace
}  // namespace zornak
