/*
 * Ties the life of a child process to its parent through an environment variable.
 * child_environment, called in the parent, adds the parent's process id; end_with_parent_if_asked,
 * called in the child, asks Linux for a SIGTERM when that parent ends.
 */
#include "learning/model/parent_link.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace zornak {

void end_with_parent_if_asked() {
  const char* text = std::getenv(parent_pid_variable);
  if (text == nullptr) return;
  char* end = nullptr;
  const long parent = std::strtol(text, &end, 10);
  // A value inherited from further up does not count: with 4000 in the variable and a parent of
  // 4100, nothing is requested.
  if (end == text || *end != '\0' || parent != static_cast<long>(getppid())) return;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended just before the request took effect.
  if (static_cast<long>(getppid()) != parent) std::raise(SIGTERM);
}

// Inherited entries with a replaced name are dropped, so an old value cannot compete with the new
// one. Call it in the process that starts the child, since getpid here must equal the child's
// getppid.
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
