// The command line of learning_zornak.
#pragma once

#include <string>

namespace zornak {

struct learning_options {
  int steps = 0;                // -k  K, mean-field steps
  int modalities = 0;           // -n  M
  int hidden_layers = 0;        // -h  G + J
  int classes = 0;              // -c  C
  std::string architecture_file;  // -a
  int training_samples = 0;     // -r
  int test_samples = 0;         // -s
  int fantasy_particles = 0;    // -f  F
  int max_modspec_layers = 0;   // -g  G
  int end_epoch = 0;            // -e  validated only; training always ends after epoch 100
  int starting_epoch = 0;       // -t  0: fresh start; t > 0: resume from the checkpoint of epoch t
  double learning_rate = 0.0;   // -l
  double momentum = 0.0;        // -m
  double weight_decay = 0.0;    // -w
  std::string batch_file;       // -b
  std::string output_path;      // -o

  int joint_layers() const { return hidden_layers - max_modspec_layers; }  // J
  // "<output path>/<name>"
  std::string output_file(const std::string& name) const { return output_path + "/" + name; }
};

// The C library's decimal conversions: a leading number is taken, text that
// is not a number reads as 0 (ints beyond their range are clamped).
int decimal_to_int(const char* text);
double decimal_to_double(const char* text);

// Parses "k:n:h:c:a:r:s:f:g:e:t:l:m:w:b:o:" and validates the values in the
// documented order. Throws fatal_error with "unrecognised input\n" or
// "1. ERROR in given input..\n".
learning_options parse_learning_options(int argc, char** argv);

}  // namespace zornak
