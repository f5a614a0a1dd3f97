// Interrupted runs of the learning program: whatever moment a run is killed
// (or its disk fills), resuming from the newest checkpoint pair ends with the
// same report, prediction files and final files as a run never interrupted.
// ZORNAK_KILL_TRIALS and ZORNAK_KILL_SEED set the number and the draw of the
// random kills (a soak run takes many).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "core/text_io.h"
#include "formats/output_directory.h"
#include "inference/evaluation.h"
#include "learning/run_directory.h"
#include "tests/test_support.h"

namespace zornak {
namespace {

namespace fs = std::filesystem;

constexpr int start_epoch = 88;  // every run starts from this checkpoint pair, which has no run state

// The files a run leaves that must not depend on interruptions; the report
// without the value of its "TrainingTime:" line.
std::map<std::string, std::string> end_state(const std::string& out) {
  std::map<std::string, std::string> files;
  for (const char* name : {"accuracy.ods", "final_parameters.csv", "final_fantasy.csv"}) {
    files[name] = testing::read_text(out + "/" + name);
  }
  for (const char* set : {"train", "test"}) {
    for (const char* kind : {"prob_values.csv", "prob_labels.txt", "energy_values.csv", "energy_labels.txt"}) {
      const std::string name = std::string("predicted_") + set + "_" + kind;
      files[name] = testing::read_text(out + "/" + name);
    }
  }
  std::string& report = files["accuracy.ods"];
  const size_t time = report.find("TrainingTime:\t");
  if (time != std::string::npos) report.erase(time + 14, report.find('\n', time) - time - 14);
  return files;
}

// Starts the learning program in dir, its output appended to dir/log.txt.
pid_t start_learning(const std::string& dir, const std::vector<std::string>& arguments) {
  return testing::start_program("learning_zornak.out", arguments, dir, dir + "/log.txt");
}

std::string tail_of(const std::string& path) {
  const std::string text = testing::read_text(path);
  return text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
}

int environment_number(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : otherwise;
}

class Interruption : public ::testing::Test {
 protected:
  // A run directory with the tiny data whose output directory holds the
  // checkpoint pair of start_epoch (made from a complete fresh run, so its
  // report and prediction files hold the records of epochs 0 to 100 too),
  // and the end state of the run from it that no one interrupts.
  static void SetUpTestSuite() {
    base_ = new testing::scratch_directory;
    const std::string dir = base_->path();
    ASSERT_EQ(testing::prepare_tiny_run(dir), "");
    ASSERT_EQ(testing::run_program("learning_zornak.out", testing::tiny_learning_arguments(0), dir).status, 0);
    const std::string out = dir + "/out_dir";
    auto lines = testing::split_lines(testing::read_text(out + "/final_parameters.csv"));
    lines[lines.size() - 3] = std::to_string(start_epoch * 3 * 8);  // the mean count of that epoch
    std::string pair;
    for (const auto& line : lines) pair += line + "\n";
    testing::write_text(out + "/parameters_epoch" + std::to_string(start_epoch) + ".csv", pair);
    fs::rename(out + "/final_fantasy.csv", out + "/fantasy_epoch" + std::to_string(start_epoch) + ".csv");
    fs::remove(out + "/final_parameters.csv");

    testing::scratch_directory reference;
    copy_base(reference.path());
    const auto begin = std::chrono::steady_clock::now();
    const testing::command_result run =
        testing::run_program("learning_zornak.out", testing::tiny_learning_arguments(start_epoch), reference.path());
    reference_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_EQ(run.status, 0) << run.output;
    reference_ = new std::map<std::string, std::string>(end_state(reference.path() + "/out_dir"));
    reference_names_ = new std::vector<std::string>(names_in(reference.path() + "/out_dir"));
    reference_bytes_ = pages_of(reference.path() + "/out_dir");
  }
  static void TearDownTestSuite() {
    delete base_;
    delete reference_;
    delete reference_names_;
  }
  static void copy_base(const std::string& to) { fs::copy(base_->path(), to, fs::copy_options::recursive); }

  // Runs again from the newest pair (-t 0 when none is left) unless the run
  // is finished and its checkpoints are gone, as the README says.
  static void finish(const std::string& dir) {
    const std::string out = dir + "/out_dir";
    if (testing::finished(out) && checkpoint_files(out).empty()) return;
    const int status = testing::wait_for(
        start_learning(dir, testing::tiny_learning_arguments(std::max(0, testing::newest_pair(out)))));
    ASSERT_EQ(status, 0) << tail_of(dir + "/log.txt");
  }

  static std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static void expect_reference_end_state(const std::string& out, const std::string& what) {
    const auto state = end_state(out);
    for (const auto& [name, content] : *reference_) {
      EXPECT_EQ(state.at(name), content) << name << " differs after " << what;
    }
    EXPECT_EQ(names_in(out), *reference_names_) << "the files left after " << what;
  }

  // Checkpoints a kill left while they were removed are the newest ones.
  static void expect_oldest_removed_first(const std::string& out, const std::string& history) {
    const int oldest_left = [&] {
      for (int e = 0; e <= 100; ++e) {
        if (testing::has_pair(out, e)) return e;
      }
      return 101;
    }();
    for (int e = oldest_left; e <= 100; ++e)
      EXPECT_TRUE(testing::has_pair(out, e)) << history << ": pair " << e << " missing";
  }

  // Bytes the files of a directory take on a tmpfs (whole pages).
  static long long pages_of(const std::string& directory) {
    long long bytes = 0;
    for (const auto& entry : fs::directory_iterator(directory)) {
      bytes += (static_cast<long long>(entry.file_size()) + 4095) / 4096 * 4096;
    }
    return bytes;
  }

  static testing::scratch_directory* base_;
  static std::map<std::string, std::string>* reference_;
  static std::vector<std::string>* reference_names_;
  static double reference_seconds_;
  static long long reference_bytes_;
};

testing::scratch_directory* Interruption::base_ = nullptr;
std::map<std::string, std::string>* Interruption::reference_ = nullptr;
std::vector<std::string>* Interruption::reference_names_ = nullptr;
double Interruption::reference_seconds_ = 0;
long long Interruption::reference_bytes_ = 0;

// The run from the pair of epoch 88, which has no run state, into a directory
// whose report and prediction files already hold epochs 0 to 100: they are cut
// back to epochs 0 to 88 first, so every epoch is there once.
TEST_F(Interruption, ResumeWithoutRunStateCutsRecordsBackToItsEpoch) {
  const auto report = testing::split_lines(reference_->at("accuracy.ods"));
  ASSERT_EQ(report.size(), 103u);
  for (int e = 0; e <= 100; ++e) EXPECT_TRUE(report[e].starts_with("Epoch:" + std::to_string(e) + "\t")) << report[e];
  EXPECT_EQ(report[101], "");
  EXPECT_EQ(report[102], "TrainingTime:\t");
  for (const char* name : {"predicted_train_prob_labels.txt", "predicted_test_energy_labels.txt"}) {
    EXPECT_EQ(testing::split_lines(reference_->at(name)).size(), 101u) << name;
  }
  EXPECT_EQ(testing::split_lines(reference_->at("predicted_test_prob_values.csv")).size(), 101u * 7);  // 6 + 1
  EXPECT_EQ(testing::split_lines(reference_->at("predicted_train_energy_values.csv")).size(), 101u * 13);
}

TEST_F(Interruption, KilledAtRandomMomentsEndsAsTheRunNeverKilled) {
  const int trials = environment_number("ZORNAK_KILL_TRIALS", 20);
  const int seed = environment_number("ZORNAK_KILL_SEED", 11);
  std::mt19937 draw(static_cast<unsigned>(seed));
  // Moments up to a little past the length of a whole run, which follows the
  // runs that end before their kill (the machine's load changes it).
  double whole_run = reference_seconds_;
  int kills = 0;
  for (int trial = 0; trial < trials; ++trial) {
    testing::scratch_directory dir;
    copy_base(dir.path());
    const std::string out = dir.file("out_dir");
    std::string history = format_message("seed %d, trial %d: kills at", seed, trial);
    // Up to three kills, each at a random moment of a resumed run.
    int from = start_epoch;
    for (int round = 0; round < 3 && !testing::finished(out); ++round) {
      const double seconds = std::uniform_real_distribution<double>(0.0, whole_run * 1.1)(draw);
      const auto begin = std::chrono::steady_clock::now();
      testing::controlled_run child("learning_zornak.out", testing::tiny_learning_arguments(from), dir.path(),
                                    dir.file("log.txt"));
      // Stopped after the moment, the run is killed only when it has not
      // ended; one that ended first is a trial of the whole run.
      const bool ended = !child.run_for(seconds);
      if (ended && round == 0) {
        whole_run = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      }
      const int status = child.signal_and_wait(SIGKILL);
      ASSERT_TRUE(status == 0 || status == -SIGKILL) << history << "\n" << tail_of(dir.file("log.txt"));
      if (status == 0) break;
      ++kills;
      if (testing::finished(out)) {  // killed while the checkpoints were removed
        history += format_message(" %.3f s (finished)", seconds);
        expect_oldest_removed_first(out, history);
        break;
      }
      history += format_message(" %.3f s (epoch %d)", seconds, testing::newest_pair(out));
      from = testing::newest_pair(out);
      ASSERT_GE(from, start_epoch) << history;
    }
    finish(dir.path());
    expect_reference_end_state(out, history);
    if (HasFailure()) return;
  }
  std::cout << trials << " trials, " << kills << " kills\n";
}

TEST_F(Interruption, LostEvaluationCutRecordsAndTemporariesAreRepaired) {
  testing::scratch_directory dir;
  copy_base(dir.path());
  const std::string out = dir.file("out_dir");
  // Killed right after the checkpoint of epoch 90, before (or while) its
  // evaluation is appended.
  testing::controlled_run child("learning_zornak.out", testing::tiny_learning_arguments(start_epoch), dir.path(),
                                dir.file("log.txt"));
  ASSERT_TRUE(child.run_until([&] { return testing::file_exists(out + "/run_state_epoch90.txt"); }))
      << "the run ended before it could be stopped";
  ASSERT_EQ(child.signal_and_wait(SIGKILL), -SIGKILL);
  // What a kill or a full disk in the middle of writes leaves: records cut
  // off and the temporary of a write whose process is gone.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  testing::wait_for(gone);
  for (const char* name : {"accuracy.ods", "predicted_train_prob_values.csv", "predicted_test_energy_labels.txt"}) {
    std::string text = testing::read_text(out + "/" + name);
    testing::write_text(out + "/" + name, text + "Epoch:91\t-0.252769\t-0.41");
  }
  testing::write_text(out + "/parameters_epoch91.csv.partial." + std::to_string(gone), "0.1\t0.2");
  // The directory is locked by the run that resumes, so no other process
  // writes there: temporaries named for a process that still runs (this
  // test) or for a zombie no one has reaped yet are leftovers all the same.
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  testing::write_text(out + "/best_parameters.csv.partial." + std::to_string(zombie), "0.1");
  testing::write_text(out + "/fantasy_epoch91.csv.partial." + std::to_string(getpid()), "0.1");
  finish(dir.path());
  testing::wait_for(zombie);
  expect_reference_end_state(out, "a kill after the checkpoint of epoch 90");
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_EQ(entry.path().filename().string().find(".partial."), std::string::npos) << entry.path() << " left";
  }
}

TEST_F(Interruption, RunStateIsUsedOnlyWithTheRunsOwnOptions) {
  testing::scratch_directory dir;
  copy_base(dir.path());
  const std::string out = dir.file("out_dir");
  testing::controlled_run child("learning_zornak.out", testing::tiny_learning_arguments(start_epoch), dir.path(),
                                dir.file("log.txt"));
  ASSERT_TRUE(child.run_until([&] { return testing::has_pair(out, 90); }))
      << "the run ended before it could be stopped";
  ASSERT_EQ(child.signal_and_wait(SIGKILL), -SIGKILL);
  EXPECT_NE(testing::read_text(dir.file("log.txt"))
                .find("No run state beside the checkpoint of epoch 88; resuming "
                      "from the pair alone: learning rate from -l, momentum term from zero"),
            std::string::npos);
  const int from = testing::newest_pair(out);
  // A deliberately different learning rate: the resume from the pair alone,
  // from the given rate.
  testing::scratch_directory copy;
  fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
  std::vector<std::string> arguments = testing::tiny_learning_arguments(from);
  for (size_t i = 0; i + 1 < arguments.size(); i += 2) {
    if (arguments[i] == "-l") arguments[i + 1] = "0.04";
  }
  const testing::command_result other = testing::run_program("learning_zornak.out", arguments, copy.path());
  ASSERT_EQ(other.status, 0) << other.output;
  EXPECT_NE(other.output.find("The run state of epoch " + std::to_string(from) +
                              " belongs to a run with other options (learning_rate (-l): "),
            std::string::npos);
  EXPECT_NE(other.output.find("\nlearning_rate: 0.040000\n"), std::string::npos);
  // The run's own options: exactly the run never killed.
  testing::write_text(dir.file("log.txt"), "");
  finish(dir.path());
  EXPECT_NE(
      testing::read_text(dir.file("log.txt")).find("Resuming from the run state of epoch " + std::to_string(from)),
      std::string::npos);
  expect_reference_end_state(out, "a resume from the run state");
}

// A small tmpfs as the output directory, unmounted however the test ends.
class small_disk {
 public:
  explicit small_disk(const std::string& path) : path_(path) {}
  ~small_disk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;
  // errno of the failed mount, or 0.
  int mount_with(long long bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    const unsigned long flags = mounted_ ? MS_REMOUNT : 0;
    if (mount("tmpfs", path_.c_str(), "tmpfs", flags, options.c_str()) != 0) return errno;
    mounted_ = true;
    return 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(Interruption, FullDiskAtManyFillLevelsLosesNothing) {
  const long long base_bytes = pages_of(base_->path() + "/out_dir");
  // Up to more room than the whole run takes with its checkpoints: every kind
  // of write (appends, run states, pairs) meets the full disk at some level.
  const int levels = environment_number("ZORNAK_DISK_LEVELS", 24);
  const long long top = 3 * reference_bytes_;
  int failed_runs = 0;
  for (int level = 0; level < levels; ++level) {
    const long long bytes = base_bytes + 4096 + (top - base_bytes) * level / std::max(1, levels - 1) / 4096 * 4096;
    SCOPED_TRACE("disk of " + std::to_string(bytes) + " bytes");
    testing::scratch_directory dir;
    fs::copy(base_->path(), dir.path(), fs::copy_options::recursive);
    const std::string out = dir.file("out_dir");
    fs::remove_all(out);
    fs::create_directory(out);
    small_disk disk(out);
    const int refused = disk.mount_with(bytes);
    if (refused == EPERM || refused == EACCES) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    ASSERT_EQ(refused, 0) << std::strerror(refused);
    fs::copy(base_->path() + "/out_dir", out, fs::copy_options::recursive | fs::copy_options::overwrite_existing);

    const testing::command_result run =
        testing::run_program("learning_zornak.out", testing::tiny_learning_arguments(start_epoch), dir.path());
    ASSERT_TRUE(run.status == 0 || run.status == 1) << run.status;
    if (run.status == 1) {
      ++failed_runs;
      const std::string last = run.output.substr(run.output.rfind('\n', run.output.size() - 2) + 1);
      EXPECT_TRUE(last.starts_with("57. ERROR output file can not be written") ||
                  last.starts_with("12. ERROR fantasy partile file can not be found") ||
                  last.starts_with("16. ERROR fantasy partile file can not be found"))
          << last;
    }
    ASSERT_EQ(disk.mount_with(64 << 20), 0);  // room again
    finish(dir.path());
    expect_reference_end_state(out, "a full disk");
    if (HasFailure()) return;
  }
  std::cout << levels << " fill levels, " << failed_runs << " runs stopped by the full disk\n";
}

TEST_F(Interruption, FinishedRunIsNeverResumedOrRestarted) {
  testing::scratch_directory dir;
  copy_base(dir.path());
  const std::string out = dir.file("out_dir");
  finish(dir.path());
  const auto before = end_state(out);
  for (int t : {start_epoch, 100, 0}) {
    const testing::command_result run =
        testing::run_program("learning_zornak.out", testing::tiny_learning_arguments(t), dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output,
              "63. ERROR output directory out_dir holds a finished run (final_parameters.csv and final_fantasy.csv): "
              "there is nothing to resume; to train again, use another output directory or move the final files, "
              "the report and the prediction files away..\n");
  }
  EXPECT_EQ(end_state(out), before);
  EXPECT_EQ(names_in(out), *reference_names_);
}

// Every file of the directory with its content.
std::map<std::string, std::string> contents_of(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    files[entry.path().filename().string()] = testing::read_text(entry.path().string());
  }
  return files;
}

// A fresh start beside the checkpoint of an unfinished run, and a resume
// from a pair older than the newest, are refused with the option that
// resumes, and change nothing.
TEST_F(Interruption, StartingPointBesideANewerCheckpointIsRefused) {
  testing::scratch_directory dir;
  copy_base(dir.path());
  const std::string out = dir.file("out_dir");
  fs::copy_file(out + "/parameters_epoch88.csv", out + "/parameters_epoch90.csv");
  fs::copy_file(out + "/fantasy_epoch88.csv", out + "/fantasy_epoch90.csv");
  const auto before = contents_of(out);
  const struct {
    int t;
    const char* message;
  } cases[] = {
      {0,
       "65. ERROR output directory out_dir holds the checkpoint of epoch 90 of an unfinished run: resume it with -t 90 "
       "(starting_epoch 90), or remove its checkpoints to start again..\n"},
      {start_epoch,
       "66. ERROR the checkpoint of epoch 88 is not the newest in out_dir: the one of epoch 90 is; resume from it, or "
       "remove the checkpoints after epoch 88 first..\n"},
  };
  for (const auto& c : cases) {
    const testing::command_result run =
        testing::run_program("learning_zornak.out", testing::tiny_learning_arguments(c.t), dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, c.message);
    EXPECT_EQ(contents_of(out), before);
  }
}

// A fresh start (-t 0) never destroys an earlier run's results, and reads
// its inputs before it cuts anything: whatever it finds beyond the
// evaluation of epoch 0, it refuses and leaves every file as it was.
TEST_F(Interruption, FreshStartOverResultsIsRefusedAndCutsNothing) {
  testing::scratch_directory finished_run;
  copy_base(finished_run.path());
  finish(finished_run.path());
  const struct {
    const char* what;
    std::vector<const char*> removed;
    const char* found;
  } cases[] = {
      {"a run stopped between its final files", {"final_fantasy.csv"}, "final_parameters.csv"},
      {"a finished run whose final files were moved away, without the initial parameters",
       {"final_fantasy.csv", "final_parameters.csv", "initial_parameters.csv"},
       "accuracy.ods"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::scratch_directory dir;
    fs::copy(finished_run.path(), dir.path(), fs::copy_options::recursive);
    const std::string out = dir.file("out_dir");
    for (const char* name : c.removed) fs::remove(out + "/" + name);
    const auto before = contents_of(out);
    const testing::command_result run =
        testing::run_program("learning_zornak.out", testing::tiny_learning_arguments(0), dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, std::string("81. ERROR output directory out_dir holds results of an earlier run (") +
                              c.found +
                              "), which a fresh start would destroy; use another output directory, or move the final "
                              "files, the reports and the prediction files away..\n");
    EXPECT_TRUE(contents_of(out) == before) << "a refused fresh start changed the directory";
  }
}

// What a fresh start killed before its first checkpoint leaves (at most the
// evaluation of epoch 0, its last record perhaps cut off) is no earlier
// run's result: running -t 0 again cuts it back and leaves one record per
// evaluation. (A fresh start draws its fantasy particles from the clock, so
// its values are not compared.)
TEST_F(Interruption, FreshStartKilledInItsFirstEvaluationIsRunAgain) {
  testing::scratch_directory dir;
  copy_base(dir.path());
  const std::string out = dir.file("out_dir");
  for (const std::string& name : checkpoint_files(out)) fs::remove(out + "/" + name);
  const auto keep = [&](const std::string& name, size_t length) {
    const std::string text = testing::read_text(out + "/" + name);
    testing::write_text(out + "/" + name, text.substr(0, length));
  };
  for (const char* set : {"train", "test"}) {
    for (const char* rule : {"prob", "energy"}) {
      const std::string values = prediction_file_name(set, rule, true);
      const std::string labels = prediction_file_name(set, rule, false);
      keep(values, testing::read_text(out + "/" + values).find("\n\n") + 2);
      keep(labels, testing::read_text(out + "/" + labels).find('\n') + 1);
    }
  }
  // The kill came while the test set's last labels line was written, before
  // the report's line.
  keep(prediction_file_name("test", "energy", false), 3);
  testing::write_text(out + "/accuracy.ods", "");
  ASSERT_EQ(earlier_results(out), "");
  finish(dir.path());

  const auto report = testing::split_lines(testing::read_text(out + "/accuracy.ods"));
  ASSERT_EQ(report.size(), 103u);
  for (int e = 0; e <= 100; ++e) EXPECT_TRUE(report[e].starts_with("Epoch:" + std::to_string(e) + "\t")) << e;
  for (const char* set : {"train", "test"}) {
    for (const char* rule : {"prob", "energy"}) {
      const std::string labels = prediction_file_name(set, rule, false);
      EXPECT_EQ(testing::split_lines(testing::read_text(out + "/" + labels)).size(), 101u) << labels;
      const std::string values = testing::read_text(out + "/" + prediction_file_name(set, rule, true));
      EXPECT_EQ(std::count(values.begin(), values.end(), '\n'), 101 * ((set[1] == 'r' ? 12 : 6) + 1)) << rule;
    }
  }
}

// A kill while a finished run removes its checkpoints (oldest epoch first,
// each pair, fantasy file first, before its run state) leaves the last files
// of that order. The next run of the directory, whatever its -t, only removes
// them.
TEST_F(Interruption, CleanupCutShortIsFinishedByTheNextRun) {
  testing::scratch_directory finished_run;
  copy_base(finished_run.path());
  finish(finished_run.path());
  ASSERT_TRUE(checkpoint_files(finished_run.file("out_dir")).empty());
  // What the run from the pair of epoch 88 removes, in its order; the files'
  // contents do not matter, since nothing reads them.
  std::vector<std::string> removal;
  for (int e = start_epoch; e <= 100; ++e) {
    const std::string epoch = std::to_string(e);
    removal.push_back("fantasy_epoch" + epoch + ".csv");
    removal.push_back("parameters_epoch" + epoch + ".csv");
    if (e > start_epoch) removal.push_back("run_state_epoch" + epoch + ".txt");
  }
  // How many files the kill left: all, all but one (a lone parameter file
  // first), a few epochs, the newest pair with its state, a lone parameter
  // file and a state, a state alone.
  for (const size_t left : {removal.size(), removal.size() - 1, size_t{11}, size_t{3}, size_t{2}, size_t{1}}) {
    std::vector<std::string> leftovers(removal.end() - static_cast<std::ptrdiff_t>(left), removal.end());
    testing::scratch_directory killed;
    fs::copy(finished_run.path(), killed.path(), fs::copy_options::recursive);
    const std::string out = killed.file("out_dir");
    for (const std::string& name : leftovers) {
      const char* like = name.starts_with("parameters") ? "/parameters_epoch88.csv" : "/fantasy_epoch88.csv";
      fs::copy_file(base_->path() + "/out_dir" + like, out + "/" + name);
    }
    ASSERT_EQ(checkpoint_files(out), leftovers);
    const int newest = testing::newest_pair(out);
    std::vector<int> starts = {0};
    if (newest > 0) starts.push_back(newest);
    for (const int t : starts) {
      SCOPED_TRACE(std::to_string(left) + " files left, -t " + std::to_string(t));
      testing::scratch_directory run;
      fs::copy(killed.path(), run.path(), fs::copy_options::recursive);
      const testing::command_result result =
          testing::run_program("learning_zornak.out", testing::tiny_learning_arguments(t), run.path());
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.output, "output directory out_dir holds a finished run; removed the " + std::to_string(left) +
                                   (left == 1 ? " checkpoint file" : " checkpoint files") + " its cleanup left\n");
      expect_reference_end_state(run.file("out_dir"), "the cleanup was finished");
      // Finished now, and refused as any finished run.
      const testing::command_result again =
          testing::run_program("learning_zornak.out", testing::tiny_learning_arguments(t), run.path());
      EXPECT_EQ(again.status, 1);
      EXPECT_TRUE(again.output.starts_with("63. ERROR")) << again.output;
    }
  }
}

// A run state is used only as it was written and only with its own pair: an
// edited learning rate, parameter or momentum term, or a mean count that
// disagrees with the pair's (even with the digest made again), makes the run
// resume from the pair alone, as the README says; the state as written
// resumes exactly.
TEST_F(Interruption, EditedRunStateIsNotUsed) {
  testing::scratch_directory dir;
  copy_base(dir.path());
  const std::string out = dir.file("out_dir");
  {
    testing::controlled_run child("learning_zornak.out", testing::tiny_learning_arguments(start_epoch), dir.path(),
                                  dir.file("log.txt"));
    ASSERT_TRUE(child.run_until([&] {
      const int e = testing::newest_pair(out);
      return e > start_epoch && testing::file_exists(out + "/run_state_epoch" + std::to_string(e) + ".txt");
    })) << "the run ended before it could be stopped";
    ASSERT_EQ(child.signal_and_wait(SIGKILL), -SIGKILL);
  }
  const int from = testing::newest_pair(out);
  const std::string state_name = "out_dir/run_state_epoch" + std::to_string(from) + ".txt";
  const std::string written = testing::read_text(dir.file(state_name));
  // The state with the first value after `key` (at the start of a line)
  // replaced; with `digest_again`, the digest line made for the new content.
  auto edited = [&](const std::string& key, const std::string& value, bool digest_again) {
    std::string text = written;
    const size_t line = text.find("\n" + key + " ") + 1;
    size_t start = line + key.size() + 1;
    if (key == "parameters" || key == "parameter_change") start = text.find(' ', start) + 1;  // after the count
    const size_t end = text.find_first_of(" \n", start);
    text.replace(start, end - start, value);
    if (digest_again) {
      const size_t digest_line = text.rfind("\ndigest ");
      char hex[24];
      const auto made =
          std::to_chars(hex, hex + sizeof hex, text_digest(std::string_view(text).substr(0, digest_line + 1)), 16);
      text = text.substr(0, digest_line + 1) + "digest " + std::string(hex, made.ptr) + "\nend\n";
    }
    return text;
  };
  const size_t mean_count_at = written.find("\nmean_count ") + 12;
  const std::string mean_count = written.substr(mean_count_at, written.find('\n', mean_count_at) - mean_count_at);
  const struct {
    const char* name;
    std::string state;
    std::string log;
  } cases[] = {
      {"a learning rate", edited("learning_rate", "0x1p-3", false), "its content does not match its digest"},
      {"a parameter", edited("parameters", "0x1p-1", false), "its content does not match its digest"},
      {"a momentum term", edited("parameter_change", "0x1p-9", false), "its content does not match its digest"},
      {"a mean count, the digest made again", edited("mean_count", std::to_string(std::stoi(mean_count) + 24), true),
       "does not agree with its checkpoint pair"},
      {"the state as written", written, "Resuming from the run state of epoch " + std::to_string(from)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::scratch_directory copy;
    fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
    testing::write_text(copy.file(state_name), c.state);
    const testing::command_result run =
        testing::run_program("learning_zornak.out", testing::tiny_learning_arguments(from), copy.path());
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.log), std::string::npos) << run.output.substr(0, 3000);
    if (c.state != written) {
      EXPECT_EQ(run.output.find("Resuming from the run state"), std::string::npos);
      EXPECT_NE(run.output.find("resuming from the pair alone"), std::string::npos);
    } else {
      expect_reference_end_state(copy.file("out_dir"), "a resume from the run state");
    }
  }
}

TEST_F(Interruption, SecondRunOfTheSameDirectoryEndsAtOnce) {
  testing::scratch_directory dir;
  copy_base(dir.path());
  testing::controlled_run first("learning_zornak.out", testing::tiny_learning_arguments(start_epoch), dir.path(),
                                dir.file("log.txt"));
  // The first run holds the directory (and is stopped) while the second starts.
  ASSERT_TRUE(first.run_until([&] {
    return testing::read_text(dir.file("log.txt")).find("Training ZORNAK starts") != std::string::npos;
  })) << "the first run ended before the second started";
  const testing::command_result second =
      testing::run_program("learning_zornak.out", testing::tiny_learning_arguments(start_epoch), dir.path());
  const int status = first.finish();
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.output,
            "62. ERROR output directory out_dir is in use by another run; wait for it to end or use another output "
            "directory..\n");
  ASSERT_EQ(status, 0);
  expect_reference_end_state(dir.file("out_dir"), "a second run of the same directory");
}

TEST_F(Interruption, OverflowStopsBeforeTheCheckpoint) {
  testing::scratch_directory dir;
  copy_base(dir.path());
  const std::string out = dir.file("out_dir");
  const std::string good = testing::read_text(out + "/parameters_epoch88.csv");
  // One batch per epoch, and a weight decay step that overflows every
  // non-zero weight in that batch's update.
  testing::write_text(out + "/one_batch.csv", "1\t4\n1\t2\t3\t4\t\n");
  std::vector<std::string> arguments = testing::tiny_learning_arguments(start_epoch);
  for (size_t i = 0; i + 1 < arguments.size(); i += 2) {
    if (arguments[i] == "-l") arguments[i + 1] = "1e308";
    if (arguments[i] == "-w") arguments[i + 1] = "1";
    if (arguments[i] == "-b") arguments[i + 1] = "out_dir/one_batch.csv";
  }
  const testing::command_result run = testing::run_program("learning_zornak.out", arguments, dir.path());
  EXPECT_EQ(run.status, 1);
  // The weights overflow within the first epochs (89 or 90, depending on how
  // large the checkpoint's weights are): the run stops with message 58 and
  // the newest checkpoint is the one before.
  const std::string prefix = "58. ERROR a value of the model is not finite after epoch ";
  const size_t at = run.output.rfind(prefix);
  ASSERT_NE(at, std::string::npos) << run.output.substr(run.output.size() > 500 ? run.output.size() - 500 : 0);
  const int epoch = std::stoi(run.output.substr(at + prefix.size()));
  EXPECT_TRUE(epoch == 89 || epoch == 90) << epoch;
  EXPECT_TRUE(run.output.ends_with(prefix + std::to_string(epoch) +
                                   ": its checkpoint is not written, the newest checkpoint is the last good one..\n"));
  EXPECT_EQ(testing::newest_pair(out), epoch - 1);
  const std::string last_good = testing::read_text(out + "/parameters_epoch" + std::to_string(epoch - 1) + ".csv");
  EXPECT_EQ(last_good.find("inf"), std::string::npos);
  EXPECT_EQ(last_good.find("nan"), std::string::npos);
  EXPECT_EQ(testing::read_text(out + "/parameters_epoch88.csv"), good);
}

// With -E the training prediction files hold a record only for the report's
// lines that classified the training set: cutting back keeps as many training
// records as the lines kept have, a test record per line kept, and drops a
// record a kill cut off.
TEST(CutBack, TrainingFilesKeepTheRecordsOfTheLinesThatClassifiedTheTrainingSet) {
  testing::scratch_directory dir;
  const evaluation_settings files = evaluation_in(dir.path(), 1);
  // Epochs 0 to 12 with -E 5, two samples per set; record e names its epoch.
  std::vector<std::string> report, train_values, train_labels, test_values, test_labels;
  for (int e = 0; e <= 12; ++e) {
    const std::string n = std::to_string(e);
    const bool training = e % 5 == 0;
    const std::string train_fields = training ? "50.000000\t1\t2" : "-\t-\t-";
    report.push_back("Epoch:" + n + "\t" + train_fields + "\t100.000000\t2\t2\t" + train_fields +
                     "\t100.000000\t2\t2\n");
    const std::string values = n + ".000000\t0.000000\t\n0.000000\t" + n + ".000000\t\n\n";
    if (training) {
      train_values.push_back(values);
      train_labels.push_back(n + "\t1\t\n");
    }
    test_values.push_back(values);
    test_labels.push_back(n + "\t2\t\n");
  }
  const auto joined = [](const std::vector<std::string>& records, size_t count) {
    std::string text;
    for (size_t k = 0; k < count && k < records.size(); ++k) text += records[k];
    return text;
  };
  const auto write_all = [&] {
    testing::write_text(files.report_path, joined(report, 13) + "Epoch:13\t-\t-");
    for (const prediction_paths* paths : {&files.train_paths, &files.test_paths}) {
      const bool train = paths == &files.train_paths;
      const std::vector<std::string>& values = train ? train_values : test_values;
      const std::vector<std::string>& labels = train ? train_labels : test_labels;
      testing::write_text(paths->probability_values, joined(values, 13) + "0.5\t");
      testing::write_text(paths->energy_values, joined(values, 13));
      testing::write_text(paths->probability_labels, joined(labels, 13) + "1\t");
      testing::write_text(paths->energy_labels, joined(labels, 13));
    }
  };
  const struct {
    int last_epoch;
    size_t lines, training_records;
  } cases[] = {{12, 13, 3}, {9, 10, 2}, {10, 11, 3}, {4, 5, 1}, {0, 1, 1}, {-1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("cut back to epoch " + std::to_string(c.last_epoch));
    write_all();
    std::ostringstream info;
    cut_back_records(files, c.last_epoch, 2, 2, info);
    EXPECT_EQ(testing::read_text(files.report_path), joined(report, c.lines));
    for (const std::string& path : {files.train_paths.probability_values, files.train_paths.energy_values}) {
      EXPECT_EQ(testing::read_text(path), joined(train_values, c.training_records)) << path;
    }
    for (const std::string& path : {files.train_paths.probability_labels, files.train_paths.energy_labels}) {
      EXPECT_EQ(testing::read_text(path), joined(train_labels, c.training_records)) << path;
    }
    for (const std::string& path : {files.test_paths.probability_values, files.test_paths.energy_values}) {
      EXPECT_EQ(testing::read_text(path), joined(test_values, c.lines)) << path;
    }
    for (const std::string& path : {files.test_paths.probability_labels, files.test_paths.energy_labels}) {
      EXPECT_EQ(testing::read_text(path), joined(test_labels, c.lines)) << path;
    }
  }
}

}  // namespace
}  // namespace zornak
