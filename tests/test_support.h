// Helpers for the tests: scratch directories, small files, tiny models and
// running the real programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/layout.h"

namespace zornak::testing {

// Whether this build runs under the address sanitizer: its shadow memory
// leaves no room under an address-space limit (RLIMIT_AS, `ulimit -v`), so
// the tests of memory bounds are the other builds'.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitized = true;
#else
inline constexpr bool address_sanitized = false;
#endif
#else
inline constexpr bool address_sanitized = false;
#endif

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class scratch_directory {
 public:
  scratch_directory();
  ~scratch_directory();
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes `path` the working directory until the object goes away, however the
// test ends (a failed assertion returns early).
class scoped_working_directory {
 public:
  explicit scoped_working_directory(const std::string& path);
  ~scoped_working_directory();
  scoped_working_directory(const scoped_working_directory&) = delete;
  scoped_working_directory& operator=(const scoped_working_directory&) = delete;

 private:
  std::string previous_;
};

void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);
bool file_exists(const std::string& path);
std::vector<std::string> split_lines(const std::string& text);

// The message of the fatal_error that f throws; empty when it throws none.
std::string error_of(const std::function<void()>& f);

// An architecture built directly from its size tables.
architecture make_architecture(std::vector<int> visible, std::vector<std::vector<int>> modspec, std::vector<int> joint);

// Fills every learnable value and the running means with reproducible values
// in (-range, range), then refreshes the transposed weights.
void fill_parameters(parameter_set& params, unsigned seed, double range = 0.5);

struct command_result {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string output;
  long peak_memory_kb = 0;  // the program's largest resident size
};
// Runs a program of the build (its name in the build's bin folder) with the
// arguments, in working_directory, with the "NAME=value" entries of
// environment added to the test's own; standard output is captured.
command_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& working_directory, const std::vector<std::string>& environment = {});
// The samples of the tiny data set, the one data set of the tests that run
// the programs (and of the tiny_data program for the shell tests): two
// modalities of three values, training_samples training and six test samples
// of two classes ("{train,test}_m{1,2}.txt", "{train,test}_labels.txt" in
// dir).
void write_tiny_samples(const std::string& dir, int training_samples = 12);
// The tiny data set of the command-line tests: its samples and an
// architecture with both top layers on square matrices ("arch.txt").
void write_tiny_data(const std::string& dir);
// Its run configuration, and the options of the learning program for it.
std::string tiny_configuration(const std::string& model_type, int starting_epoch, const std::string& weight_decay,
                               const std::string& output_path);
std::vector<std::string> tiny_learning_arguments(int starting_epoch, const std::string& output_path = "out_dir");

// A tiny run directory: the tiny data in dir, and in dir/out_dir the batches
// of the master (for the tiny configuration with extra_keys after its 22
// keys) and the parameters of one epoch of pretraining. Empty when all went
// well, otherwise what failed.
[[nodiscard]] std::string prepare_tiny_run(const std::string& dir, const std::string& extra_keys = "");

// Checkpoints of an output directory: the pair of an epoch, the newest pair
// (-1: none), and a finished run (both final files).
bool has_pair(const std::string& out, int epoch);
int newest_pair(const std::string& out);
bool finished(const std::string& out);

// Starts a program of the build in working_directory, its standard output
// appended to log_path (nothing kept when empty), and returns at once.
pid_t start_program(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& working_directory, const std::string& log_path = "");
// Waits for a started program: its exit status, or -signal.
int wait_for(pid_t child);

// How long a test waits for a child of its own before it gives up: far beyond
// what any run of the tests takes on a slow, loaded machine, so that reaching
// it means a hang, never a slow machine.
inline constexpr std::chrono::seconds child_time_limit{600};

// A program of the build run under the test's control. It starts stopped
// and runs only while the test lets it; between two slices of running, the
// program (and with `whole_tree` every process it started) is stopped, so
// whatever the test checks then is still true when it signals the program.
// How fast or loaded the machine is changes how far a run gets in a slice,
// never whether the test sees the state it acts on: a kill lands exactly in
// the state the test saw, and a program that ended is reaped before anything
// is decided. Destroying the object kills what still runs and reaps it.
class controlled_run {
 public:
  controlled_run(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& working_directory, const std::string& log_path = "", bool whole_tree = false);
  ~controlled_run();
  controlled_run(const controlled_run&) = delete;
  controlled_run& operator=(const controlled_run&) = delete;

  // Lets the program run for about `seconds`, then stops it; false when it
  // ended meanwhile (its status is then known).
  bool run_for(double seconds);
  // Lets it run in short slices until `condition` holds, which is checked
  // only while the program is stopped; false when the program ended before
  // (the condition may then hold as well) or child_time_limit passed.
  bool run_until(const std::function<bool()>& condition);
  // Sends `signal` to the stopped program, lets every stopped process go on
  // and waits for the program's end: its exit status, or -signal. A program
  // that had ended keeps its status.
  int signal_and_wait(int signal);
  // Lets it go on to its end: its exit status, or -signal.
  int finish() { return signal_and_wait(0); }
  // The processes the program had started when it was last signalled.
  const std::vector<pid_t>& tree_when_signalled() const { return tree_; }
  bool ended() const { return ended_; }
  int status() const { return status_; }  // exit status, or -signal; once ended
  pid_t pid() const { return pid_; }

 private:
  void stop();
  void resume();
  bool reap(int options);
  pid_t pid_ = -1;
  bool whole_tree_ = false;
  std::vector<pid_t> tree_;
  bool ended_ = false;
  int status_ = 0;
};

// The processes descended from `root` (children, their children, ...).
std::vector<pid_t> descendants_of(pid_t root);
// True when none of the processes is alive any more (gone, or a zombie that
// no one has reaped).
bool all_ended(const std::vector<pid_t>& processes);
// Waits until condition() holds, looking every few milliseconds, at most
// child_time_limit; returns whether it holds. For states that other
// processes reach on their own (a program ending after its parent).
bool wait_until(const std::function<bool()>& condition);

std::string bin_dir();
std::string source_dir();

}  // namespace zornak::testing
