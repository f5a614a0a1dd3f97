// `zornak sweep slurm`: an sbatch array-job script with one task per
// combination; every task runs `zornak sweep run DIR --task i`, which starts
// the master in the combination's folder and resumes where it stopped.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "core/text_io.h"
#include "zornak/common.h"
#include "zornak/sweep.h"
#include "zornak/sweep_internal.h"

// Writes an array-job script for a sweep and, when asked, submits it. run_sweep_slurm reads the
// manifest and checks the options before it writes, so a refused value leaves an earlier script as
// it was. The script is put in the sweep directory first; submit then runs sbatch from that
// directory, because it passes the script by its bare file name. Task numbers start at 1 and
// follow the order of the manifest's entries, which is how `sweep run --task` counts them.
extern char** environ;

namespace zornak::tool {

namespace fs = std::filesystem;

namespace {

// A value of an #SBATCH line: sbatch reads these lines itself, without a
// shell, so only plain words are allowed.
void check_directive(const std::string& value, const char* option) {
  // A space or line break in a value could end it early or begin another line of the script.
  // `1-00:00:00` and `16G` pass; `16 G` and an empty value are refused.
  if (value.empty() ||
      value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.:+,") !=
          std::string::npos) {
    fail_tool(std::string(option) + " `" + value + "`: use letters, digits and _ - . : + , only");
  }
}

// The link gives the full path of the running executable, so the script does not depend on the
// PATH a task gets.
fs::path own_program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) fail_tool("the path of zornak itself can not be found: " + ec.message());
  return self;
}

// Runs sbatch from the sweep directory; its standard output is returned.
std::string submit(const std::string& sbatch, const fs::path& dir, std::ostream& progress) {
  int out_pipe[2];
  // Both ends close on exec; the child keeps only the copy that dup2 puts on its standard output.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail_tool(std::string("a pipe can not be made: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The directory changes in the child alone; this process keeps its own.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // argv needs writable char pointers, so the words are held in strings that outlive the spawn
  // call.
  std::string program = sbatch, parsable = "--parsable", script = "sweep.sbatch";
  char* argv[] = {program.data(), parsable.data(), script.data(), nullptr};
  pid_t pid = 0;
  // Looks the program up in PATH and passes this environment on. The error comes back as the
  // return value, not in errno.
  const int error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (error != 0) {
    ::close(out_pipe[0]);
    fail_tool(sbatch + " can not be started: " + std::strerror(error) + " (is Slurm installed here? give --sbatch)");
  }
  std::string text;
  char buffer[512];
  // Reads to the end before waiting, as a child that filled the pipe would otherwise block for
  // good. The end is seen only because this process closed its own write end above.
  for (ssize_t got; (got = ::read(out_pipe[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and is reported as -1. What sbatch had printed by
  // then goes to the progress stream.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    progress << text;
    fail_tool(sbatch + " refused the job (exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
              ")");
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int run_sweep_slurm(const sweep_slurm_options& o, std::ostream& out, std::ostream& progress) {
  const sweep_manifest m = read_manifest(o.sweep_dir);
  const fs::path dir = fs::absolute(o.sweep_dir).lexically_normal();
  check_directive(o.job_name, "--job-name");
  check_directive(o.time, "--time");
  check_directive(o.memory, "--mem");
  // An empty partition or account means that its line is left out, so only a given one is checked.
  if (!o.partition.empty()) check_directive(o.partition, "--partition");
  if (!o.account.empty()) check_directive(o.account, "--account");
  if (o.cpus_per_task < 1) fail_tool("--cpus-per-task must be at least 1");
  if (o.max_parallel < 0) fail_tool("--max-parallel must not be negative");

  // With 12 combinations and --max-parallel 4 the array line reads `--array=1-12%4`; with 0 the
  // `%` part is dropped and no limit is set.
  std::string script =
      "#!/bin/bash\n"
      "# Slurm array job of a zornak sweep: task i runs combination i of sweep.tsv\n"
      "# (its master in its own folder; a finished one is skipped, a stopped one\n"
      "# resumes from its newest checkpoint). Submit it from this directory:\n"
      "#   sbatch sweep.sbatch\n"
      "#SBATCH --job-name=" +
      o.job_name + "\n#SBATCH --array=1-" + std::to_string(m.entries.size()) +
      (o.max_parallel > 0 ? "%" + std::to_string(o.max_parallel) : "") +
      "\n#SBATCH --ntasks=1\n#SBATCH --cpus-per-task=" + std::to_string(o.cpus_per_task) +
      "\n#SBATCH --mem=" + o.memory + "\n#SBATCH --time=" + o.time + "\n";
  if (!o.partition.empty()) script += "#SBATCH --partition=" + o.partition + "\n";
  if (!o.account.empty()) script += "#SBATCH --account=" + o.account + "\n";
  // sbatch stops looking for #SBATCH lines at the first command, so all of them have to come
  // before `set -eu`. Through exec the exit status of `sweep run` becomes the task's.
  script +=
      "#SBATCH --output=slurm-%A_%a.out\n"
      "set -eu\n"
      "export ZORNAK_THREADS=\"${SLURM_CPUS_PER_TASK:-1}\"\n"
      "exec " +
      shell_quote(own_program().string()) + " sweep run " + shell_quote(dir.string()) +
      " --task \"${SLURM_ARRAY_TASK_ID}\" --interval 300\n";
  const std::string path = (dir / "sweep.sbatch").string();
  if (!write_file_atomically(path, script)) fail_tool(path + " can not be written");
  std::error_code ec;
  // An error here is ignored, since sbatch reads the script and does not need it to be executable.
  fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add, ec);
  out << "wrote " << (fs::path(o.sweep_dir) / "sweep.sbatch").string() << ": " << m.entries.size() << " array task(s), "
      << o.cpus_per_task << " CPU(s), " << o.memory << ", " << o.time << " each\n";
  if (!o.submit) {
    out << "submit it with:\n  cd " << shell_quote(o.sweep_dir) << " && sbatch sweep.sbatch\n";
    return 0;
  }
  const std::string job = submit(o.sbatch, dir, progress);
  out << "submitted array job " << job << "\n";
  out << "follow it with: squeue -j " << job << "   and: zornak sweep summary " << shell_quote(o.sweep_dir) << "\n";
  return 0;
}

}  // namespace zornak::tool
