// A fixed number of doubles starting on a cache line, so that threads that
// write neighbouring ranges split on multiples of eight never share a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zornak {

class aligned_doubles {
 public:
  explicit aligned_doubles(size_t count) : storage_(count + line_doubles, 0.0), count_(count) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    offset_ = ((line_bytes - address % line_bytes) % line_bytes) / sizeof(double);
  }
  aligned_doubles(const aligned_doubles&) = delete;
  aligned_doubles& operator=(const aligned_doubles&) = delete;
  aligned_doubles(aligned_doubles&&) = default;  // the storage keeps its address
  aligned_doubles& operator=(aligned_doubles&&) = default;

  double* data() { return storage_.data() + offset_; }
  const double* data() const { return storage_.data() + offset_; }
  size_t size() const { return count_; }

 private:
  static constexpr size_t line_bytes = 64;
  static constexpr size_t line_doubles = line_bytes / sizeof(double);
  std::vector<double> storage_;
  size_t count_ = 0;
  size_t offset_ = 0;
};

}  // namespace zornak
