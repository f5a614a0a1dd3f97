// The run configuration file of master_zornak.
#pragma once

#include <iosfwd>
#include <string>

namespace zornak {

struct run_configuration {
  std::string Model_type;
  std::string method;
  int number_of_training_samples = 0;
  int number_of_test_samples = 0;
  int number_of_classes = 0;
  int number_of_generated_samples = 0;
  int number_of_fantasy_particles = 0;
  int steps = 0;
  int number_of_modalities = 0;
  int number_of_hidden_layers = 0;
  int number_of_max_modspec_hidden_layers = 0;
  int batchwise_class_sample = 0;
  int batch_size = 0;  // derived: number_of_classes * batchwise_class_sample
  int endepoch = 0;
  double learning_rate = 0;
  double momentum = 0;
  double weight_decay = 0;
  std::string architecture_file;
  std::string train_label_file;
  std::string test_label_file;
  std::string output_path;
  int starting_epoch = 0;
  int pretrain_epoch = 0;
};

// Reads the 22 keys in their fixed order (messages 8 to 28), derives the
// batch size, echoes every value on info and rejects a zero or negative
// required value (message 29).
[[nodiscard]] run_configuration process_input_file(const std::string& path, std::ostream& info);

}  // namespace zornak
