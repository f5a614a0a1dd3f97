/*
 * Judges an output directory by the file names in it, and locks it. find_starting_point_problem
 * gets the complete checkpoint pairs from checkpoint_epochs, which uses epoch_in_name to take the
 * number out of a name. The lock is separate from these checks and is held until its object is
 * destroyed.
 */
#include "learning/model/output_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <string_view>

namespace zornak {

namespace fs = std::filesystem;

int epoch_in_name(const std::string& name, const std::string& prefix, const std::string& suffix) {
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return -1;
  }
  const std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
  // Nine digits fit an int without overflow. A leading zero is refused so that an epoch has one
  // spelling: 7 and 0 pass, 07 does not.
  if (digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return -1;
  int epoch = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), epoch);
  if (error != std::errc() || end != digits.data() + digits.size()) return -1;
  return epoch;
}

std::vector<int> checkpoint_epochs(const std::string& directory) {
  std::map<int, int> files;  // epoch -> 1 (parameters) | 2 (fantasy)
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    const int parameters = epoch_in_name(name, "parameters_epoch", ".csv");
    if (parameters >= 0) files[parameters] |= 1;
    const int fantasy = epoch_in_name(name, "fantasy_epoch", ".csv");
    if (fantasy >= 0) files[fantasy] |= 2;
  }
  std::vector<int> epochs;
  for (const auto& [epoch, kinds] : files) {
    // Both bits must be set, so an epoch with half a pair is left out. The map is sorted, so the
    // last element is the newest epoch.
    if (kinds == 3) epochs.push_back(epoch);
  }
  return epochs;
}

starting_point_problem find_starting_point_problem(const std::string& directory, int starting_epoch) {
  using kind = starting_point_problem::kind;
  const std::vector<int> epochs = checkpoint_epochs(directory);
  const int newest = epochs.empty() ? -1 : epochs.back();
  std::error_code error;
  if (fs::exists(directory + "/final_parameters.csv", error) && fs::exists(directory + "/final_fantasy.csv", error)) {
    return {kind::finished_run, newest};
  }
  // With newest 40, a start of 0 gives unfinished_run, 30 gives newer_checkpoint and 40 gives
  // none.
  if (newest >= 0 && starting_epoch == 0) return {kind::unfinished_run, newest};
  if (newest > starting_epoch) return {kind::newer_checkpoint, newest};
  return {kind::none, newest};
}

output_directory_lock::output_directory_lock(const std::string& directory) {
  // The lock belongs to the open file description; without O_CLOEXEC a program started by exec
  // would inherit it and keep the directory locked.
  fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // errno has to be read before close, which may change it.
    busy_ = errno == EWOULDBLOCK;
    ::close(fd_);
    fd_ = -1;
  }
}

output_directory_lock::~output_directory_lock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace zornak
