// What an output directory holds between runs: checkpoint pairs, a finished
// run, a run in progress. The learning program and the master check it
// before they start anything; `zornak` reads the same rules for its status,
// reports and sweeps.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zornak {

// The epoch in "<prefix><epoch><suffix>" (decimal, no leading zeros); -1 for
// any other name.
[[nodiscard]] int epoch_in_name(const std::string& name, const std::string& prefix, const std::string& suffix);

// The files of a checkpoint of epoch e: "parameters_epoch<e>.csv",
// "fantasy_epoch<e>.csv" and their run state "run_state_epoch<e>.txt" (the
// epoch in decimal, no leading zeros).
struct epoch_file_name {
  const char* prefix;
  const char* suffix;
  [[nodiscard]] std::string of(long epoch) const { return prefix + std::to_string(epoch) + suffix; }
  // The epoch in a name of this kind; -1 for any other name.
  [[nodiscard]] int epoch_in(const std::string& name) const { return epoch_in_name(name, prefix, suffix); }
  // A name of this kind, with an epoch or not ("parameters_epoch.csv").
  [[nodiscard]] bool matches(const std::string& name) const {
    return name.starts_with(prefix) && name.ends_with(suffix);
  }
};
inline constexpr epoch_file_name checkpoint_parameters{"parameters_epoch", ".csv"};
inline constexpr epoch_file_name checkpoint_fantasy{"fantasy_epoch", ".csv"};
inline constexpr epoch_file_name checkpoint_run_state{"run_state_epoch", ".txt"};

// The files of the stages before training: the pretrained parameters, the
// training's first fantasy particles, and the master's class sample file.
inline constexpr const char* initial_parameters_name = "initial_parameters.csv";
inline constexpr const char* initial_fantasy_name = "initial_fantasy_particles.csv";
inline constexpr const char* class_sample_file_name = "class_sample_file.csv";

// The final files of a run. The learning program writes the parameters
// first and the fantasy particles last.
inline constexpr const char* final_parameters_name = "final_parameters.csv";
inline constexpr const char* final_fantasy_name = "final_fantasy.csv";
// The pretraining's output, each line after the second it was written in.
inline constexpr const char* pretraining_log_name = "pretraining.log";
// With a validation share: its report and the best epoch's parameters.
inline constexpr const char* validation_report_name = "validation.ods";
inline constexpr const char* best_parameters_name = "best_parameters.csv";
inline constexpr const char* best_epoch_name = "best_epoch.txt";
// The epoch that "best_epoch.txt" names; empty when it is missing or not of
// the form "best_epoch\t<e>", optionally followed by "\ncriterion\t<name>".
[[nodiscard]] std::optional<int> read_best_epoch(const std::string& path);

// A prediction file of the evaluations: "predicted_<set>_<rule>_values.csv"
// (a line per sample and an empty line per evaluation) or
// "predicted_<set>_<rule>_labels.txt" (a line per evaluation); set is "train"
// or "test", rule "prob" or "energy".
[[nodiscard]] std::string prediction_file_name(const std::string& set, const std::string& rule, bool values);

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

// The checkpoint files of the directory ("parameters_epoch*.csv",
// "fantasy_epoch*.csv", complete pairs or not, and their run states
// "run_state_epoch*.txt"), in the order a finished run removes them: oldest
// epoch first, within an epoch the pair before its run state, so that an
// interruption never leaves an older pair as the newest one.
[[nodiscard]] std::vector<std::string> checkpoint_files(const std::string& directory);

// Removes the checkpoint files in that order; returns how many went.
int remove_checkpoints(const std::string& directory);

// A finished run whose removal of its checkpoints was cut short (a kill):
// both final files and checkpoint files. The next run of the directory
// completes the removal and ends there; a finished run without leftovers is
// refused.
[[nodiscard]] bool is_finished_with_leftovers(const std::string& directory);

// Completes the cut-short removal of a finished run's checkpoints, which
// leaves the directory as a run never interrupted does, and returns the line
// that says so ("output directory D holds a finished run; removed the N
// checkpoint files its cleanup left"); changes nothing and returns an empty
// string for any other directory. The caller holds the directory's lock.
[[nodiscard]] std::string finish_cut_short_cleanup(const std::string& directory);

// "removed the N checkpoint files its cleanup left" (the end of that line).
[[nodiscard]] std::string removed_leftovers_text(int removed);

// Why a run starting from starting_epoch must not start in the directory.
struct starting_point_problem {
  enum class kind {
    none,
    finished_run,      // both final files are there
    unfinished_run,    // a fresh start beside checkpoints
    newer_checkpoint,  // a resume from a pair older than the newest
    earlier_results,   // a fresh start over results it would destroy
  };
  kind what = kind::none;
  int newest = -1;    // the newest complete pair's epoch, -1 when none
  std::string found;  // earlier_results: the first file that holds them
};
// The first file holding results that a fresh start would cut back or
// replace: a final file, or else a report, the best validation epoch or a
// prediction file holding more than the evaluation of epoch 0, which is all
// that a fresh start interrupted before its first checkpoint leaves. Empty
// when there is none.
[[nodiscard]] std::string earlier_results(const std::string& directory);

[[nodiscard]] starting_point_problem find_starting_point_problem(const std::string& directory, int starting_epoch);

// The message numbers of the refusals of a starting point, and whose words
// they are in: the master's name the configuration's starting_epoch, the
// learning program's its option -t as well.
struct starting_point_messages {
  int finished_run = 0;
  int unfinished_run = 0;
  int newer_checkpoint = 0;
  int earlier_results = 0;
  bool names_option = false;  // the learning program's words
};
// Refuses (fatal_error) a run starting from starting_epoch in the directory
// when find_starting_point_problem finds a problem, with the message of its
// kind.
void refuse_starting_point_problem(const std::string& directory, int starting_epoch,
                                   const starting_point_messages& messages);

// The variable through which a master hands the lock of its output directory
// to the stages it starts: the number of the inherited descriptor that holds it.
inline constexpr const char* inherited_lock_variable = "ZORNAK_DIRECTORY_LOCK_FD";

// An advisory lock on the directory itself, held while the object lives. A
// directory that cannot be opened is not locked and not busy. A process
// started by the lock's holder, which named the lock in its environment
// (hand_down), takes the same lock over: it is not busy for it.
class output_directory_lock {
 public:
  explicit output_directory_lock(const std::string& directory);
  ~output_directory_lock();
  output_directory_lock(const output_directory_lock&) = delete;
  output_directory_lock& operator=(const output_directory_lock&) = delete;
  // Another run holds the lock.
  bool busy() const { return busy_; }
  // Lets the programs this process starts inherit the lock: the descriptor
  // stays open across their start, and the result ("NAME=descriptor") goes
  // into their environment. Empty when the lock is not held.
  [[nodiscard]] std::string hand_down() const;

 private:
  int fd_ = -1;
  bool busy_ = false;
};

}  // namespace zornak
