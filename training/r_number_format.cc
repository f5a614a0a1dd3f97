#include "training/r_number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zornak {

void append_like_r(std::string& out, double value) {
  if (value == 0.0) {
    out.push_back('0');
    return;
  }
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "NA" : (value > 0 ? "Inf" : "-Inf");
    return;
  }
  // Rounded to 15 significant digits: d.dddddddddddddde[+-]XX. The shortest
  // form keeps the digits up to the last non-zero one.
  char scientific[48];
  const char* end =
      std::to_chars(scientific, scientific + sizeof scientific, std::fabs(value), std::chars_format::scientific, 14)
          .ptr;
  const char* e = std::find(static_cast<const char*>(scientific), end, 'e');
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  char digits[16];
  int significant = 0;
  for (const char* c = scientific; c < e; ++c) {
    if (*c != '.') digits[significant++] = *c;
  }
  while (significant > 1 && digits[significant - 1] == '0') --significant;

  const int negative = value < 0 ? 1 : 0;
  const int right = std::max(0, significant - exponent - 1);
  const int left = exponent >= 0 ? exponent + 1 : 1;
  const int fixed_width = negative + left + (right > 0 ? right + 1 : 0);
  const int scientific_width =
      negative + (significant > 1 ? significant + 1 : significant) + (std::abs(exponent) >= 100 ? 5 : 4);
  if (negative) out.push_back('-');
  if (fixed_width <= scientific_width) {
    // The same digits with the point moved: what "%.*f" prints with `right` decimals.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<size_t>(significant));
    } else {
      for (int i = 0; i <= exponent; ++i) out.push_back(i < significant ? digits[i] : '0');
      if (right > 0) {
        out.push_back('.');
        out.append(digits + exponent + 1, static_cast<size_t>(right));
      }
    }
  } else {
    out.push_back(digits[0]);
    if (significant > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(significant - 1));
    }
    out.append(e, end);  // to_chars writes at least two exponent digits, as C and R do
  }
}

std::string format_like_r(double value) {
  std::string text;
  append_like_r(text, value);
  return text;
}

}  // namespace zornak
