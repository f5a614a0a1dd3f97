// The accuracy report reader (accuracy.ods) that `report`, `status` and the
// sweep read during and after a run: what it returns is in epoch order, and
// the best lines are among its lines.
#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "formats/accuracy_report.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak;
  const std::string path = fuzzing::input_file(data, size, "accuracy.ods");
  try {
    const accuracy_report report = read_accuracy_report(path);
    if (report.evaluations < static_cast<int>(report.lines.size())) __builtin_trap();
    for (size_t i = 1; i < report.lines.size(); ++i) {
      if (report.lines[i - 1].epoch >= report.lines[i].epoch) __builtin_trap();
    }
    // A line without training fields holds no training accuracy.
    for (const accuracy_line& a : report.lines) {
      if (!a.training_classified && (a.training.samples != 0 || a.train_probability != 0 || a.train_energy != 0))
        __builtin_trap();
    }
    if (!report.lines.empty()) {
      const best_test_lines best = find_best_test_lines(report);
      const accuracy_line* first = report.lines.data();
      const accuracy_line* end = first + report.lines.size();
      if (best.by_probability < first || best.by_probability >= end || best.by_energy < first || best.by_energy >= end)
        __builtin_trap();
    }
  } catch (const fatal_error&) {
  }
  return 0;
}
