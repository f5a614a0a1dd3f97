// `zornak sweep run`: the combinations of a sweep on this machine, N at a
// time, each master in its own folder and process group; what a run has left
// decides whether it is skipped, resumed from a checkpoint or started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

#include "core/parent_link.h"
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

extern char** environ;

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t stop_signal = 0;
void note_stop(int signal) { stop_signal = signal; }

long now_seconds() { return static_cast<long>(std::time(nullptr)); }

void append_log(const fs::path& folder, const std::string& line) {
  const std::string path = (folder / log_name).string();
  if (!append_to_file(path, line + "\n")) fail_tool(path + " can not be written");
}

// The lock of a folder, or -1 when another process holds it. The master of
// the folder and the programs it starts inherit the descriptor, so the lock
// lasts as long as any of them runs, even when this program is gone.
int take_lock(const fs::path& folder) {
  const int fd = ::open((folder / lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail_tool((folder / lock_name).string() + " can not be opened: " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
  if (!fs::exists(folder / lock_name, ec)) return false;
  const int fd = take_lock(folder);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

// Completes the removal of the checkpoints that a kill left beside a finished
// run, with the folder's lock and its output directory's held; how that is
// said, empty when nothing was left or another process holds a lock.
std::string finish_cut_short_cleanup_in(const fs::path& folder) {
  const std::string output = (folder / "output").string();
  if (!is_finished_with_leftovers(output)) return "";
  const int lock = take_lock(folder);
  if (lock < 0) return "";
  std::string said;
  {
    const output_directory_lock output_lock(output);
    if (!output_lock.busy() && is_finished_with_leftovers(output)) {
      said = "; " + removed_leftovers_text(remove_checkpoints(output));
    }
  }
  ::close(lock);
  return said;
}

struct running_run {
  pid_t pid = 0;
  int lock = -1;
  size_t entry = 0;
  long started = 0;
};

// Starts ./master_zornak CONFIG in the folder, in a process group of its own,
// standard output and error appended to master.log.
pid_t start_master(const fs::path& folder, const std::string& configuration, int threads, int lock) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  const std::string log = (folder / master_log_name).string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Only this master inherits its folder's lock (dup2 onto itself clears
  // close-on-exec).
  posix_spawn_file_actions_adddup2(&actions, lock, lock);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, stops;
  sigemptyset(&none);
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &stops);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The master ends with this sweep, however the sweep ends.
  std::vector<std::string> environment = child_environment(
      threads > 0 ? std::vector<std::string>{"ZORNAK_THREADS=" + std::to_string(threads)} : std::vector<std::string>{});
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string program = (folder / "master_zornak").string();
  std::string program_word = program, configuration_word = configuration;
  char* argv[] = {program_word.data(), configuration_word.data(), nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) fail_tool(program + " can not be started: " + std::strerror(error));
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

int run_sweep_run(const sweep_run_options& o, std::ostream& out, std::ostream& progress) {
  const sweep_manifest m = read_manifest(o.sweep_dir);
  const fs::path dir = fs::absolute(o.sweep_dir);
  if (o.jobs < 1) fail_tool("--jobs must be at least 1");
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
  int threads = o.threads;
  if (threads == 0 && std::getenv("ZORNAK_THREADS") == nullptr) {
    const unsigned cores = std::thread::hardware_concurrency();
    threads = std::max(1, static_cast<int>(cores == 0 ? 1 : cores) / o.jobs);
  }

  struct sigaction action {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  struct sigaction old_int {
  }, old_term{};
  stop_signal = 0;
  sigaction(SIGINT, &action, &old_int);
  sigaction(SIGTERM, &action, &old_term);

  std::vector<size_t> queue;
  for (size_t i : chosen) {
    const combination_state s = state_of((dir / m.entries[i].folder).string());
    if (s.state == combination_state::finished) {
      const std::string cleaned = finish_cut_short_cleanup_in(dir / m.entries[i].folder);
      out << m.entries[i].folder << (cleaned.empty() ? ": finished, skipped" : ": finished" + cleaned) << "\n";
    } else {
      queue.push_back(i);
    }
  }
  std::reverse(queue.begin(), queue.end());  // taken from the back, in list order

  std::vector<running_run> running;
  int failures = 0;
  auto last_table = std::chrono::steady_clock::now();
  bool changed = true;
  while (!queue.empty() || !running.empty()) {
    if (stop_signal != 0) {
      for (const running_run& r : running) ::kill(-r.pid, SIGTERM);
      for (const running_run& r : running) {
        int status;
        while (::waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
        }
        const fs::path folder = dir / m.entries[r.entry].folder;
        append_log(folder, "stopped\t" + std::to_string(now_seconds()) + "\t" + std::to_string(stop_signal));
        ::close(r.lock);
        out << m.entries[r.entry].folder << ": stopped; it resumes from its newest checkpoint next time\n";
      }
      const int signal = stop_signal;
      sigaction(SIGINT, &old_int, nullptr);
      sigaction(SIGTERM, &old_term, nullptr);
      out << std::flush;
      return 128 + signal;
    }
    while (static_cast<int>(running.size()) < o.jobs && !queue.empty()) {
      const size_t i = queue.back();
      queue.pop_back();
      const fs::path folder = dir / m.entries[i].folder;
      const int lock = take_lock(folder);
      if (lock < 0) {
        const std::string holders = lock_holders(folder);
        out << m.entries[i].folder << ": running elsewhere (its lock is held"
            << (holders.empty() ? "" : " by process " + holders) << "), skipped\n";
        continue;
      }
      const combination_state s = state_of(folder.string());
      if (s.state == combination_state::finished) {
        ::close(lock);
        continue;
      }
      std::string configuration = configuration_name;
      if (s.checkpoint > 0) {
        // The same configuration, resuming from the newest checkpoint pair.
        std::vector<token> tokens = tokenize(read_file_or_fail((folder / configuration_name).string(),
                                                               "run "
                                                               "configuration"));
        std::string text;
        for (size_t k = 0; k + 1 < tokens.size(); k += 2) {
          const std::string value = tokens[k].text == key_of(&run_configuration::starting_epoch).name
                                        ? std::to_string(s.checkpoint)
                                        : tokens[k + 1].text;
          text += tokens[k].text + " " + value + "\n";
        }
        configuration = resume_configuration_name;
        if (!write_file_atomically((folder / configuration).string(), text))
          fail_tool((folder / configuration).string() + " can not be written");
        out << m.entries[i].folder << ": resuming from epoch " << s.checkpoint << "\n";
      } else {
        out << m.entries[i].folder << ": starting\n";
      }
      out << std::flush;
      const long started = now_seconds();
      append_log(folder, "start\t" + std::to_string(started) + "\t" + std::to_string(s.checkpoint));
      running.push_back({start_master(folder, configuration, threads, lock), lock, i, started});
      changed = true;
    }

    int status = 0;
    const pid_t done = ::waitpid(-1, &status, WNOHANG);
    if (done > 0) {
      const auto r = std::find_if(running.begin(), running.end(), [&](const running_run& x) { return x.pid == done; });
      if (r != running.end()) {
        const fs::path folder = dir / m.entries[r->entry].folder;
        const int code = exit_code_of(status);
        append_log(folder, "end\t" + std::to_string(now_seconds()) + "\t" + std::to_string(code));
        ::close(r->lock);
        const combination_state s = state_of(folder.string());
        if (code != 0 || s.state != combination_state::finished) {
          ++failures;
          out << m.entries[r->entry].folder << ": failed with exit status " << code << " (see "
              << (fs::path(o.sweep_dir) / m.entries[r->entry].folder / master_log_name).string() << ")\n";
        } else {
          out << m.entries[r->entry].folder << ": finished\n";
        }
        out << std::flush;
        running.erase(r);
        changed = true;
      }
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (changed || now - last_table >= std::chrono::seconds(std::max(1, o.interval))) {
      if (o.interval > 0) progress_table(m, dir, chosen, progress);
      last_table = now;
      changed = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  if (o.interval > 0) progress_table(m, dir, chosen, progress);
  return failures > 0 ? 1 : 0;
}

}  // namespace zornak::tool
