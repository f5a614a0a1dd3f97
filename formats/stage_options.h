// The command-line options that the learning and pretraining programs share.
#pragma once

#include <functional>
#include <string>

namespace zornak {

// The C library's decimal conversions: a leading number is taken, text that
// is not a number reads as 0 (ints beyond their range are clamped).
[[nodiscard]] int decimal_to_int(const char* text);
[[nodiscard]] double decimal_to_double(const char* text);

// -k -n -h -c -a -r -g -l -m -w -b -o: the same letters mean the same thing
// in both programs.
struct stage_options {
  int steps = 0;                  // -k  K, mean-field steps
  int modalities = 0;             // -n  M
  int hidden_layers = 0;          // -h  G + J
  int classes = 0;                // -c  C
  std::string architecture_file;  // -a
  int training_samples = 0;       // -r
  int max_modspec_layers = 0;     // -g  G
  double learning_rate = 0.0;     // -l
  double momentum = 0.0;          // -m
  double weight_decay = 0.0;      // -w
  std::string batch_file;         // -b
  std::string output_path;        // -o
  bool architecture_given = false;
  bool batch_given = false;
  bool output_given = false;

  int joint_layers() const { return hidden_layers - max_modspec_layers; }  // J
  // "<output path>/<name>"
  std::string output_file(const std::string& name) const { return output_path + "/" + name; }
};

// Whether an argument is exactly "--help": the programs then print their
// usage and exit 0 before anything else is read.
[[nodiscard]] bool help_requested(int argc, char** argv);

// Reads argv with getopt: the shared letters into `options`, every letter of
// `own_letters` (a getopt string such as "s:f:") with its argument to
// `take_own`. Any other letter fails with "unrecognised input\n".
void parse_stage_options(int argc, char** argv, const char* own_letters, stage_options& options,
                         const std::function<void(int letter, const char* value)>& take_own);

}  // namespace zornak
