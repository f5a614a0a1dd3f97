// The architecture file: sizes of every layer, the sample files and the
// visible type of each modality, as key-value tokens in a fixed order.
#pragma once

#include <string>

#include "core/layout.h"

namespace zornak {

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
