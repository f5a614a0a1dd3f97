// `zornak sweep`: grid files, the folders of a sweep, local runs that resume
// after being stopped, the Slurm script and the summary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "formats/architecture_file.h"
#include "formats/output_directory.h"
#include "formats/run_configuration.h"
#include "tests/test_support.h"
#include "tests/tool_test_support.h"
#include "zornak/check.h"
#include "zornak/common.h"
#include "zornak/status.h"
#include "zornak/sweep.h"
#include "zornak/sweep_internal.h"

extern char** environ;

namespace zornak {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::scratch_directory;
using testing::tool_error_of;
using testing::write_text;

// A base run in dir/base: two modalities of three values, S training and 6
// test samples of two classes, two square layers per modality; its paths are
// relative to dir/base and lead to dir/data.
void write_base_run(const scratch_directory& dir, int S = 12) {
  fs::create_directories(dir.file("data"));
  fs::create_directories(dir.file("base/output"));
  testing::write_tiny_samples(dir.file("data"), S);
  std::string arch = "number_of_modalities 2\n";
  for (int m = 1; m <= 2; ++m) {
    const std::string k = std::to_string(m);
    arch += "visible_nodes_in_modality_" + k + " 3\nvisible_type_modality_" + k + " real\ntrain_file_modality_" + k +
            " ../data/train_m" + k + ".txt\ntest_file_modality_" + k + " ../data/test_m" + k +
            ".txt\nhidden_layers_in_modality_" + k + " 2\nhidden_nodes_in_modality_" + k +
            "_layer_1 3\nhidden_nodes_in_modality_" + k + "_layer_2 3\n";
  }
  arch += "number_of_joint_hidden_layers 1\nnumber_of_joint_hidden_nodes_layer_1 4\n";
  write_text(dir.file("base/arch.txt"), arch);
  write_text(dir.file("base/run_configuration.txt"),
             "Model_type discriminative\nmethod MF_PMC\nnumber_of_training_samples " + std::to_string(S) +
                 "\nnumber_of_test_samples 6\nnumber_of_classes 2\nnumber_of_generated_samples 0\n"
                 "number_of_fantasy_particles 4\nsteps 2\nnumber_of_modalities 2\nnumber_of_hidden_layers 3\n"
                 "number_of_max_modspec_hidden_layers 2\nbatchwise_class_sample 2\nendepoch 100\n"
                 "learning_rate 0.002\nmomentum 0.5\nweight_decay 0.0002\narchitecture_file arch.txt\n"
                 "train_label_file ../data/train_labels.txt\ntest_label_file ../data/test_labels.txt\n"
                 "output_path output\nstarting_epoch 0\npretrain_epoch 2\n");
}

tool::sweep_create_options create_options(const scratch_directory& dir, const std::string& grid) {
  write_text(dir.file("grid.txt"), grid);
  tool::sweep_create_options o;
  o.grid = dir.file("grid.txt");
  o.configuration = dir.file("base/run_configuration.txt");
  o.out_dir = dir.file("sweep");
  o.programs = testing::bin_dir();
  return o;
}

// ------------------------------------------------------------------ grid

TEST(ZornakSweepGrid, CombinationsInOrderAndFolderNames) {
  scratch_directory dir;
  write_text(dir.file("grid.txt"),
             "# settings to try\nbatchwise_class_sample 1 2   # per class\n\nlearning_rate 0.002 0.01 0.05\n"
             "steps 5\n");
  const std::vector<tool::grid_axis> axes = tool::read_grid(dir.file("grid.txt"));
  ASSERT_EQ(axes.size(), 3u);
  const auto combinations = tool::grid_combinations(axes);
  ASSERT_EQ(combinations.size(), 6u);
  EXPECT_EQ(combinations[0], (std::vector<std::string>{"1", "0.002", "5"}));
  EXPECT_EQ(combinations[1], (std::vector<std::string>{"1", "0.01", "5"}));
  EXPECT_EQ(combinations[5], (std::vector<std::string>{"2", "0.05", "5"}));
  // A setting shared by every combination is left out of the names.
  EXPECT_EQ(tool::combination_folder(2, axes, combinations[1]), "002_batchwise_class_sample-1_learning_rate-0.01");
  // Paths by their file name; nothing a shell or a file system would read.
  const std::vector<tool::grid_axis> paths = {{"architecture_file", {"../a b/wide arch.txt", "$(x)/n;m.txt"}}};
  EXPECT_EQ(tool::combination_folder(1, paths, {"../a b/wide arch.txt"}), "001_architecture_file-wide_arch");
  EXPECT_EQ(tool::combination_folder(12, paths, {"$(x)/n;m.txt"}), "012_architecture_file-n_m");
  EXPECT_EQ(tool::combination_folder(1000, paths, {".."}), "1000_architecture_file-_..");
}

TEST(ZornakSweepGrid, BadLinesNameTheLine) {
  scratch_directory dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"learning_rate 0.1\nlearnig_rate 0.2\n", "grid.txt:2: `learnig_rate` is not a run configuration key"},
      {"output_path a b\n", "grid.txt:1: `output_path` is set by the sweep"},
      {"starting_epoch 5\n", "`starting_epoch` is set by the sweep"},
      {"steps 1 2\nsteps 3\n", "grid.txt:2: `steps` is given twice"},
      {"steps\n", "`steps` needs at least one value"},
      {"steps 2 2\n", "`steps` lists 2 twice"},
      {"# nothing\n\n", "no settings"},
      {"steps 1 2 3 4 5 6 7 8 9 10\nmomentum 1 2 3 4 5 6 7 8 9 10\nlearning_rate 1 2 3 4 5 6 7 8 9 10\n"
       "weight_decay 1 2 3 4 5 6 7 8 9 10 11\n",
       "grid.txt:4: the grid has 11000 combinations up to this line, more than the 10000 a sweep holds"},
  };
  for (const auto& [grid, expected] : cases) {
    SCOPED_TRACE(grid);
    write_text(dir.file("grid.txt"), grid);
    const std::string error = tool_error_of([&] { tool::read_grid(dir.file("grid.txt")); });
    EXPECT_NE(error.find(expected), std::string::npos) << error;
  }
}

// --------------------------------------------------------------- folders

TEST(ZornakSweepCreate, BaseWithAPathHoldingWhiteSpaceIsRefusedBeforeAnyFolder) {
  scratch_directory dir;
  write_base_run(dir);
  std::string base = read_text(dir.file("base/run_configuration.txt"));
  const std::string from = "train_label_file ../data/";
  base.replace(base.find(from), from.size(), "train_label_file ../data dir/");
  write_text(dir.file("base/run_configuration.txt"), base);
  std::ostringstream out;
  const std::string error =
      tool_error_of([&] { tool::run_sweep_create(create_options(dir, "learning_rate 0.002 0.01\n"), out); });
  EXPECT_NE(error.find("`train_label_file` has more than one word, `../data dir/train_labels.txt`"), std::string::npos)
      << error;
  EXPECT_FALSE(fs::exists(dir.file("sweep")));
}

TEST(ZornakSweepCreate, FoldersRunFromWhereTheyAre) {
  scratch_directory dir;
  write_base_run(dir);
  tool::sweep_create_options o = create_options(dir, "batchwise_class_sample 1 3\nlearning_rate 0.002 0.01\n");
  std::ostringstream out;
  ASSERT_EQ(tool::run_sweep_create(o, out), 0) << out.str();
  const tool::sweep_manifest m = tool::read_manifest(dir.file("sweep"));
  EXPECT_EQ(m.keys, (std::vector<std::string>{"batchwise_class_sample", "learning_rate"}));
  ASSERT_EQ(m.entries.size(), 4u);
  EXPECT_EQ(m.entries[3].folder, "004_batchwise_class_sample-3_learning_rate-0.01");
  EXPECT_EQ(m.entries[3].values, (std::vector<std::string>{"3", "0.01"}));

  for (const tool::sweep_manifest::entry& e : m.entries) {
    SCOPED_TRACE(e.folder);
    const fs::path folder = fs::path(dir.path()) / "sweep" / e.folder;
    std::ostringstream echo;
    const run_configuration r = process_input_file((folder / "run_configuration.txt").string(), echo);
    EXPECT_EQ(std::to_string(r.batchwise_class_sample), e.values[0]);
    // The base had as many particles as its batch has samples: so does every combination.
    EXPECT_EQ(r.number_of_fantasy_particles, r.batch_size);
    EXPECT_EQ(r.output_path, "output");
    EXPECT_EQ(r.architecture_file, "architecture.txt");
    EXPECT_TRUE(fs::is_directory(folder / "output"));
    EXPECT_TRUE(fs::exists(folder / r.train_label_file));
    const architecture arch = read_architecture_file((folder / "architecture.txt").string(), 2, 2, 1);
    EXPECT_TRUE(fs::exists(folder / arch.train_file[1]));
    EXPECT_TRUE(fs::exists(folder / arch.test_file[0]));
    EXPECT_TRUE(fs::exists(folder / "master_zornak"));
  }
  EXPECT_NE(out.str().find("wrote 4 combination(s)"), std::string::npos) << out.str();

  // An optional key that the base does not name can be a grid key too: it
  // goes after the 22.
  tool::sweep_create_options optional = create_options(dir, "validation_share 0 0.25\n");
  optional.out_dir = dir.file("optional");
  ASSERT_EQ(tool::run_sweep_create(optional, out), 0) << out.str();
  EXPECT_TRUE(read_text(dir.file("optional/002_validation_share-0.25/run_configuration.txt"))
                  .ends_with("pretrain_epoch 2\nvalidation_share 0.25\n"));

  // An existing sweep is not rewritten without --force.
  EXPECT_NE(tool_error_of([&] { tool::run_sweep_create(o, out); }).find("give --force"), std::string::npos);
  // A value that a program would refuse stops the sweep before anything runs.
  o = create_options(dir, "weight_decay 0.0002 1e-7\n");
  o.out_dir = dir.file("refused");
  const std::string error = tool_error_of([&] { tool::run_sweep_create(o, out); });
  EXPECT_NE(error.find("combination 002_weight_decay-1e-7 would not run"), std::string::npos) << error;
  EXPECT_NE(error.find("0.000000"), std::string::npos) << error;
}

// ------------------------------------------------------------ local runs

// Local runs of dir/sweep, one thread each.
tool::sweep_run_options run_options(const scratch_directory& dir, int jobs = 1, int interval = 0) {
  tool::sweep_run_options r;
  r.sweep_dir = dir.file("sweep");
  r.jobs = jobs;
  r.threads = 1;
  r.interval = interval;
  return r;
}

TEST(ZornakSweepRun, RunsEveryCombinationOnceThenSummarizes) {
  scratch_directory dir;
  write_base_run(dir);
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_sweep_create(create_options(dir, "learning_rate 0.002 0.01\nsteps 2\n"), out), 0);
  const tool::sweep_run_options r = run_options(dir, 2, 1);
  ASSERT_EQ(tool::run_sweep_run(r, out, progress), 0) << out.str() << progress.str();
  EXPECT_NE(progress.str().find("2 finished, 0 running"), std::string::npos) << progress.str();
  for (const char* folder : {"001_learning_rate-0.002", "002_learning_rate-0.01"}) {
    SCOPED_TRACE(folder);
    EXPECT_NE(out.str().find(std::string(folder) + ": finished"), std::string::npos) << out.str();
    EXPECT_NE(read_text(dir.file("sweep/" + std::string(folder) + "/output/accuracy.ods")).find("TrainingTime:"),
              std::string::npos);
    EXPECT_EQ(tool::state_of(dir.file("sweep/" + std::string(folder))).state, tool::combination_state::finished);
  }
  // Again: nothing to do.
  std::ostringstream again;
  ASSERT_EQ(tool::run_sweep_run(r, again, progress), 0);
  EXPECT_NE(again.str().find("001_learning_rate-0.002: finished, skipped"), std::string::npos) << again.str();
  EXPECT_EQ(again.str().find("starting"), std::string::npos) << again.str();

  tool::sweep_summary_options s;
  s.sweep_dir = dir.file("sweep");
  std::ostringstream table;
  ASSERT_EQ(tool::run_sweep_summary(s, table), 0);
  const std::vector<std::string> lines = testing::split_lines(table.str());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1].substr(0, 6), "folder");
  EXPECT_NE(lines[1].find("best_test_probability"), std::string::npos);
  EXPECT_NE(lines[2].find("0.002"), std::string::npos);
  EXPECT_NE(lines[2].find("finished"), std::string::npos);
  const std::vector<std::string> csv = testing::split_lines(read_text(dir.file("sweep/summary.csv")));
  ASSERT_EQ(csv.size(), 3u);
  EXPECT_EQ(csv[0],
            "folder,learning_rate,steps,status,criterion,chosen_epoch,validation_value,chosen_test_probability,"
            "chosen_test_energy,best_test_probability,best_epoch_probability,best_test_energy,best_epoch_energy,"
            "last_epoch,last_test_probability,last_test_energy,wall_time");
  const std::vector<std::string> second = tool::split(csv[2], ',');
  EXPECT_EQ(second[0], "002_learning_rate-0.01");
  EXPECT_EQ(second[2], "2");
  EXPECT_EQ(second[3], "finished");
  EXPECT_EQ(second[4], "");      // no validation share: no chosen model
  EXPECT_EQ(second[13], "100");  // last epoch
  const std::string html = read_text(dir.file("sweep/summary.html"));
  EXPECT_EQ(std::count(html.begin(), html.end(), '\n') > 10, true);
  size_t charts = 0;
  for (size_t at = html.find("<svg"); at != std::string::npos; at = html.find("<svg", at + 1)) ++charts;
  EXPECT_EQ(charts, 2u);
}

struct started_program {
  pid_t pid = 0;
};

// Starts `zornak ARGS` with its output in log_path.
started_program start_zornak(const std::vector<std::string>& arguments, const std::string& log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string program = testing::bin_dir() + "/zornak";
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  started_program p;
  EXPECT_EQ(posix_spawn(&p.pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return p;
}

// A program's end as a shell shows it: the exit status, or 128 + the signal.
int exit_code(int status) { return status < 0 ? 128 - status : status; }

int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A sweep stopped by SIGTERM while its run is between checkpoints: the run
// stops with it, and the next `sweep run` resumes from the newest complete
// checkpoint pair and finishes.
TEST(ZornakSweepRun, StoppedSweepResumesFromTheNewestCheckpoint) {
  scratch_directory dir;
  write_base_run(dir, 120);  // about 3 s: long enough to be stopped half-way
  std::ostringstream out;
  ASSERT_EQ(tool::run_sweep_create(create_options(dir, "learning_rate 0.002\n"), out), 0);
  const std::string folder = dir.file("sweep/001_learning_rate-0.002");
  testing::controlled_run sweep(testing::bin_dir() + "/zornak",
                                {"sweep", "run", dir.file("sweep"), "--jobs", "1", "--threads", "1"}, dir.path(),
                                dir.file("first.log"), true);
  // The parameter file is the last of a checkpoint: with it the pair of
  // epoch 3 is complete.
  ASSERT_TRUE(sweep.run_until([&] { return fs::exists(folder + "/output/parameters_epoch3.csv"); }))
      << read_text(dir.file("first.log"));
  EXPECT_EQ(exit_code(sweep.signal_and_wait(SIGTERM)), 128 + SIGTERM) << read_text(dir.file("first.log"));
  EXPECT_NE(read_text(dir.file("first.log")).find("stopped; it resumes from its newest checkpoint"), std::string::npos)
      << read_text(dir.file("first.log"));

  // The learning program was stopped too: nothing runs in the folder any
  // more, so nothing is written.
  EXPECT_TRUE(testing::wait_until([&] { return testing::all_ended(sweep.tree_when_signalled()); }));
  EXPECT_FALSE(output_directory_lock(folder + "/output").busy());
  const tool::combination_state stopped = tool::state_of(folder);
  ASSERT_EQ(stopped.state, tool::combination_state::stopped) << tool::state_text(stopped);
  ASSERT_GE(stopped.checkpoint, 3);
  ASSERT_LT(stopped.checkpoint, 100);
  EXPECT_FALSE(fs::exists(folder + "/output/final_parameters.csv"));

  const started_program resumed =
      start_zornak({"sweep", "run", dir.file("sweep"), "--threads", "1"}, dir.file("second.log"));
  EXPECT_EQ(wait_for(resumed.pid), 0) << read_text(dir.file("second.log"));
  const std::string log = read_text(dir.file("second.log"));
  EXPECT_NE(log.find("resuming from epoch " + std::to_string(stopped.checkpoint)), std::string::npos) << log;
  EXPECT_NE(read_text(folder + "/run_configuration_resume.txt")
                .find("starting_epoch " + std::to_string(stopped.checkpoint) + "\n"),
            std::string::npos);
  EXPECT_EQ(tool::state_of(folder).state, tool::combination_state::finished);
  // The master's log shows the learning program started at the checkpoint, without pretraining.
  const std::string master_log = read_text(folder + "/master.log");
  EXPECT_EQ(std::count(master_log.begin(), master_log.end(), '\n') > 0, true);
  EXPECT_NE(master_log.find(" -t " + std::to_string(stopped.checkpoint) + " "), std::string::npos) << master_log;
}

// A sweep killed outright (SIGKILL: a job's time limit, an out-of-memory kill)
// takes its runs with it: no master or learning program of it stays behind
// holding its folder.
TEST(ZornakSweepRun, SweepKilledOutrightLeavesNoRunBehind) {
  scratch_directory dir;
  write_base_run(dir, 120);
  std::ostringstream out;
  ASSERT_EQ(tool::run_sweep_create(create_options(dir, "learning_rate 0.002 0.003\n"), out), 0);
  const std::vector<std::string> outputs = {dir.file("sweep/001_learning_rate-0.002/output"),
                                            dir.file("sweep/002_learning_rate-0.003/output")};
  testing::controlled_run sweep(testing::bin_dir() + "/zornak",
                                {"sweep", "run", dir.file("sweep"), "--jobs", "2", "--threads", "1"}, dir.path(),
                                dir.file("sweep.log"), true);
  auto learning = [&](const std::string& output) { return fs::exists(output + "/fantasy_epoch1.csv"); };
  ASSERT_TRUE(sweep.run_until([&] { return learning(outputs[0]) && learning(outputs[1]); }))
      << read_text(dir.file("sweep.log"));
  EXPECT_EQ(sweep.signal_and_wait(SIGKILL), -SIGKILL);

  // Each learning program holds its output folder's lock while it lives.
  auto running = [&](const std::string& output) { return output_directory_lock(output).busy(); };
  EXPECT_TRUE(testing::wait_until([&] { return testing::all_ended(sweep.tree_when_signalled()); }));
  for (const std::string& output : outputs) {
    EXPECT_FALSE(running(output)) << output;
    EXPECT_FALSE(fs::exists(output + "/final_parameters.csv")) << output;
  }
}

// A sweep killed while its masters (or their stages) are just starting, the
// moment each program first shows among its processes, before it could ask
// to end with its parent: every one of them ends too, and nothing holds a
// folder or finishes a run.
TEST(ZornakSweepRun, SweepKilledAsItsProgramsStartLeavesNoRunBehind) {
  for (const char* program : {"master_zornak", "greedy_layerwise_pretraining.out", "learning_zornak.out"}) {
    for (int trial = 0; trial < 3; ++trial) {
      SCOPED_TRACE(std::string(program) + ", trial " + std::to_string(trial));
      scratch_directory dir;
      write_base_run(dir, 120);
      std::ostringstream out;
      ASSERT_EQ(tool::run_sweep_create(create_options(dir, "learning_rate 0.002 0.003\n"), out), 0);
      testing::controlled_run sweep(testing::bin_dir() + "/zornak",
                                    {"sweep", "run", dir.file("sweep"), "--jobs", "2", "--threads", "1"}, dir.path(),
                                    dir.file("sweep.log"), true);
      auto started = [&] {
        for (pid_t p : testing::descendants_of(sweep.pid())) {
          if (read_text("/proc/" + std::to_string(p) + "/cmdline").find(program) != std::string::npos) return true;
        }
        return false;
      };
      ASSERT_TRUE(sweep.run_until(started)) << read_text(dir.file("sweep.log"));
      EXPECT_EQ(sweep.signal_and_wait(SIGKILL), -SIGKILL);
      EXPECT_TRUE(testing::wait_until([&] { return testing::all_ended(sweep.tree_when_signalled()); }))
          << "a process started by the sweep outlived it";
      for (const char* folder : {"sweep/001_learning_rate-0.002", "sweep/002_learning_rate-0.003"}) {
        // Nothing holds the folder or its output (a program started in the
        // moment the sweep was killed ends on its own), and no run went on
        // to its end.
        const std::string lock = dir.file(folder) + "/" + tool::lock_name;
        EXPECT_TRUE(testing::wait_until([&] {
          const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
          const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
          ::close(fd);
          return free && !output_directory_lock(dir.file(folder) + "/output").busy();
        })) << folder;
        EXPECT_FALSE(fs::exists(dir.file(folder) + "/output/final_parameters.csv")) << folder;
      }
      if (HasFailure()) return;
    }
  }
}

// A sweep that ends by an error while it holds a folder (its master can not
// be started) gives back what it took: SIGINT and SIGTERM end the process
// again, and the folder's lock is free.
TEST(ZornakSweepRun, ErrorReleasesTheStopSignalsAndTheLock) {
  scratch_directory dir;
  write_base_run(dir);
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_sweep_create(create_options(dir, "learning_rate 0.002\n"), out), 0);
  const std::string folder = dir.file("sweep/001_learning_rate-0.002");
  fs::remove(folder + "/master_zornak");
  struct sigaction before_interrupt {
  }, before_terminate{};
  sigaction(SIGINT, nullptr, &before_interrupt);
  sigaction(SIGTERM, nullptr, &before_terminate);

  tool::sweep_run_options r;
  r.sweep_dir = dir.file("sweep");
  r.interval = 0;
  EXPECT_EQ(tool_error_of([&] { static_cast<void>(tool::run_sweep_run(r, out, progress)); }),
            folder + "/master_zornak can not be started: No such file or directory");

  struct sigaction interrupt {
  }, terminate{};
  sigaction(SIGINT, nullptr, &interrupt);
  sigaction(SIGTERM, nullptr, &terminate);
  EXPECT_EQ(interrupt.sa_handler, before_interrupt.sa_handler);
  EXPECT_EQ(terminate.sa_handler, before_terminate.sa_handler);
  const int fd = ::open((folder + "/" + tool::lock_name).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the folder's lock is still held";
  ::close(fd);
}

// `zornak run` stopped by SIGTERM or SIGINT passes the signal on to its
// master, which runs in a process group of its own, and ends as the master
// ends; killed outright (SIGKILL), its master ends with it. Either way the
// master and the stage it runs go, and the run does not go on to its end.
TEST(ZornakRun, StoppedOrKilledRunLeavesNoProgramBehind) {
  for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    scratch_directory dir;
    write_base_run(dir, 120);
    for (const char* program : tool::program_names) {
      fs::create_symlink(testing::bin_dir() + "/" + program, dir.file("base/") + program);
    }
    testing::controlled_run run(testing::bin_dir() + "/zornak", {"run", "run_configuration.txt", "--interval", "0.05"},
                                dir.file("base"), dir.file("run.log"), true);
    // The learning program runs: the master and its stage are there.
    ASSERT_TRUE(run.run_until([&] { return fs::exists(dir.file("base/output/fantasy_epoch1.csv")); }))
        << read_text(dir.file("run.log"));
    const int status = run.signal_and_wait(signal);
    EXPECT_EQ(exit_code(status), 128 + signal) << read_text(dir.file("run.log"));
    if (signal != SIGKILL) {
      EXPECT_NE(read_text(dir.file("run.log")).find("master_zornak ended with status " + std::to_string(128 + signal)),
                std::string::npos)
          << read_text(dir.file("run.log"));
    }
    EXPECT_GE(run.tree_when_signalled().size(), 2U);  // the master and the learning program
    EXPECT_TRUE(testing::wait_until([&] { return testing::all_ended(run.tree_when_signalled()); }))
        << "a program started by zornak run outlived it";
    // A threaded program's main thread shows as ended while its other
    // threads still hold its files for a moment: the lock goes with the last.
    EXPECT_TRUE(testing::wait_until([&] { return !output_directory_lock(dir.file("base/output")).busy(); }))
        << "the output directory stays locked";
    EXPECT_FALSE(fs::exists(dir.file("base/output/final_parameters.csv")));
    if (HasFailure()) return;
  }
}

// A folder whose lock another process holds is skipped, and the sweep says
// which process holds it.
TEST(ZornakSweepRun, FolderInUseIsSkippedNamingItsHolder) {
  scratch_directory dir;
  write_base_run(dir);
  std::ostringstream out;
  ASSERT_EQ(tool::run_sweep_create(create_options(dir, "learning_rate 0.002\n"), out), 0);
  const std::string lock = dir.file("sweep/001_learning_rate-0.002/") + tool::lock_name;
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const started_program sweep = start_zornak({"sweep", "run", dir.file("sweep")}, dir.file("sweep.log"));
  wait_for(sweep.pid);
  ::close(fd);
  const std::string log = read_text(dir.file("sweep.log"));
  EXPECT_NE(log.find("001_learning_rate-0.002: running elsewhere (its lock is held by process " +
                     std::to_string(getpid()) + " ("),
            std::string::npos)
      << log;
}

// A sweep of one combination, run to its end.
void run_finished_sweep(const scratch_directory& dir, const tool::sweep_run_options& r, std::ostringstream& out,
                        std::ostringstream& progress) {
  write_base_run(dir);
  ASSERT_EQ(tool::run_sweep_create(create_options(dir, "learning_rate 0.002\n"), out), 0);
  ASSERT_EQ(tool::run_sweep_run(r, out, progress), 0) << out.str();
}

// A run killed after final_parameters.csv and before final_fantasy.csv: its
// report already ends with the training time, and its checkpoint of epoch 100
// is still there. Every program and command calls it unfinished: `status` and
// `sweep summary` show epoch 100 of 100 done, the learning program would
// resume it rather than refuse a finished run, and `sweep run` retries it
// from the checkpoint, which writes the same final files.
TEST(ZornakSweepRun, RunKilledBetweenTheTwoFinalFilesIsRetried) {
  scratch_directory dir;
  std::ostringstream out, progress;
  const tool::sweep_run_options r = run_options(dir);
  ASSERT_NO_FATAL_FAILURE(run_finished_sweep(dir, r, out, progress));
  const std::string folder = dir.file("sweep/001_learning_rate-0.002");
  const std::string output = folder + "/output";
  const std::string parameters = read_text(output + "/final_parameters.csv");
  const std::string fantasy = read_text(output + "/final_fantasy.csv");
  // The directory as the kill leaves it: the pair of epoch 100 is removed
  // only after both final files are written.
  write_text(output + "/parameters_epoch100.csv", parameters);
  fs::rename(output + "/final_fantasy.csv", output + "/fantasy_epoch100.csv");
  ASSERT_NE(read_text(output + "/accuracy.ods").find("TrainingTime:"), std::string::npos);
  EXPECT_FALSE(is_finished(output));

  EXPECT_EQ(find_starting_point_problem(output, 100).what, starting_point_problem::kind::none);
  EXPECT_EQ(find_starting_point_problem(output, 0).what, starting_point_problem::kind::unfinished_run);
  std::ostringstream status;
  tool::status_options so;
  so.output_dir = output;
  ASSERT_EQ(tool::run_status(so, status), 0);
  EXPECT_NE(status.str().find("epoch 100 of 100 done"), std::string::npos) << status.str();
  EXPECT_EQ(status.str().find("finished"), std::string::npos) << status.str();
  EXPECT_NE(status.str().find("to write the final files from epoch 100"), std::string::npos) << status.str();
  EXPECT_EQ(tool::state_of(folder).state, tool::combination_state::stopped);
  std::ostringstream table;
  tool::sweep_summary_options summary;
  summary.sweep_dir = dir.file("sweep");
  ASSERT_EQ(tool::run_sweep_summary(summary, table), 0);
  EXPECT_NE(table.str().find("epoch 100 of 100 done"), std::string::npos) << table.str();

  std::ostringstream again;
  ASSERT_EQ(tool::run_sweep_run(r, again, progress), 0) << again.str();
  EXPECT_EQ(again.str().find("finished, skipped"), std::string::npos) << again.str();
  EXPECT_NE(again.str().find("resuming from epoch 100"), std::string::npos) << again.str();
  EXPECT_TRUE(is_finished(output));
  EXPECT_EQ(read_text(output + "/final_parameters.csv"), parameters);
  EXPECT_EQ(read_text(output + "/final_fantasy.csv"), fantasy);
  EXPECT_FALSE(fs::exists(output + "/parameters_epoch100.csv"));
  EXPECT_EQ(tool::state_of(folder).state, tool::combination_state::finished);
}

// A finished run whose checkpoints a kill left while they were removed is
// finished: status and check say so, and the next sweep run removes them and
// counts the run as finished.
TEST(ZornakSweepRun, FinishedRunWithLeftoverCheckpointsIsCleanedUp) {
  scratch_directory dir;
  std::ostringstream out, progress;
  const tool::sweep_run_options r = run_options(dir);
  ASSERT_NO_FATAL_FAILURE(run_finished_sweep(dir, r, out, progress));
  const std::string folder = dir.file("sweep/001_learning_rate-0.002");
  const std::string output = folder + "/output";
  fs::copy_file(output + "/final_fantasy.csv", output + "/fantasy_epoch99.csv");
  fs::copy_file(output + "/final_parameters.csv", output + "/parameters_epoch100.csv");
  fs::copy_file(output + "/final_fantasy.csv", output + "/fantasy_epoch100.csv");
  write_text(output + "/run_state_epoch100.txt", "left by a kill\n");
  EXPECT_EQ(tool::state_of(folder).state, tool::combination_state::finished);

  std::ostringstream status;
  tool::status_options so;
  so.output_dir = output;
  ASSERT_EQ(tool::run_status(so, status), 0);
  EXPECT_NE(status.str().find("finished: 100 epochs"), std::string::npos) << status.str();
  EXPECT_NE(status.str().find("finished with leftovers: the run's cleanup was cut short and left 4 checkpoint files"),
            std::string::npos)
      << status.str();
  std::ostringstream check;
  EXPECT_EQ(tool::run_check({folder + "/run_configuration.txt", folder}, check), 0) << check.str();
  EXPECT_NE(check.str().find("note: output directory " + output +
                             " holds a finished run with 4 checkpoint files its "
                             "cleanup left: the next run of it removes them and ends with status 0"),
            std::string::npos)
      << check.str();

  std::ostringstream again;
  ASSERT_EQ(tool::run_sweep_run(r, again, progress), 0) << again.str();
  EXPECT_NE(again.str().find("001_learning_rate-0.002: finished; removed the 4 checkpoint files its cleanup left\n"),
            std::string::npos)
      << again.str();
  EXPECT_TRUE(checkpoint_files(output).empty());
  EXPECT_TRUE(is_finished(output));
  std::ostringstream quiet;
  ASSERT_EQ(tool::run_sweep_run(r, quiet, progress), 0) << quiet.str();
  EXPECT_NE(quiet.str().find("001_learning_rate-0.002: finished, skipped\n"), std::string::npos) << quiet.str();
  std::ostringstream clean_status;
  ASSERT_EQ(tool::run_status(so, clean_status), 0);
  EXPECT_EQ(clean_status.str().find("leftovers"), std::string::npos) << clean_status.str();
}

TEST(ZornakSweepRun, FailedRunIsReportedAndTheOthersGoOn) {
  scratch_directory dir;
  write_base_run(dir);
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_sweep_create(create_options(dir, "learning_rate 0.002 0.01\n"), out), 0);
  // A test file breaks after the checks: every run fails, each is reported.
  fs::remove(dir.file("data/test_m2.txt"));
  write_text(dir.file("data/test_m2.txt"), "6 3 2\n1 2\n");
  const tool::sweep_run_options r = run_options(dir);
  EXPECT_EQ(tool::run_sweep_run(r, out, progress), 1);
  EXPECT_NE(out.str().find("001_learning_rate-0.002: failed with exit status"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("002_learning_rate-0.01: failed"), std::string::npos) << out.str();
  EXPECT_EQ(tool::state_of(dir.file("sweep/001_learning_rate-0.002")).state, tool::combination_state::failed);
  tool::sweep_summary_options s;
  s.sweep_dir = dir.file("sweep");
  std::ostringstream table;
  ASSERT_EQ(tool::run_sweep_summary(s, table), 0);
  EXPECT_NE(table.str().find("failed (exit 1)"), std::string::npos) << table.str();
}

// The summary ranks the combinations by the model each chose on its
// validation share: the lowest validation cross-entropy first, a run without
// a validation share last; the chosen model's test accuracy beside it.
TEST(ZornakSweepSummary, RanksByTheValidationCriterion) {
  scratch_directory dir;
  fs::create_directories(dir.file("sweep"));
  write_text(dir.file("sweep/sweep.tsv"), "folder\tclass_warmup\n001_a\t1\n002_b\t5\n003_c\t10\n");
  auto write_run = [&](const std::string& folder, const std::string& validation, int best) {
    const std::string out = dir.file("sweep/" + folder + "/output");
    fs::create_directories(out);
    std::string accuracy;
    // Fields: training and test by energy, then by probability; the test
    // set has 2 + e of 6 right at epoch e.
    for (int e = 0; e <= 2; ++e) {
      const double test = (2 + e) * 100.0 / 6;
      accuracy += format_message("Epoch:%d\t50.000000\t6\t12\t%lf\t%d\t6\t50.000000\t6\t12\t%lf\t%d\t6\n", e, test,
                                 2 + e, test, 2 + e);
    }
    write_text(out + "/accuracy.ods", accuracy);
    if (validation.empty()) return;
    write_text(out + "/validation.ods", validation);
    write_text(out + "/best_epoch.txt", format_message("best_epoch\t%d\ncriterion\tcross_entropy\n", best));
  };
  write_run("001_a", "Epoch:0\t50.000000\t2\t4\t50.000000\t2\t4\t0.600000000\t0.6\n", 0);
  write_run("002_b", "", -1);
  write_run("003_c",
            "Epoch:0\t50.000000\t2\t4\t50.000000\t2\t4\t0.700000000\t0.7\n"
            "Epoch:1\t25.000000\t1\t4\t50.000000\t2\t4\t0.500000000\t0.7\n",
            1);
  tool::sweep_summary_options s;
  s.sweep_dir = dir.file("sweep");
  std::ostringstream table;
  ASSERT_EQ(tool::run_sweep_summary(s, table), 0);
  const std::vector<std::string> csv = testing::split_lines(read_text(dir.file("sweep/summary.csv")));
  ASSERT_EQ(csv.size(), 4u);
  const std::vector<std::string> first = tool::split(csv[1], ','), second = tool::split(csv[2], ','),
                                 third = tool::split(csv[3], ',');
  EXPECT_EQ(first[0], "003_c");
  EXPECT_EQ(std::vector<std::string>(first.begin() + 3, first.begin() + 8),
            (std::vector<std::string>{"cross_entropy", "1", "0.500000", "50.00", "50.00"}));
  EXPECT_EQ(second[0], "001_a");
  EXPECT_EQ(second[5], "0.600000");
  EXPECT_EQ(third[0], "002_b");
  EXPECT_EQ(third[3], "");
}

// ----------------------------------------------------------------- slurm

TEST(ZornakSweepSlurm, ScriptQuotesPathsAndRefusesOddDirectives) {
  scratch_directory dir;
  write_base_run(dir);
  std::ostringstream out, progress;
  tool::sweep_create_options c = create_options(dir, "learning_rate 0.002 0.01 0.05\n");
  c.out_dir = dir.file("it's a $(sweep)");
  ASSERT_EQ(tool::run_sweep_create(c, out), 0) << out.str();
  tool::sweep_slurm_options o;
  o.sweep_dir = c.out_dir;
  o.max_parallel = 2;
  o.partition = "short";
  ASSERT_EQ(tool::run_sweep_slurm(o, out, progress), 0);
  const std::string script = read_text(c.out_dir + "/sweep.sbatch");
  EXPECT_EQ(script.substr(0, 12), "#!/bin/bash\n");
  EXPECT_NE(script.find("\n#SBATCH --array=1-3%2\n"), std::string::npos) << script;
  EXPECT_NE(script.find("\n#SBATCH --partition=short\n"), std::string::npos) << script;
  EXPECT_NE(script.find("\n#SBATCH --cpus-per-task=2\n"), std::string::npos) << script;
  EXPECT_NE(script.find(" sweep run '" + fs::absolute(dir.file("it")).string() + "'\\''s a $(sweep)' --task"),
            std::string::npos)
      << script;

  // bash reads the directory back as one word, unexpanded.
  write_text(dir.file("words.sh"), "printf '%s\\n' " + tool::shell_quote(c.out_dir) + "\n");
  const testing::command_result echo = testing::run_program("/bin/bash", {dir.file("words.sh")}, dir.path());
  EXPECT_EQ(echo.output, c.out_dir + "\n");

  for (const char* bad : {"1:00:00\n#SBATCH --x", "two words", ""}) {
    o.time = bad;
    EXPECT_NE(tool_error_of([&] { tool::run_sweep_slurm(o, out, progress); }).find("--time"), std::string::npos);
  }
  // Submitting without sbatch says so.
  o.time = "01:00:00";
  o.submit = true;
  o.sbatch = dir.file("no-sbatch-here");
  EXPECT_NE(tool_error_of([&] { tool::run_sweep_slurm(o, out, progress); }).find("can not be started"),
            std::string::npos);
}

}  // namespace
}  // namespace zornak
