// The real programs on tiny inputs: messages, exit status and output files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "core/text_io.h"
#include "tests/test_support.h"

namespace zornak {
namespace {

namespace fs = std::filesystem;

// A run directory with the three programs side by side and the tiny data.
class Pipeline : public ::testing::Test {
 protected:
  testing::scratch_directory dir;
  void SetUp() override {
    // The master starts the other programs as ./name from its working directory, so they have to
    // be found beside it. Links also let a test take one program away without touching the built
    // file.
    for (const char* program : {"master_zornak", "learning_zornak.out", "greedy_layerwise_pretraining.out"}) {
      fs::create_symlink(testing::bin_dir() + "/" + program, dir.file(program));
    }
    testing::write_tiny_data(dir.path());
    // The master's configurations name this directory as out_dir, relative to the run directory.
    fs::create_directory(dir.file("out_dir"));
  }
  // Each call overwrites config.txt, so a test can run the master several times with different
  // settings in the same directory.
  testing::command_result master(const std::string& configuration) {
    testing::write_text(dir.file("config.txt"), configuration);
    return testing::run_program(dir.file("master_zornak"), {"config.txt"}, dir.path());
  }
  std::vector<std::string> learning_arguments(int starting_epoch) const {
    return testing::tiny_learning_arguments(starting_epoch);
  }
  // The names are sorted because a directory is listed in no particular order, and the tests
  // compare the result with fixed lists.
  std::vector<std::string> output_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.file("out_dir"))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The final files of a complete run, turned into the checkpoint pair of
  // `epoch` (its mean count as a run with these sizes would have left it);
  // without its final files the run is an interrupted one.
  void checkpoint_from_final_files(int epoch) const {
    auto lines = testing::split_lines(testing::read_text(dir.file("out_dir/final_parameters.csv")));
    // The mean count is the third line from the end. An epoch adds 3 batches of 4 samples and 4
    // fantasy particles, 24 in all, so epoch 97 gives 2328.
    lines[lines.size() - 3] = std::to_string(epoch * 3 * 8);
    std::string checkpoint;
    for (const auto& line : lines) checkpoint += line + "\n";
    testing::write_text(dir.file("out_dir/parameters_epoch" + std::to_string(epoch) + ".csv"), checkpoint);
    // The particle file is used as it is, so a rename is enough. It also takes the final file
    // away, which a resumable directory must not have.
    fs::rename(dir.file("out_dir/final_fantasy.csv"),
               dir.file("out_dir/fantasy_epoch" + std::to_string(epoch) + ".csv"));
    fs::remove(dir.file("out_dir/final_parameters.csv"));
  }
  // Reads the same third line from the end that checkpoint_from_final_files() writes, so a change
  // to the layout of the parameter file has to be followed in both places.
  int mean_count_of(const std::string& parameter_file) const {
    const auto lines = testing::split_lines(testing::read_text(dir.file("out_dir/" + parameter_file)));
    return std::stoi(lines[lines.size() - 3]);
  }
};

TEST_F(Pipeline, FreshRunTrainsOneHundredEpochsAndLeavesTheFinalFiles) {
  const testing::command_result result = master(testing::tiny_configuration("discriminative", 0, "0.0002", "out_dir"));
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("number of batches: 3..\n"), std::string::npos);
  // The whole command is checked as the master prints it. Reals are passed on with six decimals,
  // so the configured 0.0002 appears as 0.000200.
  EXPECT_NE(
      result.output.find("./greedy_layerwise_pretraining.out -k 2 -n 2 -h 3 -c 2 -a arch.txt -r 12 -g 2 -p 2 "
                         "-l 0.050000 -m 0.500000 -w 0.000200 -b out_dir/batchwise_training_samples_batchsize4.csv"
                         " -o out_dir\n"),
      std::string::npos);
  EXPECT_NE(result.output.find("Training ZORNAK starts...\n"), std::string::npos);
  EXPECT_EQ(result.output.find("QR_decomposition is not possible"), std::string::npos);
  // The output must end exactly like this, so an additional message after the learning stage would
  // fail the test too.
  EXPECT_TRUE(result.output.ends_with("\nReturning from Learning ZORNAK\nReturn code: 0..\nAlmost Done...\nDone.\n"))
      << result.output.substr(result.output.size() - 200);

  // Each class has six of the twelve samples: the odd numbers belong to the first and the even
  // ones to the second.
  EXPECT_EQ(testing::read_text(dir.file("out_dir/class_sample_file.csv")),
            "6\n1\t3\t5\t7\t9\t11\t\n\n6\n2\t4\t6\t8\t10\t12\t\n\n");
  // The header gives 3 batches of 4 samples. Each batch takes the next two samples of each class,
  // so the first one holds 1 and 3 followed by 2 and 4.
  EXPECT_EQ(testing::read_text(dir.file("out_dir/batchwise_training_samples_batchsize4.csv")),
            "3\t4\n1\t3\t2\t4\t\n5\t7\t6\t8\t\n9\t11\t10\t12\t\n");
  // The full list is compared, so a checkpoint or a partial file left behind would fail here as
  // well as a missing result.
  EXPECT_EQ(
      output_files(),
      (std::vector<std::string>{
          "accuracy.ods", "batchwise_training_samples_batchsize4.csv", "class_sample_file.csv", "final_fantasy.csv",
          "final_parameters.csv", "initial_fantasy_particles.csv", "initial_parameters.csv", "inmat.txt", "outmat.txt",
          "predicted_test_energy_labels.txt", "predicted_test_energy_values.csv", "predicted_test_prob_labels.txt",
          "predicted_test_prob_values.csv", "predicted_train_energy_labels.txt", "predicted_train_energy_values.csv",
          "predicted_train_prob_labels.txt", "predicted_train_prob_values.csv", "pretraining.log"}));
  // This file lies in the run directory and not in out_dir, which is why the list above does not
  // have it.
  EXPECT_TRUE(testing::file_exists(dir.file("qrdecomp.R")));
  const auto report = testing::split_lines(testing::read_text(dir.file("out_dir/accuracy.ods")));
  // Epochs 0 to 100 give 101 lines, followed by an empty line and the training time.
  ASSERT_EQ(report.size(), 103u);
  EXPECT_EQ(report[0].substr(0, 8), "Epoch:0\t");
  EXPECT_EQ(report[100].substr(0, 10), "Epoch:100\t");
  EXPECT_EQ(report[101], "");
  EXPECT_EQ(report[102].substr(0, 14), "TrainingTime:\t");
  // 100 epochs of 3 batches, each with 4 samples and 4 particles, give 2400.
  EXPECT_EQ(mean_count_of("final_parameters.csv"), 3 * 100 * (4 + 4));
  const auto final_lines = testing::split_lines(testing::read_text(dir.file("out_dir/final_parameters.csv")));
  EXPECT_EQ(std::count(final_lines.back().begin(), final_lines.back().end(), '\t'), 100);
  EXPECT_EQ(testing::split_lines(testing::read_text(dir.file("out_dir/predicted_test_prob_labels.txt"))).size(), 101u);
}

TEST_F(Pipeline, ResumeAfterAKillFinishesNormally) {
  ASSERT_EQ(master(testing::tiny_configuration("generative", 0, "0.0002", "out_dir")).status, 0);  // batches only
  // The pretraining is started directly, because the master runs no stage for this model type. The
  // learning program needs the initial parameters it writes.
  ASSERT_EQ(
      testing::run_program(
          dir.file("greedy_layerwise_pretraining.out"),
          {"-k", "2",        "-n", "2",   "-h", "3",      "-c", "2",
           "-a", "arch.txt", "-r", "12",  "-g", "2",      "-p", "1",
           "-l", "0.05",     "-m", "0.5", "-w", "0.0002", "-b", "out_dir/batchwise_training_samples_batchsize4.csv",
           "-o", "out_dir"},
          dir.path())
          .status,
      0);

  // Start a fresh run and kill it once a few checkpoints exist.
  testing::controlled_run child(dir.file("learning_zornak.out"), learning_arguments(0), dir.path());
  // Waiting for a file, and not for a fixed time, makes the kill fall after epoch 5 on a slow
  // machine as well. The assertion fails if the run ends first.
  ASSERT_TRUE(child.run_until([&] { return testing::file_exists(dir.file("out_dir/parameters_epoch5.csv")); }))
      << "the run ended before it could be stopped";
  // The helper reports a death by signal as the negative signal number, which tells it apart from
  // an exit status.
  ASSERT_EQ(child.signal_and_wait(SIGKILL), -SIGKILL);

  // Resume from the newest checkpoint: no partial checkpoint is ever left in place.
  int newest = 0;
  // A checkpoint counts only if both of its files exist, since the kill can fall between the two.
  // The loop goes upwards, so the last match is the newest.
  for (int e = 1; e <= 100; ++e) {
    if (testing::file_exists(dir.file("out_dir/parameters_epoch" + std::to_string(e) + ".csv")) &&
        testing::file_exists(dir.file("out_dir/fantasy_epoch" + std::to_string(e) + ".csv"))) {
      newest = e;
    }
  }
  ASSERT_GE(newest, 5);
  // The count shows that the parameters belong to the epoch in the file name: for epoch 5 it must
  // be 120.
  EXPECT_EQ(mean_count_of("parameters_epoch" + std::to_string(newest) + ".csv"), newest * 3 * 8);
  const testing::command_result resumed =
      testing::run_program(dir.file("learning_zornak.out"), learning_arguments(newest), dir.path());
  ASSERT_EQ(resumed.status, 0) << resumed.output.substr(resumed.output.size() > 2000 ? resumed.output.size() - 2000
                                                                                     : 0);
  // The checkpoint holds the state at the end of its epoch, so the resumed run must begin with the
  // following one and not repeat it.
  EXPECT_EQ(resumed.output.find("Epoch " + std::to_string(newest) + ","), std::string::npos);
  EXPECT_NE(resumed.output.find("in epoch " + std::to_string(newest + 1) + ", batch number 1.....\n"),
            std::string::npos);
  // This is the count of an uninterrupted run: the batches before the kill and after it add up,
  // with none lost or counted twice.
  EXPECT_EQ(mean_count_of("final_parameters.csv"), 3 * 100 * 8);
  // A run that ends normally removes its checkpoints, including those the killed run left, and no
  // temporary file may remain either.
  for (const auto& name : output_files()) {
    EXPECT_EQ(name.find("_epoch"), std::string::npos) << name << " was not removed";
    EXPECT_EQ(name.find(".partial."), std::string::npos) << name;
  }
}

TEST_F(Pipeline, PretrainingNeverWritesNonFiniteParameters) {
  ASSERT_EQ(master(testing::tiny_configuration("generative", 0, "0.0002", "out_dir")).status, 0);  // batches only
  // The learning rate given as -L is close to the largest double, about 1.8e308, so a few updates
  // are enough to leave the finite range.
  const testing::command_result result = testing::run_program(
      dir.file("greedy_layerwise_pretraining.out"), {"-k", "2",
                                                     "-n", "2",
                                                     "-h", "3",
                                                     "-c", "2",
                                                     "-a", "arch.txt",
                                                     "-r", "12",
                                                     "-g", "2",
                                                     "-p", "3",
                                                     "-l", "0.05",
                                                     "-L", "1e308",
                                                     "-m", "0.5",
                                                     "-w", "0.0002",
                                                     "-b", "out_dir/batchwise_training_samples_batchsize4.csv",
                                                     "-o", "out_dir"},
      dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.output.ends_with(
      "59. ERROR file out_dir/initial_parameters.csv is not written: it would hold a value that is not finite..\n"))
      << result.output;
  // The values are checked before the file appears under its name, so a later stage cannot pick up
  // a broken one.
  EXPECT_FALSE(testing::file_exists(dir.file("out_dir/initial_parameters.csv")));
}

TEST_F(Pipeline, ResumedRunIsDeterministic) {
  ASSERT_EQ(master(testing::tiny_configuration("discriminative", 0, "0.0002", "out_dir")).status, 0);
  // Starting from epoch 97 leaves three epochs to train, enough to compare two runs without
  // training all hundred twice.
  checkpoint_from_final_files(97);
  // A run that finishes removes its checkpoint, so both files are kept in memory and written again
  // before each resume.
  const std::string parameters = testing::read_text(dir.file("out_dir/parameters_epoch97.csv"));
  const std::string particles = testing::read_text(dir.file("out_dir/fantasy_epoch97.csv"));
  std::string results[2];
  for (std::string& result : results) {
    testing::write_text(dir.file("out_dir/parameters_epoch97.csv"), parameters);
    testing::write_text(dir.file("out_dir/fantasy_epoch97.csv"), particles);
    ASSERT_EQ(testing::run_program(dir.file("learning_zornak.out"), learning_arguments(97), dir.path()).status, 0);
    result = testing::read_text(dir.file("out_dir/final_parameters.csv")) +
             testing::read_text(dir.file("out_dir/final_fantasy.csv"));
    // With the final files in place the directory would count as a finished run, and the second
    // resume would not start from the same situation as the first.
    fs::remove(dir.file("out_dir/final_parameters.csv"));
    fs::remove(dir.file("out_dir/final_fantasy.csv"));
  }
  EXPECT_EQ(results[0], results[1]);
}

TEST_F(Pipeline, ResumedConfigurationSkipsPretraining) {
  ASSERT_EQ(master(testing::tiny_configuration("discriminative", 0, "0.0002", "out_dir")).status, 0);
  // The master refuses what the learning program would, before pretraining
  // could replace the initial parameters of the run in the directory.
  const std::string initial = testing::read_text(dir.file("out_dir/initial_parameters.csv"));
  // The order of the rows matters. The first meets a finished run and the other two an interrupted
  // one, which is why the same starting_epoch 0 can expect two different messages.
  const std::pair<int, std::string> refusals[] = {
      {0,
       "39. ERROR output directory out_dir holds a finished run (final_parameters.csv and final_fantasy.csv): "
       "there is nothing to resume; to train again, use another output directory or move the final files, the "
       "report and the prediction files away..\n"},
      {0,
       "40. ERROR output directory out_dir holds the checkpoint of epoch 95 of an unfinished run: set "
       "starting_epoch 95 to resume it, or remove its checkpoints to start again..\n"},
      {94,
       "41. ERROR starting_epoch 94 is not the newest checkpoint in out_dir: the one of epoch 95 is; resume from "
       "it, or remove the checkpoints after epoch 94 first..\n"},
  };
  for (const auto& [starting_epoch, message] : refusals) {
    const testing::command_result refused =
        master(testing::tiny_configuration("discriminative", starting_epoch, "0.0002", "out_dir"));
    EXPECT_EQ(refused.status, 1);
    // The message must directly follow the printed settings, so no stage can have been started or
    // announced in between.
    EXPECT_TRUE(refused.output.ends_with("\noutput_path: out_dir\n" + message)) << refused.output;
    EXPECT_EQ(testing::read_text(dir.file("out_dir/initial_parameters.csv")), initial);
    // After the first refusal the finished run is turned into one that stopped at epoch 95, as the
    // next two rows need it.
    if (message.starts_with("39.")) checkpoint_from_final_files(95);
  }
  // The resumed run takes its parameters from the checkpoint. If it needed the initial ones, or
  // the pretraining ran again, the checks below would fail.
  fs::remove(dir.file("out_dir/initial_parameters.csv"));
  const testing::command_result result = master(testing::tiny_configuration("discriminative", 95, "0.0002", "out_dir"));
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("greedy_layerwise_pretraining"), std::string::npos);
  EXPECT_NE(result.output.find(" -t 95 "), std::string::npos);
  EXPECT_EQ(result.output.find("in epoch 95,"), std::string::npos);
  EXPECT_NE(result.output.find("in epoch 96, batch number 1.....\n"), std::string::npos);
  EXPECT_EQ(mean_count_of("final_parameters.csv"), 3 * 100 * 8);
  const auto report = testing::split_lines(testing::read_text(dir.file("out_dir/accuracy.ods")));
  // The last two lines are the empty one and the training time, so the five epochs trained here,
  // 96 to 100, stand at the third to the seventh line from the end.
  EXPECT_EQ(report[report.size() - 3].substr(0, 10), "Epoch:100\t");
  EXPECT_EQ(report[report.size() - 7].substr(0, 9), "Epoch:96\t");
}

// A run stopped between its two final files holds results a fresh start
// would cut back: the master refuses it before the pretraining or anything
// else runs, and leaves every file as it was.
TEST_F(Pipeline, MasterRefusesAFreshStartOverResults) {
  ASSERT_EQ(master(testing::tiny_configuration("discriminative", 0, "0.0002", "out_dir")).status, 0);
  // With only one of the two final files left the run does not count as finished, and without a
  // checkpoint there is nothing to resume. That is why message 47 is expected and not 39.
  fs::remove(dir.file("out_dir/final_fantasy.csv"));
  // Names and contents are taken together, so a file that was added, removed or changed makes the
  // two maps differ.
  const auto contents = [&] {
    std::map<std::string, std::string> files;
    for (const std::string& name : output_files()) files[name] = testing::read_text(dir.file("out_dir/" + name));
    return files;
  };
  const auto before = contents();
  const testing::command_result refused = master(testing::tiny_configuration("discriminative", 0, "0.0002", "out_dir"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.output.ends_with(
      "\noutput_path: out_dir\n47. ERROR output directory out_dir holds results of an earlier run "
      "(final_parameters.csv), which a fresh start would destroy; use another output directory, or move the final "
      "files, the reports and the prediction files away..\n"))
      << refused.output;
  // The maps are compared inside EXPECT_TRUE, so a failure prints the short text and not the
  // contents of every file.
  EXPECT_TRUE(contents() == before) << "a refused fresh start changed the output directory";
}

// A finished run whose checkpoints a kill left while they were removed: the
// master removes them and starts nothing, whatever starting_epoch says.
TEST_F(Pipeline, MasterFinishesACleanupCutShort) {
  ASSERT_EQ(master(testing::tiny_configuration("discriminative", 0, "0.0002", "out_dir")).status, 0);
  const std::vector<std::string> files = output_files();
  const std::string report = testing::read_text(dir.file("out_dir/accuracy.ods"));
  // 100 is the epoch of the leftover checkpoint, and 0 would otherwise ask for a fresh start. Both
  // must lead to the same cleanup.
  for (const int starting_epoch : {100, 0}) {
    SCOPED_TRACE("starting_epoch " + std::to_string(starting_epoch));
    // A finished run together with a checkpoint is what a kill during the removal leaves behind.
    // The two copies and the run state are the 3 files the message counts.
    fs::copy_file(dir.file("out_dir/final_parameters.csv"), dir.file("out_dir/parameters_epoch100.csv"));
    fs::copy_file(dir.file("out_dir/final_fantasy.csv"), dir.file("out_dir/fantasy_epoch100.csv"));
    testing::write_text(dir.file("out_dir/run_state_epoch100.txt"), "left by a kill\n");
    const testing::command_result result =
        master(testing::tiny_configuration("discriminative", starting_epoch, "0.0002", "out_dir"));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.output.ends_with(
        "\noutput_path: out_dir\noutput directory out_dir holds a finished run; removed the 3 checkpoint files its "
        "cleanup left\n"))
        << result.output;
    EXPECT_EQ(output_files(), files);
    // The report is unchanged, so the master removed files without training any further.
    EXPECT_EQ(testing::read_text(dir.file("out_dir/accuracy.ods")), report);
  }
  // The cleanup has left nothing to remove, so the same configuration now meets an ordinary
  // finished run and is refused.
  const testing::command_result refused =
      master(testing::tiny_configuration("discriminative", 100, "0.0002", "out_dir"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("\n39. ERROR output directory out_dir holds a finished run"), std::string::npos)
      << refused.output;
}

TEST_F(Pipeline, OtherModelTypesOnlyWriteTheBatches) {
  // The model type is compared with its case: with a capital D it is not the discriminative type,
  // and the master ends with success after writing the batches.
  const testing::command_result result = master(testing::tiny_configuration("Discriminative", 0, "0.0002", "out_dir"));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.output.ends_with("number of batches: 3..\nAlmost Done...\nDone.\n")) << result.output;
  EXPECT_EQ(output_files(),
            (std::vector<std::string>{"batchwise_training_samples_batchsize4.csv", "class_sample_file.csv"}));
}

TEST_F(Pipeline, FailedStagesEndTheMaster) {
  // A resumed configuration skips pretraining; the learning program refuses a
  // weight decay that reaches it as 0.000000.
  testing::command_result result = master(testing::tiny_configuration("discriminative", 5, "1e-7", "out_dir"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output.find("greedy_layerwise_pretraining"), std::string::npos);
  EXPECT_NE(result.output.find(" -t 5 -l 0.050000 -m 0.500000 -w 0.000000 "), std::string::npos);
  // The return code is the raw wait status, which holds the exit status in its second byte: an
  // exit with 1 is shown as 256.
  EXPECT_TRUE(result.output.ends_with(
      "1. ERROR in given input..\nReturn code: 256..\n2. ERROR Learning ZORNAK has exited abruptly..\n"))
      << result.output;

  // This removes the link in the run directory and not the program it points to, so the master
  // finds nothing to start.
  fs::remove(dir.file("greedy_layerwise_pretraining.out"));
  result = master(testing::tiny_configuration("discriminative", 0, "0.0002", "out_dir"));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.output.find("30. ERROR Greedy layerwise pretraining has exited abruptly..\n"), std::string::npos);

  // Without a configuration file the master stops at its own argument check, and the message is
  // all it prints.
  result = testing::run_program(dir.file("master_zornak"), {}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "1. ERROR input filename is to be given as input..\n");
}

TEST_F(Pipeline, EveryProgramPrintsItsUsageForHelpAndReadsNothing) {
  for (const char* program : {"master_zornak", "learning_zornak.out", "greedy_layerwise_pretraining.out"}) {
    // With other options too: --help wins before anything is read.
    const std::vector<std::string> arguments = std::string(program) == "master_zornak"
                                                   ? std::vector<std::string>{"--help"}
                                                   : std::vector<std::string>{"-o", "missing", "--help"};
    const testing::command_result result = testing::run_program(dir.file(program), arguments, dir.path());
    EXPECT_EQ(result.status, 0) << program;
    EXPECT_TRUE(result.output.starts_with(std::string("usage: ") + program + " ")) << result.output;
    EXPECT_NE(result.output.find("docs/messages.md"), std::string::npos) << program;
  }
  // The directory named by -o was not created either, so the options before --help had no effect.
  EXPECT_FALSE(fs::exists(dir.file("missing")));
}

// A program started by another one ends when that one ended before the
// program could ask to end with it (killed in the program's first moments):
// the process ZORNAK_PARENT_PID names is gone, or ended and not yet reaped.
// A process still there that is not the parent (an environment copied by
// hand) changes nothing.
TEST_F(Pipeline, ProgramsEndWhenTheProgramThatStartedThemHasEnded) {
  // The child has ended and been waited for, so its number no longer names a process. It leaves
  // with _exit() so that it runs none of the test program's cleanup, which belongs to the parent.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  testing::wait_for(gone);
  const pid_t unreaped = fork();
  if (unreaped == 0) _exit(0);
  siginfo_t ended{};
  // WNOWAIT waits for the end of the child but leaves it unreaped, so its number stays taken by a
  // process that has ended. An ordinary wait would turn this case into the first one.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(unreaped), &ended, WEXITED | WNOWAIT), 0);
  const pid_t other = fork();
  if (other == 0) {
    // This child stays alive until it is killed at the end, so its number names a running process
    // that did not start the programs under test.
    pause();
    _exit(0);
  }
  const struct {
    pid_t named;
    bool ends;
  } cases[] = {{gone, true}, {unreaped, true}, {other, false}};
  for (const char* program : {"master_zornak", "learning_zornak.out", "greedy_layerwise_pretraining.out"}) {
    for (const auto& c : cases) {
      // --help makes a program that is allowed to go on end at once with status 0, so the two
      // outcomes are easy to tell apart.
      const testing::command_result result = testing::run_program(dir.file(program), {"--help"}, dir.path(),
                                                                  {"ZORNAK_PARENT_PID=" + std::to_string(c.named)});
      if (c.ends) {
        EXPECT_EQ(result.status, -1) << program << " named " << c.named;
        // Not even the usage was printed, so the check of the parent comes before the options are
        // handled.
        EXPECT_EQ(result.output, "") << program;
      } else {
        EXPECT_EQ(result.status, 0) << program << " named " << c.named;
      }
    }
  }
  // The sleeping child would never end by itself. Both remaining children are then reaped, so the
  // test leaves no process behind.
  kill(other, SIGKILL);
  testing::wait_for(other);
  testing::wait_for(unreaped);
}

// The names and contents of the files of out_dir.
std::map<std::string, std::string> snapshot(const std::string& out) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(out))
    files[entry.path().filename()] = testing::read_text(entry.path());
  return files;
}

// A second master on a directory whose run is going (in its pretraining or
// its learning stage) is refused before it writes anything, whatever its
// configuration draws; the first run ends as if it had been alone.
TEST_F(Pipeline, SecondMasterIsRefusedBeforeItWritesAnything) {
  // The two masters differ only in rule_seed, which decides the validation samples drawn. If the
  // second one wrote its files, their contents would differ from those of the first and the
  // snapshots would show it.
  const std::string shared =
      testing::tiny_configuration("discriminative", 0, "0.0002", "out_dir") + "validation_share 0.25\n";
  testing::write_text(dir.file("first.txt"), shared + "rule_seed 3\n");
  testing::write_text(dir.file("second.txt"), shared + "rule_seed 5\n");
  // The output goes to a file because the test has to look for the start of each stage while the
  // run is still going.
  testing::controlled_run first(dir.file("master_zornak"), {"first.txt"}, dir.path(), dir.file("first.log"), true);
  for (const char* stage : {"./greedy_layerwise_pretraining.out", "./learning_zornak.out"}) {
    // The master prints the command of a stage when it starts it, so the name in the log shows
    // that the stage has been reached.
    ASSERT_TRUE(first.run_until([&] {
      return testing::read_text(dir.file("first.log")).find(stage) != std::string::npos;
    })) << testing::read_text(dir.file("first.log"));
    const std::map<std::string, std::string> before = snapshot(dir.file("out_dir"));
    const testing::command_result second = testing::run_program(dir.file("master_zornak"), {"second.txt"}, dir.path());
    EXPECT_EQ(second.status, 1) << stage;
    EXPECT_NE(second.output.find("38. ERROR output directory out_dir is in use by another run"), std::string::npos)
        << second.output;
    // The snapshots can be equal only if nothing writes to the directory between them, the first
    // run included.
    EXPECT_EQ(snapshot(dir.file("out_dir")), before) << "the second master wrote during " << stage;
    // A master that starts no stage writes the class sample and batch files
    // all the same: it is refused too.
    testing::write_text(dir.file("third.txt"),
                        testing::tiny_configuration("generative", 0, "0.0002", "out_dir") + "validation_share 0.4\n");
    const testing::command_result third = testing::run_program(dir.file("master_zornak"), {"third.txt"}, dir.path());
    EXPECT_EQ(third.status, 1) << stage;
    EXPECT_NE(third.output.find("38. ERROR output directory out_dir is in use by another run"), std::string::npos)
        << third.output;
    EXPECT_EQ(snapshot(dir.file("out_dir")), before) << "a master of no stage wrote during " << stage;
  }
  // The refused masters must not have disturbed the first one: it ends with status 0 and leaves a
  // finished directory.
  EXPECT_EQ(first.finish(), 0) << testing::read_text(dir.file("first.log"));
  EXPECT_TRUE(testing::finished(dir.file("out_dir")));
}

// A resume whose configuration draws other validation samples (another
// rule_seed) is refused before anything is written: its report would mix two
// validation sets, the second holding samples the run trained on. The
// learning program refuses another list beside a run state itself. With its
// own settings the run resumes from its run state and ends.
TEST_F(Pipeline, ResumeWithOtherValidationSamplesIsRefused) {
  const std::string share = "validation_share 0.25\n";
  testing::write_text(dir.file("first.txt"),
                      testing::tiny_configuration("discriminative", 0, "0.0002", "out_dir") + share + "rule_seed 3\n");
  const std::string out = dir.file("out_dir");
  // The run state has to be there as well as the checkpoint pair, because the last step resumes
  // from it. A kill between the files would otherwise leave a pair without its state.
  auto resumable = [&] {
    const int e = testing::newest_pair(out);
    return e >= 3 && testing::file_exists(out + "/run_state_epoch" + std::to_string(e) + ".txt");
  };
  {
    testing::controlled_run first(dir.file("master_zornak"), {"first.txt"}, dir.path(), dir.file("first.log"), true);
    ASSERT_TRUE(first.run_until(resumable)) << testing::read_text(dir.file("first.log"));
    EXPECT_EQ(first.signal_and_wait(SIGKILL), -SIGKILL);
    // Killing the master does not end its learning program in the same instant. Until every
    // process of the tree has ended, files may still change and the directory may still be in use.
    ASSERT_TRUE(testing::wait_until([&] { return testing::all_ended(first.tree_when_signalled()); }));
  }
  // Read only after all processes have ended, so no newer checkpoint can appear and make `t` out
  // of date.
  const int t = testing::newest_pair(out);
  const std::map<std::string, std::string> before = snapshot(out);
  const testing::command_result other =
      master(testing::tiny_configuration("discriminative", t, "0.0002", "out_dir") + share + "rule_seed 5\n");
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.output.find("48. ERROR validation_share 0.250000 with rule_seed 5 draws other validation samples "
                              "than the run in out_dir started with (its validation_samples.csv lists others)"),
            std::string::npos)
      << other.output;
  EXPECT_EQ(snapshot(out), before);
  // Without a share, the run would go on unvalidated: refused as well, before
  // the batches are made again.
  const testing::command_result unvalidated =
      master(testing::tiny_configuration("discriminative", t, "0.0002", "out_dir"));
  EXPECT_EQ(unvalidated.status, 1);
  EXPECT_NE(unvalidated.output.find("48. ERROR validation_share 0.000000 with rule_seed 1 draws other validation "
                                    "samples than the run in out_dir started with (its validation_samples.csv lists "
                                    "others)"),
            std::string::npos)
      << unvalidated.output;
  EXPECT_EQ(snapshot(out), before);

  // The run's list without its last sample: still no training sample.
  std::vector<std::string> list = testing::split_lines(testing::read_text(out + "/validation_samples.csv"));
  // The first line is the number of samples, so three lines mean at least two samples, and the
  // shortened list still holds one.
  ASSERT_GE(list.size(), 3u);
  list.pop_back();
  // The count in the header has to match the shorter list, or the file would be refused for its
  // form and not for its samples. A list of 4 lines has 3 samples, and becomes a header of 2 with
  // two samples.
  std::string shorter = std::to_string(list.size() - 1) + "\n";
  for (size_t k = 1; k < list.size(); ++k) shorter += list[k] + "\n";
  // The file lies outside out_dir, so the list of the run itself stays as it was for the last
  // resume.
  testing::write_text(dir.file("shorter.csv"), shorter);
  std::vector<std::string> arguments = learning_arguments(t);
  arguments.insert(arguments.end(), {"-V", "shorter.csv"});
  // The learning program is started directly, since the master would have drawn its own list and
  // never passed this one on.
  const testing::command_result refused = testing::run_program(dir.file("learning_zornak.out"), arguments, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("82. ERROR the run of the checkpoint of epoch " + std::to_string(t) +
                                " was validated on other samples than shorter.csv lists"),
            std::string::npos)
      << refused.output;

  // The same share and seed as at the start draw the same samples, so this resume is accepted
  // after all the refusals, which have left the directory usable.
  const testing::command_result own =
      master(testing::tiny_configuration("discriminative", t, "0.0002", "out_dir") + share + "rule_seed 3\n");
  EXPECT_EQ(own.status, 0) << own.output;
  EXPECT_NE(own.output.find("Resuming from the run state of epoch " + std::to_string(t)), std::string::npos);
  EXPECT_TRUE(testing::finished(out));
}

// A sample file whose header promises far more samples than it holds (a
// sparse file of the size they would take) is refused at the first row that
// is not there, without first taking the memory the header promises.
TEST_F(Pipeline, SampleFileHeaderPromisingMoreThanItHoldsTakesNoMemory) {
  ASSERT_EQ(master(testing::tiny_configuration("generative", 0, "0.0002", "out_dir")).status, 0);  // batches only
  constexpr long long samples = 10000000;  // 480 MB of values for both modalities, were they allocated
  testing::write_text(dir.file("train_m1.txt"), std::to_string(samples) + " 3 2\n1 2 3 1\n");
  // A row has three values and a label, and at one digit and one separator each it takes 8 bytes.
  // The file gets that size for all rows, 80 MB, so its length does not contradict the header;
  // only the first row has contents.
  fs::resize_file(dir.file("train_m1.txt"), samples * 4 * 2);
  std::vector<std::string> arguments = learning_arguments(0);
  // -r has to agree with the header, or the mismatch in the number of samples would be refused
  // before any row is read.
  for (size_t i = 0; i + 1 < arguments.size(); i += 2) {
    if (arguments[i] == "-r") arguments[i + 1] = std::to_string(samples);
  }
  const testing::command_result result = testing::run_program(dir.file("learning_zornak.out"), arguments, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.output.find("ERROR"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("train_m1.txt"), std::string::npos) << result.output;
  // The limit of 200 MB is well below the 480 MB of values, so memory taken in advance for all
  // samples would exceed it.
  EXPECT_LT(result.peak_memory_kb, 200 * 1024);
}

// A parameter file far smaller than the architecture's layers need is refused
// with the message of a file that ends early, before the model those layers
// claim (hundreds of megabytes here) is allocated.
TEST_F(Pipeline, ParameterFileTooSmallForTheArchitectureTakesNoMemory) {
  ASSERT_EQ(master(testing::tiny_configuration("generative", 0, "0.0002", "out_dir")).status, 0);  // batches only
  std::string architecture = testing::read_text(dir.file("arch.txt"));
  // Each key includes the layer's size as its last character, so finding it also confirms that the
  // tiny architecture still has the size this test replaces.
  for (const char* key : {"hidden_nodes_in_modality_1_layer_1 3", "hidden_nodes_in_modality_1_layer_2 3",
                          "hidden_nodes_in_modality_2_layer_1 3", "number_of_joint_hidden_nodes_layer_1 4"}) {
    const size_t at = architecture.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    // Only the last character of the key is replaced, turning a 3 or 4 into 3000. One matrix of
    // 3000 by 3000 doubles already takes 72 MB.
    architecture.replace(at + std::string(key).size() - 1, 1, "3000");
  }
  testing::write_text(dir.file("arch.txt"), architecture);
  std::string row;
  // A row is 100 values of nine characters and a newline, 901 bytes, so the loop below stops after
  // 1164 rows. The file is well formed and about 1 MB long, far too short for these layers.
  for (int k = 0; k < 100; ++k) row += "0.500000\t";
  std::string parameters;
  while (parameters.size() < (1 << 20)) parameters += row + "\n";
  testing::write_text(dir.file("out_dir/initial_parameters.csv"), parameters);
  const testing::command_result result =
      testing::run_program(dir.file("learning_zornak.out"), learning_arguments(0), dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.output.find("53. ERROR"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("initial_parameters.csv"), std::string::npos) << result.output;
  // Two of the large matrices would already exceed this limit, so the refusal has to come before
  // the model is allocated.
  EXPECT_LT(result.peak_memory_kb, 100 * 1024);
}

TEST_F(Pipeline, LearningProgramRefusesBadInputWithItsMessages) {
  // `change` is an option and its new value, and `message` is the end of the output it must lead
  // to.
  struct row {
    std::vector<std::string> change;
    std::string message;
  };
  // The numbers in some messages are pairs of the value found and the value given. For -c 3 the
  // sample file has 12 samples, 3 values and 2 classes, so 12 12 and 3 3 agree and only 2 3
  // differs.
  const std::vector<row> rows = {
      {{"-e", "9"}, "1. ERROR in given input..\n"},
      {{"-g", "3"}, "1. ERROR in given input..\n"},
      {{"-x", "1"}, "unrecognised input\n"},
      {{"-n", "3"}, "29. ERROR mismatch in number of modalities..2 3\n"},
      {{"-c", "3"}, "22. ERROR in sample file 12 12 3 3 2 3...\n"},
      {{"-b", "none.csv"}, "19. ERROR input batch file is not found none.csv...\n"},
      {{"-t", "7"},
       "Going to read parameters from file: out_dir/parameters_epoch7.csv.....\n"
       "11. ERROR fantasy partile file can not be found out_dir/parameters_epoch7.csv..\n"},
  };
  // This model type stops after writing the batches, which gives the learning program a valid
  // batch file. Each row then fails because of its own change and not because that file is
  // missing.
  ASSERT_EQ(master(testing::tiny_configuration("generative", 0, "0.0002", "out_dir")).status, 0);
  for (const row& r : rows) {
    std::vector<std::string> arguments = learning_arguments(0);
    bool replaced = false;
    for (size_t i = 0; i + 1 < arguments.size(); i += 2) {
      if (arguments[i] == r.change[0]) {
        arguments[i + 1] = r.change[1];
        replaced = true;
      }
    }
    // An option of the valid list is changed in place. One that is not in it, such as -x, is added
    // at the end with its value.
    if (!replaced) arguments.insert(arguments.end(), r.change.begin(), r.change.end());
    const testing::command_result result = testing::run_program(dir.file("learning_zornak.out"), arguments, dir.path());
    EXPECT_EQ(result.status, 1) << r.change[0];
    // Without this check, an output shorter than the message would make the unsigned subtraction
    // below wrap round, and substr() would throw instead of giving a readable failure.
    ASSERT_GE(result.output.size(), r.message.size()) << result.output;
    // Only the end of the output is compared, since the program may report progress before it
    // reaches the bad input.
    EXPECT_EQ(result.output.substr(result.output.size() - r.message.size()), r.message) << r.change[0];
  }
}

}  // namespace
}  // namespace zornak
