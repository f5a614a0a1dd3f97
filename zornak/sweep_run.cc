// `zornak sweep run`: the combinations of a sweep on this machine, N at a
// time, each master in its own folder and process group; what a run has left
// decides whether it is skipped, resumed from a checkpoint or started.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <thread>
#include <utility>

#include "core/child_process.h"
#include "core/text_io.h"
#include "formats/accuracy_report.h"
#include "formats/output_directory.h"
#include "formats/parameter_file.h"
#include "formats/result_files.h"
#include "formats/run_configuration.h"
#include "runs/run_reader.h"
#include "zornak/common.h"
#include "zornak/run_text.h"
#include "zornak/sweep.h"
#include "zornak/sweep_internal.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

long now_seconds() { return static_cast<long>(std::time(nullptr)); }

void append_log(const fs::path& folder, const std::string& line) {
  const std::string path = (folder / log_name).string();
  if (!append_to_file(path, line + "\n")) fail_tool(path + " can not be written");
}

// A folder's lock while the object lives; not held when another process
// holds it. The master of the folder and the programs it starts inherit the
// descriptor, so the lock lasts as long as any of them runs, even when this
// program is gone.
class folder_lock {
 public:
  explicit folder_lock(const fs::path& folder)
      : fd_(::open((folder / lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) fail_tool((folder / lock_name).string() + " can not be opened: " + std::strerror(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) release();
  }
  folder_lock(folder_lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  folder_lock& operator=(folder_lock&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;
  ~folder_lock() { release(); }

  [[nodiscard]] bool held() const { return fd_ >= 0; }
  [[nodiscard]] int descriptor() const { return fd_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The processes that hold a folder's lock open (a master and the program it
// runs), as "1234 (master_zornak), 1240 (learning_zornak)"; empty where the
// system does not show them.
std::string lock_holders(const fs::path& folder) {
  std::error_code ec;
  const fs::path lock = fs::canonical(folder / lock_name, ec);
  if (ec) return "";
  std::string holders;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_error;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_error)) {
      std::error_code link_error;
      if (fs::read_symlink(fd.path(), link_error) != lock) continue;
      std::string name;
      std::ifstream(process.path() / "comm") >> name;
      holders += (holders.empty() ? "" : ", ") + pid + " (" + name + ")";
      break;
    }
  }
  return holders;
}

bool held_elsewhere(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / lock_name, ec) && !folder_lock(folder).held();
}

// Completes the removal of the checkpoints that a kill left beside a finished
// run, with the folder's lock and its output directory's held; how that is
// said, empty when nothing was left or another process holds a lock.
std::string finish_cut_short_cleanup_in(const fs::path& folder) {
  const std::string output = (folder / "output").string();
  if (!is_finished_with_leftovers(output)) return "";
  const folder_lock lock(folder);
  if (!lock.held()) return "";
  const output_directory_lock output_lock(output);
  if (output_lock.busy() || !is_finished_with_leftovers(output)) return "";
  return "; " + removed_leftovers_text(remove_checkpoints(output));
}

struct running_run {
  pid_t pid = 0;
  folder_lock lock;
  size_t entry = 0;
  long started = 0;
};

// Starts ./master_zornak CONFIG in the folder, in a process group of its own,
// standard output and error appended to master.log. Only this master
// inherits its folder's lock, and it ends with this sweep, however the sweep
// ends.
pid_t start_master(const fs::path& folder, const std::string& configuration, int threads, const folder_lock& lock) {
  const std::string program = (folder / "master_zornak").string();
  child_command command{
      {program, configuration}, folder.string(), (folder / master_log_name).string(), {}, lock.descriptor()};
  if (threads > 0) command.environment_entries.push_back("ZORNAK_THREADS=" + std::to_string(threads));
  pid_t pid = 0;
  if (const int error = start_child(command, pid)) fail_tool(program + " can not be started: " + std::strerror(error));
  return pid;
}

// The status text of a wait status: an exit code, or 128 + the signal.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

std::string percent(double value) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(2) << value;
  return s.str();
}

void progress_table(const sweep_manifest& m, const fs::path& dir, const std::vector<size_t>& chosen,
                    std::ostream& progress) {
  int counts[5] = {0, 0, 0, 0, 0};
  std::ostringstream lines;
  size_t width = 0;
  for (size_t i : chosen) width = std::max(width, m.entries[i].folder.size());
  for (size_t i : chosen) {
    const fs::path folder = dir / m.entries[i].folder;
    const run_reading run = read_combination(folder.string());
    const combination_state s = state_of(run);
    const bool running = s.state != combination_state::finished && held_elsewhere(folder);
    ++counts[running ? 4 : s.state];
    lines << "  " << std::left << std::setw(static_cast<int>(width)) << m.entries[i].folder << "  "
          << (!running          ? state_text(s)
              : s.evaluated < 0 ? std::string("running: pretraining")
                                : "running: epoch " + std::to_string(std::max(s.checkpoint, s.evaluated)) + " of " +
                                      std::to_string(s.last_epoch) + " done");
    if (const std::vector<accuracy_line>& r = run.accuracy.lines; !r.empty()) {
      lines << "; test accuracy " << percent(r.back().test_probability) << " / " << percent(r.back().test_energy)
            << " % (probability / energy)";
    }
    lines << "\n";
  }
  progress << "sweep " << dir.string() << ": " << counts[combination_state::finished] << " finished, " << counts[4]
           << " running, " << counts[combination_state::stopped] << " stopped, "
           << counts[combination_state::not_started] << " not started, " << counts[combination_state::failed]
           << " failed\n"
           << lines.str() << std::flush;
}

}  // namespace

bool is_fresh(const std::string& folder) {
  const fs::path output = fs::path(folder) / "output";
  std::error_code ec;
  return !fs::exists(output / accuracy_report_name, ec) && !fs::exists(output / final_parameters_name, ec) &&
         complete_checkpoints(output.string()).empty();
}

run_reading read_combination(const std::string& folder) {
  const fs::path f = folder;
  return read_run((f / "output").string(), configured_plan((f / configuration_name).string()), (f / log_name).string());
}

combination_state state_of(const std::string& folder) { return state_of(read_combination(folder)); }

combination_state state_of(const run_reading& run) {
  combination_state s;
  s.checkpoint = run.newest_checkpoint();
  s.evaluated = run.evaluated();
  s.exit_status = run.runs.exit_status;
  s.wall_seconds = run.runs.wall_seconds;
  s.last_epoch = run.last_epoch;
  switch (run.phase) {
    case run_phase::finished:
      s.state = combination_state::finished;
      if (s.wall_seconds == 0 && run.accuracy.training_time_ms) {
        s.wall_seconds = static_cast<double>(*run.accuracy.training_time_ms) / 1000.0;
      }
      break;
    case run_phase::failed: s.state = combination_state::failed; break;
    // Whether it still runs is the folder's lock's to say.
    case run_phase::training:
    case run_phase::stopped: s.state = combination_state::stopped; break;
    case run_phase::not_started:
    case run_phase::pretraining: s.state = combination_state::not_started; break;
  }
  return s;
}

std::string state_text(const combination_state& s) {
  switch (s.state) {
    case combination_state::finished: return "finished";
    case combination_state::failed:
      return "failed (exit " + std::to_string(s.exit_status) + ") at epoch " + std::to_string(s.checkpoint);
    case combination_state::stopped:
      return "epoch " + std::to_string(std::max(s.checkpoint, s.evaluated)) + " of " + std::to_string(s.last_epoch) +
             " done";
    case combination_state::not_started: break;
  }
  return "not started";
}

namespace {

// The combinations to run: all, or the one of a task.
std::vector<size_t> chosen_combinations(const sweep_run_options& o, const sweep_manifest& m) {
  std::vector<size_t> chosen;
  if (o.task > 0) {
    if (static_cast<size_t>(o.task) > m.entries.size()) {
      fail_tool("task " + std::to_string(o.task) + ": the sweep has " + std::to_string(m.entries.size()) +
                " combination(s)");
    }
    chosen.push_back(static_cast<size_t>(o.task - 1));
  } else {
    for (size_t i = 0; i < m.entries.size(); ++i) chosen.push_back(i);
  }
  return chosen;
}

// ZORNAK_THREADS of every run: as given, else the environment's (0), else
// the cores shared among the jobs.
int threads_per_run(const sweep_run_options& o) {
  if (o.threads != 0 || std::getenv("ZORNAK_THREADS") != nullptr) return o.threads;
  const unsigned cores = std::thread::hardware_concurrency();
  return std::max(1, static_cast<int>(cores == 0 ? 1 : cores) / o.jobs);
}

// The folder's configuration with starting_epoch set to the checkpoint, as
// the resume configuration; its name.
std::string write_resume_configuration(const fs::path& folder, int checkpoint) {
  std::vector<token> tokens = tokenize(
      read_file_or_fail((folder / configuration_name).string(), "run configuration", run_configuration_bounds));
  std::string text;
  for (size_t k = 0; k + 1 < tokens.size(); k += 2) {
    const std::string value = tokens[k].text == key_of(&run_configuration::starting_epoch).name
                                  ? std::to_string(checkpoint)
                                  : tokens[k + 1].text;
    text += tokens[k].text + " " + value + "\n";
  }
  if (!write_file_atomically((folder / resume_configuration_name).string(), text))
    fail_tool((folder / resume_configuration_name).string() + " can not be written");
  return resume_configuration_name;
}

// One `sweep run`: the queue of combinations, the masters running, and the
// stop signals noted while it lives. However it ends (finished, stopped or
// by an error), the signals' actions come back and every lock it holds goes;
// a master still running when it ends by an error is stopped.
class sweep_runner {
 public:
  sweep_runner(const sweep_run_options& o, std::ostream& out, std::ostream& progress)
      : o_(o), m_(read_manifest(o.sweep_dir)), dir_(fs::absolute(o.sweep_dir)), out_(out), progress_(progress) {
    if (o.jobs < 1) fail_tool("--jobs must be at least 1");
    chosen_ = chosen_combinations(o, m_);
    threads_ = threads_per_run(o);
  }
  sweep_runner(const sweep_runner&) = delete;
  sweep_runner& operator=(const sweep_runner&) = delete;
  ~sweep_runner() {
    for (const running_run& r : running_) ::kill(-r.pid, SIGTERM);
    for (const running_run& r : running_) wait_for_master(r.pid);
  }

  int run() {
    queue_unfinished();
    auto last_table = std::chrono::steady_clock::now();
    bool changed = true;
    while (!queue_.empty() || !running_.empty()) {
      if (const int signal = stops_.received(); signal != 0) return stop_all(signal);
      changed = start_while_free() || changed;
      if (reap_one(changed)) continue;
      const auto now = std::chrono::steady_clock::now();
      if (changed || now - last_table >= std::chrono::seconds(std::max(1, o_.interval))) {
        if (o_.interval > 0) progress_table(m_, dir_, chosen_, progress_);
        last_table = now;
        changed = false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (o_.interval > 0) progress_table(m_, dir_, chosen_, progress_);
    return failures_ > 0 ? 1 : 0;
  }

 private:
  const std::string& folder_name(size_t entry) const { return m_.entries[entry].folder; }

  static void wait_for_master(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // The finished combinations are skipped (a cleanup a kill cut short is
  // completed); the others queue up, taken from the back in list order.
  void queue_unfinished() {
    for (size_t i : chosen_) {
      const combination_state s = state_of((dir_ / folder_name(i)).string());
      if (s.state == combination_state::finished) {
        const std::string cleaned = finish_cut_short_cleanup_in(dir_ / folder_name(i));
        out_ << folder_name(i) << (cleaned.empty() ? ": finished, skipped" : ": finished" + cleaned) << "\n";
      } else {
        queue_.push_back(i);
      }
    }
    std::reverse(queue_.begin(), queue_.end());
  }

  // Starts queued combinations while fewer than --jobs run; whether one
  // started.
  bool start_while_free() {
    bool started = false;
    while (static_cast<int>(running_.size()) < o_.jobs && !queue_.empty()) {
      const size_t i = queue_.back();
      queue_.pop_back();
      started = start(i) || started;
    }
    return started;
  }

  // Starts combination i unless another process holds its folder or it
  // finished meanwhile: fresh, or resumed from its newest checkpoint.
  bool start(size_t i) {
    const fs::path folder = dir_ / folder_name(i);
    folder_lock lock(folder);
    if (!lock.held()) {
      const std::string holders = lock_holders(folder);
      out_ << folder_name(i) << ": running elsewhere (its lock is held"
           << (holders.empty() ? "" : " by process " + holders) << "), skipped\n";
      return false;
    }
    const combination_state s = state_of(folder.string());
    if (s.state == combination_state::finished) return false;
    std::string configuration = configuration_name;
    if (s.checkpoint > 0) {
      // The same configuration, resuming from the newest checkpoint pair.
      configuration = write_resume_configuration(folder, s.checkpoint);
      out_ << folder_name(i) << ": resuming from epoch " << s.checkpoint << "\n";
    } else {
      out_ << folder_name(i) << ": starting\n";
    }
    out_ << std::flush;
    const long started = now_seconds();
    append_log(folder, "start\t" + std::to_string(started) + "\t" + std::to_string(s.checkpoint));
    const pid_t pid = start_master(folder, configuration, threads_, lock);
    running_.push_back({pid, std::move(lock), i, started});
    return true;
  }

  // Takes in a child that ended, if one did; a master gets its line in the
  // log and the sweep's output, and sets `changed`. Whether a child ended.
  bool reap_one(bool& changed) {
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, WNOHANG);
    if (done <= 0) return false;
    const auto r = std::find_if(running_.begin(), running_.end(), [&](const running_run& x) { return x.pid == done; });
    if (r == running_.end()) return true;
    changed = true;
    const fs::path folder = dir_ / folder_name(r->entry);
    const int code = exit_code_of(status);
    append_log(folder, "end\t" + std::to_string(now_seconds()) + "\t" + std::to_string(code));
    r->lock.release();
    const combination_state s = state_of(folder.string());
    if (code != 0 || s.state != combination_state::finished) {
      ++failures_;
      out_ << folder_name(r->entry) << ": failed with exit status " << code << " (see "
           << (fs::path(o_.sweep_dir) / folder_name(r->entry) / master_log_name).string() << ")\n";
    } else {
      out_ << folder_name(r->entry) << ": finished\n";
    }
    out_ << std::flush;
    running_.erase(r);
    return true;
  }

  // Stops every running master with SIGTERM and notes it in its folder's log
  // (each resumes from its newest checkpoint next time); 128 + the signal.
  int stop_all(int signal) {
    for (const running_run& r : running_) ::kill(-r.pid, SIGTERM);
    while (!running_.empty()) {
      running_run& r = running_.front();
      wait_for_master(r.pid);
      append_log(dir_ / folder_name(r.entry),
                 "stopped\t" + std::to_string(now_seconds()) + "\t" + std::to_string(signal));
      r.lock.release();
      out_ << folder_name(r.entry) << ": stopped; it resumes from its newest checkpoint next time\n";
      running_.erase(running_.begin());
    }
    out_ << std::flush;
    return 128 + signal;
  }

  const sweep_run_options& o_;
  const sweep_manifest m_;
  const fs::path dir_;
  std::ostream& out_;
  std::ostream& progress_;
  std::vector<size_t> chosen_;
  int threads_ = 0;
  stop_signals stops_;
  std::vector<size_t> queue_;
  std::vector<running_run> running_;
  int failures_ = 0;
};

}  // namespace

int run_sweep_run(const sweep_run_options& o, std::ostream& out, std::ostream& progress) {
  return sweep_runner(o, out, progress).run();
}

}  // namespace zornak::tool
