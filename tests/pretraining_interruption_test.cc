// Interrupted pretraining: a pretraining killed at any moment and started
// again ends with the initial parameters of one never killed. The program
// writes its one file at the end (a temporary file, then a rename) and a
// run starts over from its seed, so a killed run leaves the directory's
// parameter file as it found it; the master starts pretraining again when
// starting_epoch is 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/output_directory.h"
#include "tests/test_support.h"

namespace zornak {
namespace {

namespace fs = std::filesystem;

// Long enough to be stopped anywhere: every machine of the tiny model for
// `epochs` epochs.
std::vector<std::string> pretraining_arguments(const std::string& epochs) {
  return {"-k", "2",        "-n", "2",   "-h", "3",      "-c", "2",
          "-a", "arch.txt", "-r", "12",  "-g", "2",      "-p", epochs,
          "-l", "0.05",     "-m", "0.5", "-w", "0.0002", "-b", "out_dir/batchwise_training_samples_batchsize4.csv",
          "-o", "out_dir"};
}

bool log_holds(const std::string& path, const std::string& text) {
  return testing::file_exists(path) && testing::read_text(path).find(text) != std::string::npos;
}

TEST(PretrainingInterruption, KilledAnywhereAndStartedAgainEndsWithTheBytesOfARunNeverKilled) {
  testing::scratch_directory dir;
  ASSERT_EQ(testing::prepare_tiny_run(dir.path()), "");
  const std::string parameters = dir.file(std::string("out_dir/") + initial_parameters_name);
  const std::string log = dir.file(std::string("out_dir/") + pretraining_log_name);
  // An earlier run's file (one epoch), which a killed run must leave alone.
  const std::string earlier = testing::read_text(parameters);
  const std::vector<std::string> arguments = pretraining_arguments("4000");
  const testing::command_result whole = testing::run_program("greedy_layerwise_pretraining.out", arguments, dir.path());
  ASSERT_EQ(whole.status, 0) << whole.output;
  const std::string expected = testing::read_text(parameters);
  ASSERT_NE(expected, earlier);

  for (const char* moment :
       {"Pretraining modality 1 layer 1: epoch 3 of", "Pretraining modality 1 layer 2: epoch 2000 of",
        "Pretraining modality 2 layer 1: epoch 3999 of", "Pretraining joint layer 1: epoch 1 of",
        "Pretraining joint layer 1: epoch 4000 of"}) {
    SCOPED_TRACE(moment);
    testing::write_text(parameters, earlier);
    {
      testing::controlled_run run("greedy_layerwise_pretraining.out", arguments, dir.path());
      ASSERT_TRUE(run.run_until([&] { return log_holds(log, moment); }));
      ASSERT_EQ(run.signal_and_wait(SIGKILL), -SIGKILL);
    }
    EXPECT_EQ(testing::read_text(parameters), earlier);
    const testing::command_result again =
        testing::run_program("greedy_layerwise_pretraining.out", arguments, dir.path());
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(testing::read_text(parameters), expected);
  }
}

TEST(PretrainingInterruption, MasterKilledInPretrainingAndStartedAgainEndsAsARunNeverKilled) {
  testing::scratch_directory dir;
  for (const char* program : {"master_zornak", "learning_zornak.out", "greedy_layerwise_pretraining.out"}) {
    fs::create_symlink(testing::bin_dir() + "/" + program, dir.file(program));
  }
  testing::write_tiny_data(dir.path());
  std::string configuration = testing::tiny_configuration("discriminative", 0, "0.0002", "out_dir");
  // The sampled rule, seeded: the learning program's files are the same in
  // every run from the same initial parameters.
  configuration.replace(configuration.find("pretrain_epoch 2"), 16,
                        "pretrain_epoch 3000\ntraining_rule sampled\nrule_seed 3");
  testing::write_text(dir.file("config.txt"), configuration);
  fs::create_directory(dir.file("out_dir"));
  auto end_files = [&] {
    std::string files;
    for (const char* name : {initial_parameters_name, "final_parameters.csv", "final_fantasy.csv"}) {
      files += testing::read_text(dir.file(std::string("out_dir/") + name));
    }
    return files;
  };
  const testing::command_result whole = testing::run_program("master_zornak", {"config.txt"}, dir.path());
  ASSERT_EQ(whole.status, 0) << whole.output;
  const std::string expected = end_files();
  fs::remove_all(dir.file("out_dir"));
  fs::create_directory(dir.file("out_dir"));

  {
    testing::controlled_run run("master_zornak", {"config.txt"}, dir.path(), "", true);
    ASSERT_TRUE(run.run_until([&] {
      return log_holds(dir.file(std::string("out_dir/") + pretraining_log_name), "joint layer 1: epoch 5 of");
    }));
    ASSERT_EQ(run.signal_and_wait(SIGKILL), -SIGKILL);
    ASSERT_TRUE(testing::wait_until([&] { return testing::all_ended(run.tree_when_signalled()); }));
  }
  EXPECT_FALSE(testing::file_exists(dir.file(std::string("out_dir/") + initial_parameters_name)));
  const testing::command_result again = testing::run_program("master_zornak", {"config.txt"}, dir.path());
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(end_files(), expected);
}

}  // namespace
}  // namespace zornak
