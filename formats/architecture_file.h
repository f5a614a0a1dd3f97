// The architecture file: sizes of every layer, the sample files and the
// visible type of each modality, as key-value tokens in a fixed order.
#pragma once

#include <string>

#include "core/layout.h"
#include "core/text_io.h"

namespace zornak {

// An architecture file holds a few lines per modality and layer.
inline constexpr line_bounds architecture_file_bounds{8 << 10, 256 << 10};

// The name `zornak init` and `zornak sweep` give the file in a run's folder.
inline constexpr const char* architecture_file_name = "architecture.txt";

// The file's keys, in the order the file holds them: m and l count from 1.
namespace architecture_key {
inline constexpr const char* modalities = "number_of_modalities";
[[nodiscard]] std::string visible_nodes(int m);         // "visible_nodes_in_modality_<m>"
[[nodiscard]] std::string visible_type(int m);          // "visible_type_modality_<m>"
[[nodiscard]] std::string train_file(int m);            // "train_file_modality_<m>"
[[nodiscard]] std::string test_file(int m);             // "test_file_modality_<m>"
[[nodiscard]] std::string modspec_layers(int m);        // "hidden_layers_in_modality_<m>"
[[nodiscard]] std::string modspec_nodes(int m, int l);  // "hidden_nodes_in_modality_<m>_layer_<l>"
inline constexpr const char* joint_layers = "number_of_joint_hidden_layers";
[[nodiscard]] std::string joint_nodes(int j);  // "number_of_joint_hidden_nodes_layer_<j>"
// A key whose value is a sample file's path (train_file_modality_<m> or
// test_file_modality_<m>).
[[nodiscard]] bool names_sample_file(const std::string& key);
}  // namespace architecture_key

// The file's text: a line "key value" per key, in the reader's order.
[[nodiscard]] std::string format_architecture_file(const architecture& arch);

// Reads and checks the file against M, G and J (messages 28 to 46, and 47 for
// a token longer than 299 characters).
[[nodiscard]] architecture read_architecture_file(const std::string& path, int modalities, int max_modspec_layers,
                                                  int joint_layers);

// Reads the file with the counts it declares itself, for a caller that does
// not know M, G and J beforehand: M and J are the file's, and G the largest
// layer count of a modality. The same messages otherwise; a count of
// modalities or joint layers that is not positive fails without a number.
[[nodiscard]] architecture read_architecture_file(const std::string& path);

// The top modality-specific layers of all modalities must have the same size
// (message 27).
void check_hidden_architecture_for_MDDBM_CrossCov(const architecture& arch);

}  // namespace zornak
