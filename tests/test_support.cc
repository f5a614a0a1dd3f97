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

// Two modalities of three values, twelve training and six test samples of two
// classes. Both top layers sit on square matrices, so the QR step runs.
void write_tiny_data(const std::string& dir) {
  for (const char* set : {"train", "test"}) {
    const int S = std::string(set) == "train" ? 12 : 6;
    for (int m = 1; m <= 2; ++m) {
      std::string text = std::to_string(S) + " 3 2\n";
      for (int i = 0; i < S; ++i) {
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

std::string bin_dir() { return ZORNAK_BIN_DIR; }
std::string source_dir() { return ZORNAK_SOURCE_DIR; }

}  // namespace zornak::testing
