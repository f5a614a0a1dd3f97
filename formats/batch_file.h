// The batch file: the training samples of every mini-batch.
#pragma once

#include <string>

#include "core/layout.h"

namespace zornak {

// Reads NB, B and the NB x B 1-based sample numbers (messages 19, 20).
[[nodiscard]] batch_table obtain_minibatch_information(const std::string& path);

}  // namespace zornak
