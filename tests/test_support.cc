#include "test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace zornak::testing {

scratch_directory::scratch_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zornak-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch directory");
  path_ = pattern;
}

scratch_directory::~scratch_directory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

scoped_working_directory::scoped_working_directory(const std::string& path)
    : previous_(std::filesystem::current_path().string()) {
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
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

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
  std::mt19937 generator(seed);
  // Raw generator output converted by hand: the same values everywhere.
  auto next = [&] { return (static_cast<double>(generator()) / 4294967295.0 * 2.0 - 1.0) * range; };
  for (double& v : params.learnable.values) v = next();
  for (double& v : params.top_mean_values) v = (next() / range + 1.0) * 0.25;  // means in (0, 0.5)
  params.refresh_transposed();
}

command_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& working_directory, const std::vector<std::string>& environment) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  const std::string path = program.find('/') == std::string::npos ? bin_dir() + "/" + program : program;
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    if (chdir(working_directory.c_str()) != 0) _exit(126);
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_ends[1]);
  command_result result;
  char buffer[1 << 14];
  ssize_t got;
  while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(got));
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string bin_dir() { return ZORNAK_BIN_DIR; }
std::string source_dir() { return ZORNAK_SOURCE_DIR; }

}  // namespace zornak::testing
