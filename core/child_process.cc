/*
 * Starts a child with posix_spawn and lets the process that waits for it note stop signals instead
 * of ending by them. start_child turns a child_command into file actions, attributes, argv and
 * envp, which all stay alive until the spawn call returns. Separately, stop_signals installs a
 * handler that reports to received() through the one variable noted_signal, so two of its objects
 * must not overlap.
 */
#include "core/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "core/parent_link.h"

namespace zornak {

namespace {

volatile sig_atomic_t noted_signal = 0;
void note_signal(int signal) { noted_signal = signal; }

// The file actions and attributes of one spawn, released on every path.
struct spawn_setup {
  spawn_setup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~spawn_setup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

int start_child(const child_command& command, pid_t& pid) {
  spawn_setup setup;
  // File actions run in the order they were added, so a relative log path is opened inside the new
  // directory.
  if (!command.directory.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, command.directory.c_str());
  if (!command.log.empty()) {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, command.log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // dup2 onto itself clears close-on-exec for this child alone.
  if (command.inherited_descriptor >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, command.inherited_descriptor, command.inherited_descriptor);
  }

  posix_spawnattr_setpgroup(&setup.attributes, 0);
  sigset_t none, stops;
  sigemptyset(&none);
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // A blocked mask and ignored signals both survive exec, so the child would inherit them; exec
  // itself resets only signals that have a handler.
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &stops);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv needs writable char pointers, hence the copy; it must not change after the loop, since
  // the pointers lead into its strings.
  std::vector<std::string> arguments = command.arguments;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = child_environment(command.environment_entries);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
}

stop_signals::stop_signals() {
  // sa_flags stays 0: without SA_RESTART a blocking wait returns with EINTR, so its caller can
  // look at received().
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  // Cleared before the handlers go in; afterwards, a signal that had just arrived would be erased.
  noted_signal = 0;
  sigaction(SIGINT, &action, &old_interrupt_);
  sigaction(SIGTERM, &action, &old_terminate_);
}

stop_signals::~stop_signals() {
  sigaction(SIGINT, &old_interrupt_, nullptr);
  sigaction(SIGTERM, &old_terminate_, nullptr);
}

int stop_signals::received() const { return noted_signal; }

}  // namespace zornak
