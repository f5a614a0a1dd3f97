// Numbers as the R interpreter's write.table writes them.
#pragma once

#include <string>

namespace zornak {

// 15 significant digits at most, trailing zeros dropped, fixed or scientific
// notation whichever is narrower; NA, Inf and -Inf for the non-finite values.
[[nodiscard]] std::string format_like_r(double value);
void append_like_r(std::string& out, double value);

}  // namespace zornak
