// Programs started by another program of this system end when it ends. The
// starting program (the sweep for its masters, a master for its stages) puts
// its process id into the child's environment as ZORNAK_PARENT_PID; the child
// asks the kernel to send it SIGTERM when that parent dies, so that a parent
// killed outright (SIGKILL, an out-of-memory kill, a job's time limit) leaves
// no run behind holding its folder.
#pragma once

#include <string>
#include <vector>

namespace zornak {

inline constexpr const char* parent_pid_variable = "ZORNAK_PARENT_PID";

// Called first in main. Does nothing unless ZORNAK_PARENT_PID is set. When it
// names this process's parent, the process ends with it from now on; when
// that parent has already ended (killed in this process's first moments),
// the process ends at once (SIGTERM). A value naming another process that is
// still there (an environment copied by hand) is ignored.
void end_with_parent_if_asked();

// This process's environment for a child it starts: ZORNAK_PARENT_PID set to
// this process, and every entry of `replaced` ("NAME=value") in place of the
// variable of its name.
[[nodiscard]] std::vector<std::string> child_environment(const std::vector<std::string>& replaced = {});

}  // namespace zornak
