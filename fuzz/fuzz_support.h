// Shared by the fuzz targets: the input as a file for a reader that takes a
// path, and the model of the "random" reference run that the seeds fit.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "core/layout.h"

namespace zornak::fuzzing {

// Removes, when the process ends, the files and folders whose names start
// with `stem`.
struct files_of_process {
  std::filesystem::path directory;
  std::string stem;
  ~files_of_process() {
    std::error_code error;
    std::vector<std::filesystem::path> ours;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
      if (entry.path().filename().string().starts_with(stem)) ours.push_back(entry.path());
    }
    for (const auto& path : ours) std::filesystem::remove_all(path, error);
  }
};

// A folder of this process for the inputs (in memory where /dev/shm
// exists), removed when the process ends.
inline std::filesystem::path scratch_folder() {
  std::error_code error;
  const std::filesystem::path directory =
      std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : std::filesystem::temp_directory_path();
  static const files_of_process cleanup{directory, "zornak-fuzz-" + std::to_string(::getpid())};
  static const std::filesystem::path folder = [&] {
    std::filesystem::create_directories(directory / cleanup.stem);
    return directory / cleanup.stem;
  }();
  return folder;
}

// The input written to a file of this process; `name` may hold folders,
// which are made. The same file is reused.
inline std::string input_file(const std::uint8_t* data, std::size_t size, const std::string& name) {
  const std::filesystem::path full = scratch_folder() / name;
  std::error_code error;
  std::filesystem::create_directories(full.parent_path(), error);
  const std::string path = full.string();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) __builtin_trap();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) __builtin_trap();
  std::fclose(file);
  return path;
}

// A stream that drops what it is given (the readers' progress lines).
class null_stream : public std::ostream {
 public:
  null_stream() : std::ostream(&buffer_) {}

 private:
  struct drop : std::streambuf {
    int overflow(int c) override { return c; }
  } buffer_;
};

// M = 1, V = [3], L = [2], H = [[6, 6]], J = 2, N = [4, 7]: the architecture
// of tests/data/reference_runs/random, with C = 2, F = 2 and 16 training
// samples; its checkpoint pair is of epoch 98.
inline architecture reference_architecture() {
  architecture arch;
  arch.modalities = 1;
  arch.max_modspec_layers = 2;
  arch.joint_layers = 2;
  arch.visible_nodes = {3};
  arch.visible_type = {"real"};
  arch.train_file = {""};
  arch.test_file = {""};
  arch.modspec_layers = {2};
  arch.modspec_nodes = {{6, 6}};
  arch.joint_nodes = {4, 7};
  return arch;
}
inline constexpr int reference_classes = 2;
inline constexpr int reference_particles = 2;
inline constexpr int reference_training_samples = 16;
inline constexpr int reference_epoch = 98;

}  // namespace zornak::fuzzing
