// What the tests of zornak's commands share.
#pragma once

#include <functional>
#include <string>

#include "zornak/common.h"

namespace zornak::testing {

// The text of the tool_error that f throws; empty when it throws none.
inline std::string tool_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const tool::tool_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace zornak::testing
