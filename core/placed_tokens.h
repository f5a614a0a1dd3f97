// White-space separated tokens with their place in the text, for messages
// that point at a line and column.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zornak {

// One token with its 1-based line and column.
struct placed_token {
  std::string text;
  int line = 0;
  int column = 0;
};
[[nodiscard]] std::vector<placed_token> tokenize(std::string_view content);

}  // namespace zornak
