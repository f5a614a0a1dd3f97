// Starting a program of this system from another that waits for it, and the
// stop signals of the one that waits.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zornak {

// What a child program is started with.
struct child_command {
  std::vector<std::string> arguments;  // arguments[0]: the program's path
  std::string directory;               // its working directory; empty: this process's
  // When set: standard output and error appended to this file (made when
  // missing), standard input from /dev/null.
  std::string log;
  std::vector<std::string> environment_entries;  // "NAME=value", in place of this process's variable of the name
  int inherited_descriptor = -1;                 // a descriptor opened close-on-exec that this child alone inherits
};

// Starts the child in a process group of its own, so that a signal for the
// group reaches it and every program it starts, and nothing else; SIGINT and
// SIGTERM at their default actions and no signal blocked, whatever this
// process does with them; ZORNAK_PARENT_PID set, so that it ends with this
// process however this process ends (core/parent_link.h). Returns 0 and the
// child's process id in `pid`, or the error number when it can not be
// started.
[[nodiscard]] int start_child(const child_command& command, pid_t& pid);

// While it lives, SIGINT and SIGTERM no longer end this process: the last
// one that arrived is noted. The actions before it come back when it goes,
// however its scope is left. One at a time.
class stop_signals {
 public:
  stop_signals();
  ~stop_signals();
  stop_signals(const stop_signals&) = delete;
  stop_signals& operator=(const stop_signals&) = delete;

  // The signal that arrived last, 0 when none has.
  [[nodiscard]] int received() const;

 private:
  struct sigaction old_interrupt_ {};
  struct sigaction old_terminate_ {};
};

}  // namespace zornak
