// The instruction-set level of the row kernels, chosen once at run time: the
// best the processor supports, or the one named in ZORNAK_SIMD. Every level
// gives the same bits (each output keeps its order of additions and no
// multiply-add is fused); the levels differ only in speed.
#pragma once

#include <optional>
#include <string_view>

namespace zornak {

enum class simd_level { baseline = 0, avx2 = 1, avx512 = 2 };

[[nodiscard]] const char* simd_level_name(simd_level level);
[[nodiscard]] std::optional<simd_level> simd_level_named(std::string_view name);

[[nodiscard]] simd_level best_simd_level();  // of this processor
[[nodiscard]] bool simd_level_supported(simd_level level);
[[nodiscard]] simd_level active_simd_level();  // the kernels' level now
// Makes the kernels use `level`; false (and nothing changes) when the
// processor does not support it.
bool use_simd_level(simd_level level);
// Applies ZORNAK_SIMD when it is set: "baseline", "avx2" or "avx512" (message
// 70 for another name or a level this processor lacks).
void use_simd_level_from_environment();

}  // namespace zornak
