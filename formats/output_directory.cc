/*
 * Judges an output directory by the files in it and guards it with a lock. Epochs are parsed out
 * of file names, grouped into complete pairs, and combined with the presence of final files,
 * reports and prediction files to decide whether a run may start at a given epoch. Removal goes
 * through checkpoint_files, whose order keeps an interrupted removal harmless to the pairs that
 * remain. The state is read anew from the disk at each call, so an answer holds only as long as no
 * other process changes the directory; the lock at the end serves that purpose.
 */
#include "formats/output_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/text_io.h"
#include "formats/accuracy_report.h"

namespace zornak {

namespace fs = std::filesystem;

int epoch_in_name(const std::string& name, const std::string& prefix, const std::string& suffix) {
  // The size must exceed prefix and suffix together, which demands at least one character for the
  // epoch and keeps the two from overlapping in a short name. "parameters_epoch.csv" therefore
  // gives -1.
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return -1;
  }
  const std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
  // Nine digits fit an int without overflow. Leading zeros are refused so that an epoch has one
  // spelling: "0" passes, "07" does not.
  if (digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return -1;
  int epoch = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), epoch);
  // The number must fill the whole space between prefix and suffix, so "12b" is refused although
  // from_chars reads 12 from it.
  if (error != std::errc() || end != digits.data() + digits.size()) return -1;
  return epoch;
}

std::string prediction_file_name(const std::string& set, const std::string& rule, bool values) {
  return "predicted_" + set + "_" + rule + (values ? "_values.csv" : "_labels.txt");
}

std::optional<int> read_best_epoch(const std::string& path) {
  std::optional<text_reader> opened = text_reader::open(path);
  // A missing file and a wrong first word give the same empty result, so a caller that must tell
  // them apart checks for the file itself.
  if (!opened || opened->read_token() != "best_epoch") return std::nullopt;
  const std::string_view digits = opened->read_token();
  int epoch = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), epoch);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The criterion that chose the epoch may follow.
  if (!opened->at_end() && (opened->read_token() != "criterion" || opened->read_token().empty() || !opened->at_end())) {
    return std::nullopt;
  }
  return epoch;
}

namespace {

enum class record_file { report, labels, values };

// Whether the file holds a whole line after the records of its first
// evaluation (its first line; in a values file, the lines up to the first
// empty one), or a report's first line is not epoch 0's. A last line without
// its end is a record cut off and does not count.
bool holds_later_records(const fs::path& path, record_file kind) {
  // A file that cannot be opened makes the first getline fail, so a missing file counts as holding
  // no later records.
  std::ifstream in(path, std::ios::binary);
  std::string line;
  bool in_first_evaluation = true;
  // getline reaches the end of the file only when the last line has no newline; testing eof() is
  // what drops such a cut-off line.
  while (std::getline(in, line) && !in.eof()) {
    if (!in_first_evaluation) return true;
    if (kind == record_file::report && !line.starts_with("Epoch:0\t")) return true;
    // A report or labels file leaves its first evaluation after one line, so a second whole line
    // is a later record. A values file leaves it at the first empty line: three sample lines and
    // an empty one give false, and one more whole line gives true.
    in_first_evaluation = kind == record_file::values && !line.empty();
  }
  return false;
}

}  // namespace

// The order of the checks decides which file the refusal names: final files, then reports, then
// the best epoch, then prediction files.
std::string earlier_results(const std::string& directory) {
  const fs::path path(directory);
  std::error_code error;
  for (const char* name : {final_parameters_name, final_fantasy_name}) {
    if (fs::exists(path / name, error)) return name;
  }
  for (const char* name : {accuracy_report_name, validation_report_name}) {
    if (holds_later_records(path / name, record_file::report)) return name;
  }
  // The best validation epoch's parameters, kept beside the file naming it.
  if (fs::exists(path / best_epoch_name) && read_best_epoch((path / best_epoch_name).string()) != 0) {
    return best_epoch_name;
  }
  for (const char* set : {"train", "test"}) {
    for (const char* rule : {"prob", "energy"}) {
      for (const bool values : {true, false}) {
        const std::string name = prediction_file_name(set, rule, values);
        if (holds_later_records(path / name, values ? record_file::values : record_file::labels)) return name;
      }
    }
  }
  return "";
}

bool is_finished(const std::string& directory) {
  std::error_code error;
  const fs::path path(directory);
  return fs::exists(path / final_parameters_name, error) && fs::exists(path / final_fantasy_name, error);
}

std::vector<checkpoint> complete_checkpoints(const std::string& directory) {
  struct files_of_epoch {
    int kinds = 0;  // 1 (parameters) | 2 (fantasy)
    fs::file_time_type written = fs::file_time_type::min();
  };
  // The map is keyed by epoch, so the pairs come out in increasing order whatever the order of the
  // directory listing. checkpoint_epochs passes that order on, and find_starting_point_problem
  // relies on it.
  std::map<int, files_of_epoch> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    int epoch = checkpoint_parameters.epoch_in(name);
    int kind = 1;
    if (epoch < 0) {
      epoch = checkpoint_fantasy.epoch_in(name);
      kind = 2;
    }
    if (epoch < 0) continue;
    files_of_epoch& f = files[epoch];
    // The two kinds are separate bits, so only both files together give 3; parameters alone stay
    // at 1 and fantasy particles alone at 2.
    f.kinds |= kind;
    std::error_code time_error;
    // A time that cannot be read comes back as the smallest file time, so it cannot displace the
    // time of the other file.
    f.written = std::max(f.written, entry.last_write_time(time_error));
  }
  std::vector<checkpoint> pairs;
  for (const auto& [epoch, f] : files) {
    if (f.kinds == 3) pairs.push_back({epoch, f.written});
  }
  return pairs;
}

std::vector<int> checkpoint_epochs(const std::string& directory) {
  std::vector<int> epochs;
  for (const checkpoint& pair : complete_checkpoints(directory)) epochs.push_back(pair.epoch);
  return epochs;
}

std::vector<std::string> checkpoint_files(const std::string& directory) {
  // -1: names that carry no epoch ("parameters_epoch.csv", "fantasy_epoch01.csv").
  std::map<int, std::vector<std::string>> by_epoch;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    const bool state = checkpoint_run_state.matches(name);
    // matches is wider than epoch_in: it also takes names without a valid epoch, so that a removal
    // clears them too.
    if (!checkpoint_parameters.matches(name) && !checkpoint_fantasy.matches(name) && !state) continue;
    int epoch = checkpoint_parameters.epoch_in(name);
    if (epoch < 0) epoch = checkpoint_fantasy.epoch_in(name);
    if (epoch < 0) epoch = checkpoint_run_state.epoch_in(name);
    // epoch_in can return less than -1, since "parameters_epoch-5.csv" parses as -5. The max puts
    // such names in the -1 group, which the map places before epoch 0.
    by_epoch[std::max(epoch, -1)].push_back(name);
  }
  std::vector<std::string> names;
  for (auto& [epoch, of_epoch] : by_epoch) {
    // false sorts before true, so the run state comes last within its epoch and the names decide
    // the rest. Epoch 5 gives fantasy_epoch5.csv, parameters_epoch5.csv, run_state_epoch5.txt.
    std::sort(of_epoch.begin(), of_epoch.end(), [](const std::string& a, const std::string& b) {
      return std::make_pair(checkpoint_run_state.matches(a), a) < std::make_pair(checkpoint_run_state.matches(b), b);
    });
    names.insert(names.end(), of_epoch.begin(), of_epoch.end());
  }
  return names;
}

int remove_checkpoints(const std::string& directory) {
  int removed = 0;
  for (const std::string& name : checkpoint_files(directory)) {
    std::error_code error;
    // A file that cannot be removed, or is already gone, adds nothing to the count and does not
    // stop the loop.
    removed += fs::remove(fs::path(directory) / name, error) ? 1 : 0;
  }
  return removed;
}

bool is_finished_with_leftovers(const std::string& directory) {
  return is_finished(directory) && !checkpoint_files(directory).empty();
}

std::string removed_leftovers_text(int removed) {
  return "removed the " + std::to_string(removed) + (removed == 1 ? " checkpoint file" : " checkpoint files") +
         " its cleanup left";
}

std::string finish_cut_short_cleanup(const std::string& directory) {
  // Both final files must be there before anything is deleted: without them the checkpoints are
  // what an unfinished run resumes from.
  if (!is_finished_with_leftovers(directory)) return "";
  const int removed = remove_checkpoints(directory);
  return "output directory " + directory + " holds a finished run; " + removed_leftovers_text(removed) + "\n";
}

// The first matching problem wins. With a newest pair of epoch 30 and no final files, a start at 0
// is unfinished_run, a start at 20 is newer_checkpoint and a start at 30 is none. A start beyond
// the newest pair is not reported either.
starting_point_problem find_starting_point_problem(const std::string& directory, int starting_epoch) {
  using kind = starting_point_problem::kind;
  const std::vector<int> epochs = checkpoint_epochs(directory);
  const int newest = epochs.empty() ? -1 : epochs.back();
  if (is_finished(directory)) return {kind::finished_run, newest, ""};
  if (newest >= 0 && starting_epoch == 0) return {kind::unfinished_run, newest, ""};
  if (newest > starting_epoch) return {kind::newer_checkpoint, newest, ""};
  // A fresh start reaches this point only without a complete pair, so `newest` is -1 here. A
  // resume skips the search because results of the earlier epochs are expected beside its
  // checkpoint.
  if (starting_epoch == 0) {
    if (std::string found = earlier_results(directory); !found.empty()) {
      return {kind::earlier_results, newest, std::move(found)};
    }
  }
  return {kind::none, newest, ""};
}

void refuse_starting_point_problem(const std::string& directory, int starting_epoch,
                                   const starting_point_messages& messages) {
  using kind = starting_point_problem::kind;
  const starting_point_problem problem = find_starting_point_problem(directory, starting_epoch);
  const int newest = problem.newest;
  // The refusing cases have no break: they rely on fail throwing, and would run on into the next
  // case if it returned.
  switch (problem.what) {
    case kind::none: return;
    case kind::finished_run:
      fail(
          format_message("%d. ERROR output directory %s holds a finished run (final_parameters.csv and "
                         "final_fantasy.csv): there is nothing to resume; to train again, use another output "
                         "directory or move the final files, the report and the prediction files away..\n",
                         messages.finished_run, directory.c_str()));
    case kind::unfinished_run: {
      // Only the learning program's wording mentions -t; the master's user sets starting_epoch in
      // the configuration instead.
      const std::string resume_it = messages.names_option
                                        ? format_message("resume it with -t %d (starting_epoch %d)", newest, newest)
                                        : format_message("set starting_epoch %d to resume it", newest);
      fail(
          format_message("%d. ERROR output directory %s holds the checkpoint of epoch %d of an unfinished run: %s, or "
                         "remove its checkpoints to start again..\n",
                         messages.unfinished_run, directory.c_str(), newest, resume_it.c_str()));
    }
    case kind::newer_checkpoint: {
      const std::string not_newest =
          messages.names_option ? format_message("the checkpoint of epoch %d is not the newest", starting_epoch)
                                : format_message("starting_epoch %d is not the newest checkpoint", starting_epoch);
      fail(
          format_message("%d. ERROR %s in %s: the one of epoch %d is; resume from it, or remove the checkpoints after "
                         "epoch %d first..\n",
                         messages.newer_checkpoint, not_newest.c_str(), directory.c_str(), newest, starting_epoch));
    }
    case kind::earlier_results:
      fail(
          format_message("%d. ERROR output directory %s holds results of an earlier run (%s), which a fresh start "
                         "would destroy; use another output directory, or move the final files, the reports and the "
                         "prediction files away..\n",
                         messages.earlier_results, directory.c_str(), problem.found.c_str()));
  }
}

namespace {

// The descriptor named by inherited_lock_variable when it is open on
// `directory` itself; -1 otherwise (no such variable, or one copied by hand).
int inherited_lock(const std::string& directory) {
  const char* text = std::getenv(inherited_lock_variable);
  if (text == nullptr) return -1;
  int fd = -1;
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, fd);
  // The variable must hold a plain non-negative number and nothing after it; any other text counts
  // as no inherited lock.
  if (error != std::errc() || stop != end || fd < 0) return -1;
  struct stat inherited {};
  struct stat named {};
  if (::fstat(fd, &inherited) != 0 || ::stat(directory.c_str(), &named) != 0) return -1;
  // Device and inode together identify the directory, so a different spelling of the same path
  // still matches, and a descriptor number that now refers to something else is turned away.
  if (inherited.st_dev != named.st_dev || inherited.st_ino != named.st_ino) return -1;
  return fd;
}

}  // namespace

output_directory_lock::output_directory_lock(const std::string& directory) {
  if (const int inherited = inherited_lock(directory); inherited >= 0) {
    // The lock on this open directory is the starter's, and so this
    // process's; another open of the directory would find it busy.
    if (::flock(inherited, LOCK_EX | LOCK_NB) == 0) {
      // The duplicate shares the open directory and its lock with the inherited descriptor but
      // belongs to this object, so the destructor closes only the duplicate. Close-on-exec keeps
      // it from programs started later unless hand_down is called. If the duplication fails, the
      // normal open below is tried.
      fd_ = ::fcntl(inherited, F_DUPFD_CLOEXEC, 0);
      if (fd_ >= 0) return;
    }
  }
  // flock needs only an open descriptor, so read access to the directory is enough, and no lock
  // file appears among the results.
  fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // errno is read before close, which may overwrite it. Only EWOULDBLOCK means that another
    // holder has the lock; any other failure, such as a file system without flock, leaves the
    // directory unlocked and not busy.
    busy_ = errno == EWOULDBLOCK;
    ::close(fd_);
    fd_ = -1;
  }
}

std::string output_directory_lock::hand_down() const {
  if (fd_ < 0) return "";
  const int flags = ::fcntl(fd_, F_GETFD);
  // Only the close-on-exec bit is cleared. From then on every program this process starts inherits
  // the descriptor, and the lock lasts until the last copy of it is closed.
  if (flags < 0 || ::fcntl(fd_, F_SETFD, flags & ~FD_CLOEXEC) != 0) return "";
  return std::string(inherited_lock_variable) + "=" + std::to_string(fd_);
}

output_directory_lock::~output_directory_lock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace zornak
