// What an output directory holds between runs: checkpoint pairs, a finished
// run, a run in progress. The learning program and the master check it
// before they start anything; `zornak` reads the same rules for its status,
// reports and sweeps.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zornak {

// The epoch in "<prefix><epoch><suffix>" (decimal, no leading zeros); -1 for
// any other name.
[[nodiscard]] int epoch_in_name(const std::string& name, const std::string& prefix, const std::string& suffix);

// The final files of a run. The learning program writes the parameters
// first and the fantasy particles last.
inline constexpr const char* final_parameters_name = "final_parameters.csv";
inline constexpr const char* final_fantasy_name = "final_fantasy.csv";
// The pretraining's output, each line after the second it was written in.
inline constexpr const char* pretraining_log_name = "pretraining.log";

// A run is finished once both final files are there. A run stopped between
// the two is not: its newest checkpoint is still there, and resuming from it
// writes both files again.
[[nodiscard]] bool is_finished(const std::string& directory);

// A complete checkpoint pair ("parameters_epoch%d.csv" and
// "fantasy_epoch%d.csv" both present) and when its newer file was written.
struct checkpoint {
  int epoch = 0;
  std::filesystem::file_time_type written;
};
// The complete pairs, in increasing epoch order.
[[nodiscard]] std::vector<checkpoint> complete_checkpoints(const std::string& directory);
// Their epochs.
[[nodiscard]] std::vector<int> checkpoint_epochs(const std::string& directory);

// Why a run starting from starting_epoch must not start in the directory.
struct starting_point_problem {
  enum class kind {
    none,
    finished_run,      // both final files are there
    unfinished_run,    // a fresh start beside checkpoints
    newer_checkpoint,  // a resume from a pair older than the newest
  };
  kind what = kind::none;
  int newest = -1;  // the newest complete pair's epoch, -1 when none
};
[[nodiscard]] starting_point_problem find_starting_point_problem(const std::string& directory, int starting_epoch);

// An advisory lock on the directory itself, held while the object lives. A
// directory that cannot be opened is not locked and not busy.
class output_directory_lock {
 public:
  explicit output_directory_lock(const std::string& directory);
  ~output_directory_lock();
  output_directory_lock(const output_directory_lock&) = delete;
  output_directory_lock& operator=(const output_directory_lock&) = delete;
  // Another run holds the lock.
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

}  // namespace zornak
