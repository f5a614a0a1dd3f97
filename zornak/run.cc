#include "zornak/run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "core/error.h"
#include "formats/kept_epoch_files.h"
#include "formats/label_file.h"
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

// The warnings the learning program and the master write into the log, as
// they come: each kind (the text with its numbers left out) is shown once,
// and counted.
class log_warnings {
 public:
  explicit log_warnings(std::string path) : path_(std::move(path)) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path_, ec);
    offset_ = ec ? 0 : size;  // the log may hold earlier runs' lines
  }

  // The new whole lines of the log that warn, each the first of its kind.
  std::vector<std::string> read_new() {
    std::vector<std::string> shown;
    while (read_chunk(shown)) {
    }
    return shown;
  }

  // For the exit: every kind with its first line and how often it came.
  std::string summary() const {
    if (kinds_.empty()) return "";
    std::ostringstream text;
    size_t warnings = 0;
    for (const seen& k : kinds_) warnings += k.count;
    text << "the log (" << path_ << ") holds " << warnings << (warnings == 1 ? " warning" : " warnings")
         << (kinds_.size() < warnings
                 ? " of " + std::to_string(kinds_.size()) + (kinds_.size() == 1 ? " kind" : " kinds")
                 : "")
         << ":\n";
    for (const seen& k : kinds_) {
      text << "  " << k.first;
      if (k.count > 1) text << " (" << k.count << " times like it)";
      text << "\n";
    }
    return text.str();
  }

 private:
  // Reads the whole lines of the next megabyte of the log at most (a look
  // never holds more than that); true when there may be more.
  bool read_chunk(std::vector<std::string>& shown) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return false;
    in.seekg(static_cast<std::streamoff>(offset_));
    constexpr std::streamsize most = 1 << 20;
    std::string chunk(static_cast<size_t>(most), '\0');
    in.read(chunk.data(), most);
    chunk.resize(static_cast<size_t>(in.gcount()));
    size_t from = 0;
    for (size_t end; (end = chunk.find('\n', from)) != std::string::npos; from = end + 1) {
      const std::string line = chunk.substr(from, end - from);
      if (!line.starts_with("warning:") && line.find(" has recovered:") == std::string::npos) continue;
      std::string kind;
      for (const char c : line) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
          kind += c;
        } else if (kind.empty() || kind.back() != '#') {
          kind += '#';
        }
      }
      const auto known = std::find_if(kinds_.begin(), kinds_.end(), [&](const seen& k) { return k.kind == kind; });
      if (known != kinds_.end()) {
        ++known->count;
        continue;
      }
      kinds_.push_back({kind, line, 1});
      shown.push_back(line);
    }
    const bool full = chunk.size() == static_cast<size_t>(most);
    // A single line longer than the chunk is passed over.
    offset_ += from == 0 && full ? chunk.size() : from;
    return full;
  }

  struct seen {
    std::string kind;
    std::string first;
    size_t count = 0;
  };
  std::string path_;
  std::uintmax_t offset_ = 0;
  std::vector<seen> kinds_;
};

// What the live line needs to know of the run beyond its output directory.
struct run_facts {
  pretraining_plan plan;  // empty: not known
  int last_epoch = MAXEPOCH;
  bool validates = false;  // a validation share: every line waits for its epoch's record
  bool show_test = false;
  bool epoch_files = false;  // keep_epoch_files chosen_and_last: each evaluation's predictions in files of their own
  std::vector<int> train_labels;  // empty: the training set's cross-entropy can not be computed
  std::string no_labels;          // why not, then
};

// What the run has shown so far, and how fast its epochs go.
class run_view {
 public:
  run_view(std::string output_dir, run_facts facts, std::string log, std::ostream& out, std::ostream& progress,
           bool progress_bar)
      : dir_(std::move(output_dir)),
        facts_(std::move(facts)),
        warnings_(std::move(log)),
        out_(out),
        progress_(progress),
        progress_bar_(progress_bar) {}

  // Shows what is new in the output directory and the log. At the end (the
  // master has ended) the lines that wait for a validation record go out
  // without it.
  void look(bool at_end) {
    for (const std::string& warning : warnings_.read_new()) print(warning + "\n");
    const run_reading run = read_run(dir_, run_plan{facts_.last_epoch, std::nullopt});
    if (run.accuracy.lines.empty()) {
      show_pretraining();
      return;
    }
    // The pace as `zornak status` measures it, from the checkpoints' times.
    per_epoch_ = run.seconds_per_epoch;
    if (!facts_.train_labels.empty()) {
      if (facts_.epoch_files) {
        // An epoch's file goes when the next epoch is evaluated: read it as
        // soon as it is there, while its line waits for the validation.
        for (const accuracy_line& a : run.accuracy.lines) {
          if (a.epoch <= shown_epoch_ || !a.training_classified || epoch_values_.contains(a.epoch)) continue;
          if (const std::optional<double> value = training_cross_entropy_of_epoch(dir_, facts_.train_labels, a.epoch))
            epoch_values_[a.epoch] = *value;
        }
      } else {
        read_new_training_blocks(dir_, facts_.train_labels, training_);
      }
    }
    for (const accuracy_line& a : run.accuracy.lines) {
      if (a.epoch <= shown_epoch_) continue;
      epoch_progress line{&a,         run.validation_of(a.epoch), training_cross_entropy(run, a), facts_.show_test,
                          per_epoch_, facts_.last_epoch};
      if (facts_.validates && line.validation == nullptr && !at_end) break;
      print(epoch_line(line) + "\n");
      shown_epoch_ = a.epoch;
    }
    if (shown_epoch_ < facts_.last_epoch) {
      const double done = static_cast<double>(std::max(shown_epoch_, 0)) / facts_.last_epoch;
      draw(bar(done) + " epoch " + std::to_string(std::max(shown_epoch_, 0)) + "/" + std::to_string(facts_.last_epoch) +
           (per_epoch_ > 0 ? ", about " + duration_text(per_epoch_ * (facts_.last_epoch - shown_epoch_)) + " left"
                           : ""));
    }
  }

  // Ends the progress bar's line.
  void clear() {
    if (progress_bar_ && drawn_) progress_ << "\r\033[K" << std::flush;
    drawn_ = false;
  }

  std::string warnings() const { return warnings_.summary(); }

 private:
  // The training set's cross-entropy at an epoch, where the files hold its
  // probabilities; the first time they do not, a line says why (the epoch's
  // line then shows the training accuracy).
  std::optional<double> training_cross_entropy(const run_reading& run, const accuracy_line& a) {
    if (!a.training_classified) return std::nullopt;
    std::optional<double> value;
    std::string why;
    if (facts_.train_labels.empty()) {
      why = facts_.no_labels;
    } else if (facts_.epoch_files) {
      if (const auto known = epoch_values_.find(a.epoch); known != epoch_values_.end()) value = known->second;
      if (!value)
        why = "this run keeps the predictions of the chosen and the last epoch only, and those of epoch " +
              std::to_string(a.epoch) + " were replaced before they could be read";
    } else if (const std::optional<size_t> block = training_block_of(run.accuracy, a);
               block && *block < training_.by_block.size()) {
      value = training_.by_block[*block];
    } else {
      why = std::string(prediction_file_name("train", "prob", true)) + " holds no whole block for epoch " +
            std::to_string(a.epoch);
    }
    if (!value && !said_why_) {
      print("(the training cross-entropy can not be shown: " + why +
            "; such lines show the training accuracy by probability)\n");
      said_why_ = true;
    }
    return value;
  }

  // The pretraining's phase: a line when the machine or the phase changes
  // (and when the time left is first known), the bar with the pretraining's
  // share and time left in between.
  void show_pretraining() {
    const pretraining_phase phase = pretraining_progress(fs::path(dir_) / pretraining_log_name, facts_.plan);
    if (phase.text.empty()) return;
    // The phase without its numbers: "pretraining: modality 1, layer 2 (machine 2 of 6)".
    std::string name = phase.text.substr(0, phase.text.find(", epoch"));
    if (name.back() == '\n') name.pop_back();
    const bool known = phase.seconds_left >= 0;
    if (name != shown_phase_ || (known && !shown_time_left_)) {
      print(name +
            (known && phase.done < 1 ? "; about " + duration_text(phase.seconds_left) +
                                           " left before the training, the class layer's fit counted at its most steps"
                                     : "") +
            "\n");
      shown_phase_ = name;
      shown_time_left_ = known;
    }
    draw(bar(phase.done) + " pretraining" +
         (known ? ", about " + duration_text(phase.seconds_left) + " left before the training" : ""));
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
  run_facts facts_;
  log_warnings warnings_;
  std::ostream& out_;
  std::ostream& progress_;
  bool progress_bar_;
  bool drawn_ = false;
  std::string shown_phase_;
  bool shown_time_left_ = false;
  int shown_epoch_ = -1;
  double per_epoch_ = 0;
  training_cross_entropies training_;
  std::map<int, double> epoch_values_;  // the training cross-entropies read from the files of their own epochs
  bool said_why_ = false;
};

// The training labels the training set's cross-entropy is measured against
// (empty, and why, when they can not be read).
void read_training_labels(const run_configuration& r, const std::string& run_dir, run_facts& facts) {
  const std::string path = resolve_from(run_dir, r.train_label_file);
  try {
    facts.train_labels = read_label_file(path, r.number_of_training_samples, r.number_of_classes).labels;
  } catch (const std::exception&) {
    facts.train_labels.clear();
    facts.no_labels = "the training labels (" + path + ") can not be read";
  }
}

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
  // The view starts reading the log where it ends now, before the master writes to it.
  run_facts facts;
  facts.plan = pretraining_plan_of(o.configuration, o.run_dir);
  facts.last_epoch = r.last_epoch();
  facts.validates = r.share() > 0;
  facts.show_test = o.show_test;
  facts.epoch_files =
      r.keep_epoch_files && kept_epoch_files_named(*r.keep_epoch_files) == kept_epoch_files::chosen_and_last;
  read_training_labels(r, o.run_dir, facts);
  run_view view(output_dir, std::move(facts), log, out, progress, progress_bar);
  const pid_t pid = start_master(o.run_dir, configuration, fs::absolute(log).string());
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
      view.look(done == pid || done < 0);
    } catch (const std::exception&) {
    }
    if (done == pid || done < 0) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(o.interval));
  }
  view.clear();
  const std::string warnings = view.warnings();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
  if (code == 0 && is_finished(output_dir)) {
    out << "finished in " << duration_text(seconds) << "; the report: zornak report " << shell_quote(output_dir)
        << " --config " << shell_quote(o.configuration)
        << (o.run_dir == "." ? "" : " --run-dir " + shell_quote(o.run_dir)) << "\n"
        << warnings;
  } else {
    out << "master_zornak ended with status " << code << " after " << duration_text(seconds) << "; the end of " << log
        << ":\n"
        << tail_of(log, 5) << warnings << "zornak status " << shell_quote(output_dir) << " --config "
        << shell_quote(o.configuration) << " shows how to resume\n";
  }
  out << std::flush;
  return code;
}

}  // namespace zornak::tool
