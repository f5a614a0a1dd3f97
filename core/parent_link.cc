#include "core/parent_link.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace zornak {

namespace {

// The process is gone, or has ended and waits to be reaped: either way it
// has handed its children to another parent.
bool has_ended(long pid) {
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  char line[512];
  const size_t got = std::fread(line, 1, sizeof line - 1, stat);
  std::fclose(stat);
  line[got] = '\0';
  const char* name_end = std::strrchr(line, ')');
  if (name_end == nullptr || name_end[1] != ' ') return false;
  return name_end[2] == 'Z' || name_end[2] == 'X';
}

}  // namespace

void end_with_parent_if_asked() {
  const char* text = std::getenv(parent_pid_variable);
  if (text == nullptr) return;
  char* end = nullptr;
  const long parent = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parent <= 0) return;
  if (parent != static_cast<long>(getppid())) {
    // The parent that started this process ended before it got here (this
    // process was handed to another one); an environment copied by hand
    // names a process that is still there, and is ignored.
    if (has_ended(parent)) std::raise(SIGTERM);
    return;
  }
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended just before the request took effect.
  if (static_cast<long>(getppid()) != parent) std::raise(SIGTERM);
}

std::vector<std::string> child_environment(const std::vector<std::string>& replaced) {
  std::vector<std::string> names = {parent_pid_variable};
  for (const std::string& entry : replaced) names.push_back(entry.substr(0, entry.find('=')));
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool kept = true;
    for (const std::string& n : names) kept = kept && name != n;
    if (kept) environment.emplace_back(entry);
  }
  environment.insert(environment.end(), replaced.begin(), replaced.end());
  environment.push_back(std::string(parent_pid_variable) + "=" + std::to_string(getpid()));
  return environment;
}

}  // namespace zornak
