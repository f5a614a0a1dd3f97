/*
 * Prepares and drives real programs for the tests: it writes small data sets into a directory,
 * starts programs with fork and execv, and reports how they ended. The data files, the
 * configuration text and the option lists repeat the same sizes, so a change to one must be
 * carried to the others. A program is either run to its end with its output captured, started in
 * the background, or held by controlled_run, which alternates SIGCONT and SIGSTOP and checks
 * conditions while it is stopped. Process trees are read from /proc, which ties this code to
 * Linux.
 */
#include "tests/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace zornak::testing {

scratch_directory::scratch_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zornak-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs a writable buffer, and pattern holds the
  // real directory name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch directory");
  path_ = pattern;
}

scratch_directory::~scratch_directory() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

scoped_working_directory::scoped_working_directory(const std::string& path)
    : previous_(std::filesystem::current_path().string()) {
  // previous_ is already saved here. If this throws, the directory is unchanged and no destructor
  // runs, so there is nothing to restore.
  std::filesystem::current_path(path);
}

scoped_working_directory::~scoped_working_directory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_text(const std::string& path) {
  // A file that cannot be opened gives an empty string, which process_state relies on when a
  // process has vanished.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// Line ends are dropped and a final newline adds no empty line: "a\n\nb\n" gives "a", "", "b", and
// an empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Catches fatal_error alone; an exception of another type passes on to the caller.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const fatal_error& error) {
    return error.what();
  }
  return "";
}

architecture make_architecture(std::vector<int> visible, std::vector<std::vector<int>> modspec,
                               std::vector<int> joint) {
  architecture arch;
  // Sizes are taken before the vectors are moved from. With visible {3, 3} and modspec {{3, 3},
  // {3}}, modalities is 2, modspec_layers gets 2 and 1, and max_modspec_layers is raised to at
  // least 2.
  arch.modalities = static_cast<int>(visible.size());
  arch.visible_nodes = std::move(visible);
  arch.modspec_nodes = std::move(modspec);
  for (const auto& layers : arch.modspec_nodes) {
    arch.modspec_layers.push_back(static_cast<int>(layers.size()));
    arch.max_modspec_layers = std::max(arch.max_modspec_layers, static_cast<int>(layers.size()));
  }
  arch.joint_nodes = std::move(joint);
  arch.joint_layers = static_cast<int>(arch.joint_nodes.size());
  arch.visible_type.assign(static_cast<size_t>(arch.modalities), "real");
  arch.train_file.assign(static_cast<size_t>(arch.modalities), "");
  arch.test_file.assign(static_cast<size_t>(arch.modalities), "");
  return arch;
}

void fill_parameters(parameter_set& params, unsigned seed, double range) {
  // The C++ standard fixes the output of mt19937 for a seed but not that of its distributions,
  // hence the conversion by hand. Changing the order of the two loops would change the values.
  std::mt19937 generator(seed);
  // Raw generator output converted by hand: the same values everywhere.
  auto next = [&] { return (static_cast<double>(generator()) / 4294967295.0 * 2.0 - 1.0) * range; };
  for (double& v : params.learnable.values) v = next();
  // Dividing by range undoes the scaling, so range must not be zero. A draw of -range gives 0, 0
  // gives 0.25 and +range gives 0.5.
  for (double& v : params.top_mean_values) v = (next() / range + 1.0) * 0.25;  // means in (0, 0.5)
  // The transposed weights are derived from the learnable values, so this has to follow the loop
  // that sets them.
  params.refresh_transposed();
}

command_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& working_directory, const std::vector<std::string>& environment) {
  int pipe_ends[2];
  // The default result has status -1 and no output.
  if (pipe(pipe_ends) != 0) return {};
  // A name without a slash is taken from the build's bin folder. One with a slash is used as
  // given, and since execv comes after chdir, a relative one is resolved against
  // working_directory.
  const std::string path = program.find('/') == std::string::npos ? bin_dir() + "/" + program : program;
  const pid_t child = fork();
  if (child == 0) {
    // Standard output alone goes into the pipe; standard error stays the test's own. Once both
    // original ends are closed, the program holds the pipe through its standard output and nothing
    // else.
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    if (chdir(working_directory.c_str()) != 0) _exit(126);
    // putenv keeps the pointer instead of copying the text. The strings stay alive in the child
    // until execv replaces its memory.
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached when execv fails. _exit skips the exit handlers and buffered output that the child
    // copied from the test, which would otherwise run or appear twice.
    _exit(127);
  }
  // Without this the parent would itself hold a write end and the read loop below would never see
  // the end of the output.
  close(pipe_ends[1]);
  command_result result;
  // The pipe is drained before the wait: a program that writes more than the pipe holds would
  // block, and waiting for it first would hang both. The loop ends when the last holder of the
  // write end closes it, which may be a process the program started.
  char buffer[1 << 14];
  ssize_t got;
  while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(got));
  close(pipe_ends[0]);
  int status = 0;
  // wait4 reports the usage for this child, where getrusage would mix in children that were waited
  // for earlier. Linux gives ru_maxrss in kilobytes.
  rusage usage{};
  wait4(child, &status, 0, &usage);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peak_memory_kb = usage.ru_maxrss;
  return result;
}

// A sample file starts with the sample, value and class counts, then has a row per sample with its
// label last. In modality 1, sample 0 has label 1 and values 1+0, 4+1, 0+2, so its row is "1 5 2
// 1"; sample 1 has label 2 and the row "9 4 6 2".
void write_tiny_samples(const std::string& dir, int training_samples) {
  for (const char* set : {"train", "test"}) {
    const int S = std::string(set) == "train" ? training_samples : 6;
    for (int m = 1; m <= 2; ++m) {
      std::string text = std::to_string(S) + " 3 2\n";
      for (int i = 0; i < S; ++i) {
        // Labels alternate 1, 2, 1, 2, so an even count splits evenly between the classes. The
        // label file below uses the same formula and must keep agreeing with it.
        const int label = i % 2 + 1;
        for (int v = 0; v < 3; ++v) text += std::to_string((i * 5 + v * 3 + m) % 7 + (label == 1 ? v : 3 - v)) + " ";
        text += std::to_string(label) + "\n";
      }
      write_text(dir + "/" + set + "_m" + std::to_string(m) + ".txt", text);
    }
    std::string labels = std::to_string(S) + " 2\n";
    for (int i = 0; i < S; ++i) labels += std::to_string(i % 2 + 1) + "\n";
    write_text(dir + "/" + set + "_labels.txt", labels);
  }
}

// Both top layers sit on square matrices, so the QR step runs.
void write_tiny_data(const std::string& dir) {
  // Uses the default of 12 training samples, the number that the configuration and the learning
  // options state.
  write_tiny_samples(dir);
  write_text(dir + "/arch.txt",
             "number_of_modalities 2\n"
             "visible_nodes_in_modality_1 3\nvisible_type_modality_1 real\n"
             "train_file_modality_1 train_m1.txt\ntest_file_modality_1 test_m1.txt\n"
             "hidden_layers_in_modality_1 2\nhidden_nodes_in_modality_1_layer_1 3\n"
             "hidden_nodes_in_modality_1_layer_2 3\n"
             "visible_nodes_in_modality_2 3\nvisible_type_modality_2 real\n"
             "train_file_modality_2 train_m2.txt\ntest_file_modality_2 test_m2.txt\n"
             "hidden_layers_in_modality_2 1\nhidden_nodes_in_modality_2_layer_1 3\n"
             "number_of_joint_hidden_layers 1\nnumber_of_joint_hidden_nodes_layer_1 4\n");
}

// The counts describe what write_tiny_data writes: 12 and 6 samples, 2 classes, and 3 hidden
// layers, being at most 2 in a modality plus 1 joint. The text ends with a newline so that further
// keys can be appended.
std::string tiny_configuration(const std::string& model_type, int starting_epoch, const std::string& weight_decay,
                               const std::string& output_path) {
  return "Model_type " + model_type +
         "\nmethod MF_PMC\nnumber_of_training_samples 12\nnumber_of_test_samples 6\nnumber_of_classes 2\n"
         "number_of_generated_samples 0\nnumber_of_fantasy_particles 4\nsteps 2\nnumber_of_modalities 2\n"
         "number_of_hidden_layers 3\nnumber_of_max_modspec_hidden_layers 2\nbatchwise_class_sample 2\n"
         "endepoch 10\nlearning_rate 0.05\nmomentum 0.5\nweight_decay " +
         weight_decay +
         "\narchitecture_file arch.txt\ntrain_label_file train_labels.txt\ntest_label_file test_labels.txt\n"
         "output_path " +
         output_path + "\nstarting_epoch " + std::to_string(starting_epoch) + "\npretrain_epoch 2\n";
}

// Gives the same sizes and rates as tiny_configuration. The weight decay is fixed at 0.0002 here,
// while the configuration takes it as a parameter.
std::vector<std::string> tiny_learning_arguments(int starting_epoch, const std::string& output_path) {
  return {"-k", "2",
          "-n", "2",
          "-h", "3",
          "-c", "2",
          "-a", "arch.txt",
          "-r", "12",
          "-s", "6",
          "-f", "4",
          "-g", "2",
          "-e", "10",
          "-t", std::to_string(starting_epoch),
          "-l", "0.05",
          "-m", "0.5",
          "-w", "0.0002",
          "-b", output_path + "/batchwise_training_samples_batchsize4.csv",
          "-o", output_path};
}

// The order matters: the master needs the data, the configuration and the output directory, and
// pretraining is given the batch file in out_dir that the master leaves there. The first program
// that fails ends the preparation, and its captured output is returned after its name.
std::string prepare_tiny_run(const std::string& dir, const std::string& extra_keys) {
  write_tiny_data(dir);
  std::filesystem::create_directory(dir + "/out_dir");
  write_text(dir + "/config.txt", tiny_configuration("generative", 0, "0.0002", "out_dir") + extra_keys);
  const command_result master = run_program("master_zornak", {"config.txt"}, dir);
  if (master.status != 0) return "master_zornak: " + master.output;
  const command_result pretraining = run_program(
      "greedy_layerwise_pretraining.out",
      {"-k", "2",        "-n", "2",   "-h", "3",      "-c", "2",
       "-a", "arch.txt", "-r", "12",  "-g", "2",      "-p", "1",
       "-l", "0.05",     "-m", "0.5", "-w", "0.0002", "-b", "out_dir/batchwise_training_samples_batchsize4.csv",
       "-o", "out_dir"},
      dir);
  if (pretraining.status != 0) return "greedy_layerwise_pretraining.out: " + pretraining.output;
  return "";
}

// Both files must be there; an epoch with just one of them does not count as a pair.
bool has_pair(const std::string& out, int epoch) {
  const std::string e = std::to_string(epoch);
  return file_exists(out + "/parameters_epoch" + e + ".csv") && file_exists(out + "/fantasy_epoch" + e + ".csv");
}

// Searches downwards, so the first hit is the newest. Epochs above 100 are not looked at; the tiny
// runs end at 10.
int newest_pair(const std::string& out) {
  for (int e = 100; e >= 0; --e) {
    if (has_pair(out, e)) return e;
  }
  return -1;
}

bool finished(const std::string& out) {
  return file_exists(out + "/final_parameters.csv") && file_exists(out + "/final_fantasy.csv");
}

// Returns the child's process id without waiting, so the caller has to reap it, for example with
// wait_for. Standard error is left as the test's own.
pid_t start_program(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& working_directory, const std::string& log_path) {
  const std::string path = program.find('/') == std::string::npos ? bin_dir() + "/" + program : program;
  const std::string log = log_path.empty() ? "/dev/null" : log_path;
  const pid_t child = fork();
  if (child == 0) {
    // Opened before chdir, so a relative log_path is resolved against the test's directory and not
    // working_directory. O_APPEND keeps what earlier runs wrote.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || chdir(working_directory.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return child;
}

int wait_for(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  // An end by signal is negative, so SIGKILL gives -9. run_program reports -1 for any signal
  // instead.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

namespace {

// State letter and parent of a process from /proc; '?' when it is gone.
std::pair<char, pid_t> process_state(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The name stands in parentheses and may itself contain spaces or parentheses, so the last one
  // marks its end. From "42 (a) b) S 7 ..." the rest starts at "S 7", giving state 'S' and parent
  // 7.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 4 > stat.size()) return {'?', 0};
  std::istringstream rest(stat.substr(name_end + 2));
  char state = '?';
  long parent = 0;
  rest >> state >> parent;
  return {state, static_cast<pid_t>(parent)};
}

// T is stopped, t is stopped by a tracer, Z is a zombie, X is dead, and '?' is what process_state
// returns for a process that is gone.
bool is_stopped_or_gone(char state) {
  return state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == '?';
}

// How long the program runs between two looks at it while a test waits for
// a state: short against an epoch of the tiny runs.
constexpr std::chrono::microseconds slice{300};

}  // namespace

// Maps parents to children in one pass over /proc, then walks down from root, which is not itself
// in the result. A process whose parent has ended belongs to another parent by then and is missed,
// so callers collect the tree before they kill its root.
std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc whose names are all digits are processes; the others are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto [state, parent] = process_state(pid);
    if (state != '?') children.emplace(parent, pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> open{root};
  while (!open.empty()) {
    const pid_t parent = open.back();
    open.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      open.push_back(it->second);
    }
  }
  return found;
}

// A stopped process still counts as alive here, unlike in is_stopped_or_gone. An empty list gives
// true.
bool all_ended(const std::vector<pid_t>& processes) {
  for (pid_t p : processes) {
    const char state = process_state(p).first;
    if (state != '?' && state != 'Z' && state != 'X') return false;
  }
  return true;
}

bool wait_until(const std::function<bool()>& condition) {
  // The steady clock keeps the limit independent of changes to the system time. The condition is
  // looked at before the limit, so one that holds at the last look still counts.
  const auto limit = std::chrono::steady_clock::now() + child_time_limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

controlled_run::controlled_run(const std::string& program, const std::vector<std::string>& arguments,
                               const std::string& working_directory, const std::string& log_path, bool whole_tree)
    : whole_tree_(whole_tree) {
  const std::string path = program.find('/') == std::string::npos ? bin_dir() + "/" + program : program;
  const std::string log = log_path.empty() ? "/dev/null" : log_path;
  // Built before fork, so that the child has little left to do between fork and its stop.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // As in start_program, the log is opened before chdir. Here standard error goes to it as well.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0 || chdir(working_directory.c_str()) != 0) {
      _exit(126);
    }
    // A process group of its own: were the test's group orphaned while the
    // program is stopped, the kernel's hangup signal would not reach it.
    setpgid(0, 0);
    // The constructor's reap(WUNTRACED) returns on this stop, and the first SIGCONT from resume or
    // signal_and_wait leads on to execv. If the set-up above failed, reap sees exit status 126
    // instead and marks the run as ended.
    raise(SIGSTOP);  // until the test lets it run
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  // Set on both sides, so the group exists whichever process gets there first.
  if (pid_ > 0) setpgid(pid_, pid_);
  // Stopped before exec: nothing of the program has run yet.
  if (pid_ < 0 || !reap(WUNTRACED)) return;
}

controlled_run::~controlled_run() {
  // A reaped process id may be reused by the system, so it must not be signalled again.
  if (ended_ || pid_ <= 0) return;
  const std::vector<pid_t> tree = whole_tree_ ? descendants_of(pid_) : std::vector<pid_t>{};
  ::kill(pid_, SIGKILL);
  // The tree was collected before the program was killed, since its children get another parent
  // when it dies. SIGKILL also ends stopped processes without a SIGCONT.
  for (pid_t p : tree) ::kill(p, SIGKILL);
  reap(0);
}

// Waits for a change of the program (its end, or a stop with WUNTRACED);
// true when it is still there, stopped.
bool controlled_run::reap(int options) {
  // A wait interrupted by a signal is repeated. A stop returns true and leaves ended_ alone;
  // otherwise ended_ is set and status_ becomes the exit status, minus the signal number, or -1
  // when waitpid failed.
  int raw = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &raw, options);
  } while (got < 0 && errno == EINTR);
  if (got == pid_ && WIFSTOPPED(raw)) return true;
  ended_ = true;
  status_ = got != pid_ ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  return false;
}

void controlled_run::stop() {
  ::kill(pid_, SIGSTOP);
  // The program is stopped first, so it can start nothing more while its descendants are being
  // stopped.
  if (!reap(WUNTRACED) || !whole_tree_) return;
  // Every process the program started, including those it starts while it
  // is being stopped, until none runs any more. One in uninterruptible
  // sleep stops as it leaves the system call it is in; a program that starts
  // another one (vfork) stays there until that one runs again, so it counts
  // as stopped once it has the signal.
  std::vector<pid_t> signalled;
  // The scan repeats until a whole pass finds nothing left to signal. A process started between a
  // scan and its parent's stop shows up in the next pass.
  for (bool all_stopped = false; !all_stopped;) {
    all_stopped = true;
    for (pid_t p : descendants_of(pid_)) {
      const char state = process_state(p).first;
      const bool has_signal = std::find(signalled.begin(), signalled.end(), p) != signalled.end();
      if (is_stopped_or_gone(state) || (state == 'D' && has_signal)) continue;
      ::kill(p, SIGSTOP);
      if (!has_signal) signalled.push_back(p);
      all_stopped = false;
    }
    if (!all_stopped) std::this_thread::sleep_for(slice);
  }
}

void controlled_run::resume() {
  if (whole_tree_) {
    // Descendants go first and the program last, so the program cannot change the tree while it is
    // being read.
    for (pid_t p : descendants_of(pid_)) ::kill(p, SIGCONT);
  }
  ::kill(pid_, SIGCONT);
}

bool controlled_run::run_for(double seconds) {
  if (ended_) return false;
  resume();
  // At least 0.1 milliseconds, so that zero or a negative time still lets the program run a
  // little.
  std::this_thread::sleep_for(std::chrono::duration<double>(std::max(seconds, 1e-4)));
  stop();
  return !ended_;
}

// The condition is tested before the first slice, so one that already holds lets nothing run.
// Every slice ends in stop(), which leaves the program stopped for a following signal_and_wait.
bool controlled_run::run_until(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + child_time_limit;
  while (!ended_ && !condition() && std::chrono::steady_clock::now() < limit) {
    resume();
    std::this_thread::sleep_for(slice);
    stop();
  }
  // Asked once more because the loop may have ended on the time limit, so the condition must bear
  // being called repeatedly.
  return !ended_ && condition();
}

int controlled_run::signal_and_wait(int signal) {
  if (ended_) return status_;
  // The tree as it stands: a program that ends on the signal hands its
  // children to another parent, and they must go on too.
  tree_ = whole_tree_ ? descendants_of(pid_) : std::vector<pid_t>{};
  // Sent while the program is stopped: a signal other than SIGKILL stays pending until SIGCONT, so
  // it is there as soon as the program goes on. Zero, from finish(), sends nothing.
  if (signal != 0) ::kill(pid_, signal);
  if (signal == SIGKILL) {
    // Gone before anything it started runs again: they never act as if it
    // were still there (a stage started in the moment between).
    reap(0);
    for (pid_t p : tree_) ::kill(p, SIGCONT);
    return status_;
  }
  for (pid_t p : tree_) ::kill(p, SIGCONT);
  ::kill(pid_, SIGCONT);
  // Without WUNTRACED a stop is not reported, so this returns at the program's end, with no time
  // limit.
  reap(0);
  return status_;
}

std::string bin_dir() { return ZORNAK_BIN_DIR; }
std::string source_dir() { return ZORNAK_SOURCE_DIR; }

}  // namespace zornak::testing
