#include "zornak/run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "core/error.h"
#include "formats/output_directory.h"
#include "formats/parameter_file.h"
#include "formats/run_configuration.h"
#include "runs/run_reader.h"
#include "zornak/common.h"
#include "zornak/run_text.h"

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

// Starts ./master_zornak CONFIG in the run directory, standard output and
// error appended to the log, standard input from /dev/null, in a process
// group of its own: a stop signal reaches it and its stages through this
// program (see run_master), and it ends with this program.
pid_t start_master(const fs::path& run_dir, const std::string& configuration, const std::string& log) {
  pid_t pid = 0;
  if (const int error = start_child({{"./master_zornak", configuration}, run_dir.string(), log, {}, -1}, pid)) {
    fail_tool((run_dir / "master_zornak").string() + " can not be started: " + std::strerror(error));
  }
  return pid;
}

// "[#########...........]  45 %"
std::string bar(double done) {
  constexpr int width = 24;
  const int filled = std::clamp(static_cast<int>(done * width + 0.5), 0, width);
  std::ostringstream text;
  text << "[" << std::string(static_cast<size_t>(filled), '#') << std::string(static_cast<size_t>(width - filled), '.')
       << "] " << static_cast<int>(done * 100 + 0.5) << " %";
  return text.str();
}

// The last lines of a file, for a run that failed.
std::string tail_of(const std::string& path, size_t count) {
  std::vector<std::string> lines;
  try {
    line_reader in(path, "master's log", {64 << 10, 0});
    for (std::string line; in.next(line);) {
      lines.push_back(line);
      if (lines.size() > count) lines.erase(lines.begin());
    }
  } catch (const fatal_error& e) {
    std::string text = e.what();  // what the run left can not be shown
    if (text.ends_with('\n')) text.pop_back();
    lines.push_back(text);
  }
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

// What the run has shown so far, and how fast its epochs go.
class run_view {
 public:
  run_view(std::string output_dir, int machines, int last_epoch, std::ostream& out, std::ostream& progress,
           bool progress_bar)
      : dir_(std::move(output_dir)),
        machines_(machines),
        last_epoch_(last_epoch),
        out_(out),
        progress_(progress),
        progress_bar_(progress_bar) {}

  // Shows what is new in the output directory.
  void look() {
    const run_reading run = read_run(dir_, run_plan{last_epoch_, std::nullopt});
    if (run.accuracy.lines.empty()) {
      show_pretraining();
      return;
    }
    // The pace as `zornak status` measures it, from the checkpoints' times.
    per_epoch_ = run.seconds_per_epoch;
    for (const accuracy_line& a : run.accuracy.lines) {
      if (a.epoch <= shown_epoch_) continue;
      epoch_progress line{&a, std::nullopt, per_epoch_, last_epoch_};
      if (const validation_record* v = run.validation_of(a.epoch)) line.validation = v->accuracy_by_probability();
      print(epoch_line(line) + "\n");
      shown_epoch_ = a.epoch;
    }
    if (shown_epoch_ < last_epoch_) {
      const double done = static_cast<double>(shown_epoch_) / last_epoch_;
      draw(bar(done) + " epoch " + std::to_string(shown_epoch_) + "/" + std::to_string(last_epoch_) +
           (per_epoch_ > 0 ? ", about " + duration_text(per_epoch_ * (last_epoch_ - shown_epoch_)) + " left" : ""));
    }
  }

  // Ends the progress bar's line.
  void clear() {
    if (progress_bar_ && drawn_) progress_ << "\r\033[K" << std::flush;
    drawn_ = false;
  }

 private:
  // The pretraining's phase: a line when the machine or the phase changes,
  // the bar with the pretraining's share and time left in between.
  void show_pretraining() {
    const pretraining_phase phase = pretraining_progress(fs::path(dir_) / pretraining_log_name, machines_);
    if (phase.text.empty()) return;
    // The phase without its numbers: "pretraining: modality 1, layer 2 (machine 2 of 6)".
    const std::string name = phase.text.substr(0, phase.text.find(", epoch"));
    if (name != shown_phase_) {
      print(name.back() == '\n' ? name : name + "\n");
      shown_phase_ = name;
    }
    draw(bar(phase.done) + " pretraining" +
         (phase.seconds_left >= 0 ? ", about " + duration_text(phase.seconds_left) + " left before the training" : ""));
  }

  // A line on standard output, flushed, under the bar.
  void print(const std::string& line) {
    clear();
    out_ << line << std::flush;
  }

  void draw(const std::string& text) {
    if (!progress_bar_) return;
    progress_ << "\r\033[K" << text << std::flush;
    drawn_ = true;
  }

  std::string dir_;
  int machines_;
  int last_epoch_;
  std::ostream& out_;
  std::ostream& progress_;
  bool progress_bar_;
  bool drawn_ = false;
  std::string shown_phase_;
  int shown_epoch_ = -1;
  double per_epoch_ = 0;
};

}  // namespace

int run_master(const run_options& o, std::ostream& out, std::ostream& progress, bool progress_bar) {
  std::error_code ec;
  if (!fs::is_directory(o.run_dir, ec)) fail_tool("run directory " + o.run_dir + " does not exist");
  if (!fs::exists(fs::path(o.run_dir) / "master_zornak", ec)) {
    fail_tool((fs::path(o.run_dir) / "master_zornak").string() +
              " is missing: the master runs in the run directory beside the two other programs (zornak init "
              "--link-programs links the three there)");
  }
  // The configuration as the master will read it, from the run directory.
  const std::string configuration = relative_to(fs::absolute(o.configuration), fs::absolute(o.run_dir));
  run_configuration r;
  try {
    std::ostringstream echo;
    r = process_input_file(o.configuration, echo);
  } catch (const fatal_error& e) {
    fail_tool("run configuration " + o.configuration + ": " + std::string(e.what()));
  }
  const std::string output_dir = resolve_from(o.run_dir, r.output_path);
  if (!fs::is_directory(output_dir, ec)) fail_tool("output directory " + output_dir + " does not exist");
  // A finished run has nothing to train (the master would refuse it after
  // its echo); one whose cleanup a kill cut short is the master's to finish.
  if (is_finished(output_dir) && !is_finished_with_leftovers(output_dir)) {
    fail_tool("output directory " + output_dir +
              " holds a finished run: there is nothing to train; its report: zornak report " + shell_quote(output_dir) +
              " --config " + shell_quote(o.configuration) +
              "; to train again, give the run a fresh output path (output_path in " + o.configuration +
              ", or zornak init --output-path) or move " + output_dir + " away");
  }
  const std::string log = o.log.empty() ? (fs::path(output_dir) / "log.txt").string() : o.log;

  out << "master_zornak " << configuration << " in " << o.run_dir << "; its output goes to " << log << "\n"
      << std::flush;
  // SIGINT and SIGTERM (an interrupt from the terminal among them) go on to
  // the master's process group, and the run ends as the master ends.
  const stop_signals stops;
  const pid_t pid = start_master(o.run_dir, configuration, fs::absolute(log).string());
  run_view view(output_dir, pretraining_machines(o.configuration, o.run_dir), r.last_epoch(), out, progress,
                progress_bar);
  const clock_type::time_point start = clock_type::now();
  int status = 0;
  int passed_on = 0;
  for (;;) {
    if (const int signal = stops.received(); signal != passed_on) {
      ::kill(-pid, signal);
      passed_on = signal;
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    // A file read while the programs write it may be cut: the next look sees it whole.
    try {
      view.look();
    } catch (const std::exception&) {
    }
    if (done == pid || done < 0) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(o.interval));
  }
  view.clear();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
  if (code == 0 && is_finished(output_dir)) {
    out << "finished in " << duration_text(seconds) << "; the report: zornak report " << shell_quote(output_dir)
        << " --config " << shell_quote(o.configuration)
        << (o.run_dir == "." ? "" : " --run-dir " + shell_quote(o.run_dir)) << "\n";
  } else {
    out << "master_zornak ended with status " << code << " after " << duration_text(seconds) << "; the end of " << log
        << ":\n"
        << tail_of(log, 5) << "zornak status " << shell_quote(output_dir) << " --config "
        << shell_quote(o.configuration) << " shows how to resume\n";
  }
  out << std::flush;
  return code;
}

}  // namespace zornak::tool
