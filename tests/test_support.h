// Helpers for the tests: scratch directories, small files, tiny models and
// running the real programs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "learning/model/error.h"
#include "learning/model/layout.h"

namespace zornak::testing {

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
};
// Runs a program of the build (its name in the build's bin folder) with the
// arguments, in working_directory, with the "NAME=value" entries of
// environment added to the test's own; standard output is captured.
command_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& working_directory, const std::vector<std::string>& environment = {});
// The tiny data set of the command-line tests: two modalities of three
// values, twelve training and six test samples of two classes, both top
// layers on square matrices ("arch.txt", "{train,test}_m{1,2}.txt",
// "{train,test}_labels.txt" in dir).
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

std::string bin_dir();
std::string source_dir();

}  // namespace zornak::testing
