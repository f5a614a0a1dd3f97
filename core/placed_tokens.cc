/*
 * Splits a text on white space in one pass, keeping a running line and column so that each token
 * carries the place where it starts.
 */
#include "core/placed_tokens.h"

#include <cctype>

namespace zornak {

std::vector<placed_token> tokenize(std::string_view content) {
  std::vector<placed_token> tokens;
  int line = 1, column = 1;
  size_t i = 0;
  while (i < content.size()) {
    const char c = content[i];
    if (c == '\n') {
      ++line;
      column = 1;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      // Columns count bytes, so a tab is one: "\tab" puts "ab" at column 2.
      ++column;
      ++i;
      continue;
    }
    placed_token t;
    t.line = line;
    t.column = column;
    while (i < content.size() && !std::isspace(static_cast<unsigned char>(content[i]))) {
      t.text.push_back(content[i]);
      ++i;
      ++column;
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

}  // namespace zornak
