// `zornak sweep`: many runs of one base configuration over a grid of settings.
// A sweep directory holds one folder per combination (its run configuration,
// its architecture file with paths that work from the folder, links to the
// three programs and an output directory) and sweep.tsv, the list of the
// combinations in order. The folders run here, N at a time, or as the tasks
// of a Slurm array job; either way an interrupted run resumes from its newest
// checkpoint and a finished one is left alone.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "formats/parameter_file.h"
#include "runs/run_reader.h"

namespace zornak::tool {

// One line of a grid file: a run-configuration key and the values to try.
struct grid_axis {
  std::string key;
  std::vector<std::string> values;
};
// The most combinations a sweep holds (each a folder and a whole run).
inline constexpr std::size_t max_combinations = 10000;

// Reads a grid file: one `key value...` line per setting; empty lines and
// text after `#` are ignored. Fails with path:line on an unknown or repeated
// key, a key the sweep sets itself, a line without values, a value given
// twice, or more than max_combinations combinations.
std::vector<grid_axis> read_grid(const std::string& path);

// Every combination of the axes' values, the first axis varying slowest.
std::vector<std::vector<std::string>> grid_combinations(const std::vector<grid_axis>& axes);

// The folder of combination `index` (1-based): a number that keeps the order,
// then key-value pairs reduced to letters, digits, '.', '-' and '_'.
std::string combination_folder(int index, const std::vector<grid_axis>& axes, const std::vector<std::string>& values);

// The list of a sweep directory (sweep.tsv).
struct sweep_manifest {
  std::vector<std::string> keys;
  struct entry {
    std::string folder;
    std::vector<std::string> values;  // one per key
  };
  std::vector<entry> entries;
};
sweep_manifest read_manifest(const std::string& sweep_dir);

struct sweep_create_options {
  std::string grid;
  std::string configuration;  // the base run configuration
  std::string run_dir;        // where the base's relative paths start (default: the configuration's directory)
  std::string out_dir = "sweep";
  std::string programs;  // directory of the three programs (default: beside zornak)
  bool force = false;    // add to or rewrite an existing sweep directory
};
int run_sweep_create(const sweep_create_options& options, std::ostream& out);

// How far one combination is, from the files of its output directory.
struct combination_state {
  enum kind { not_started, stopped, finished, failed } state = not_started;
  int checkpoint = 0;         // newest complete checkpoint pair
  int evaluated = -1;         // newest epoch in accuracy.ods (-1: none)
  int exit_status = 0;        // of the last master run, when it failed
  double wall_seconds = 0;    // master runs started by the sweep, summed
  int last_epoch = MAXEPOCH;  // the run's last epoch, from its configuration
};
combination_state state_of(const std::string& folder);
// The run of a combination folder, with the master runs the sweep logged.
run_reading read_combination(const std::string& folder);
combination_state state_of(const run_reading& run);
std::string state_text(const combination_state& state);

struct sweep_run_options {
  std::string sweep_dir;
  int jobs = 1;
  int task = 0;       // 1-based: run only this combination (a Slurm array task); 0: all
  int interval = 30;  // seconds between progress tables
  int threads = 0;    // ZORNAK_THREADS of every run (0: the environment's, or cores / jobs)
};
// Returns 0 when every combination it ran finished, 1 when one failed, and
// 128 + the signal's number when it was stopped by SIGINT or SIGTERM (the
// runs in progress are stopped too and resume next time).
int run_sweep_run(const sweep_run_options& options, std::ostream& out, std::ostream& progress);

struct sweep_slurm_options {
  std::string sweep_dir;
  std::string job_name = "zornak-sweep";
  std::string time = "04:00:00";
  std::string memory = "2G";
  int cpus_per_task = 2;
  std::string partition;
  std::string account;
  int max_parallel = 0;  // at most this many tasks at once (0: no limit)
  bool submit = false;
  std::string sbatch = "sbatch";
};
// Writes <sweep_dir>/sweep.sbatch; with submit, hands it to sbatch from the
// sweep directory and prints the job id.
int run_sweep_slurm(const sweep_slurm_options& options, std::ostream& out, std::ostream& progress);

struct sweep_summary_options {
  std::string sweep_dir;
  std::string csv;   // default: <sweep_dir>/summary.csv
  std::string html;  // default: <sweep_dir>/summary.html
};
int run_sweep_summary(const sweep_summary_options& options, std::ostream& out);

}  // namespace zornak::tool
