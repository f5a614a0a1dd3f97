// What `status`, `report` and `sweep summary` read from a run's folder
// besides accuracy.ods: the sweep's log of master runs (with the folder's
// report: the input up to its first zero byte is the log, the rest the
// report), the validation report and the best epoch file, a prediction
// labels file and the epoch energies at the end of a parameter file.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "core/error.h"
#include "formats/output_directory.h"
#include "formats/result_files.h"
#include "fuzz/fuzz_support.h"
#include "inference/validation.h"
#include "zornak/common.h"
#include "zornak/sweep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zornak;
  using namespace zornak::tool;
  const auto* zero = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t log_size = zero == nullptr ? size : static_cast<std::size_t>(zero - data);
  const std::string log = fuzzing::input_file(data, log_size, "folder/sweep_log.tsv");
  const std::size_t rest = zero == nullptr ? 0 : size - log_size - 1;
  static_cast<void>(fuzzing::input_file(zero == nullptr ? data : zero + 1, rest, "folder/output/accuracy.ods"));
  try {
    const combination_state s = state_of(std::filesystem::path(log).parent_path().string());
    if (state_text(s).empty()) __builtin_trap();
  } catch (const tool_error&) {
  } catch (const fatal_error&) {
  }

  const std::string path = fuzzing::input_file(data, size, "run_file");
  const std::vector<validation_record> records = read_validation_report(path);
  for (const validation_record& r : records) {
    if (r.samples <= 0 || (r.cross_entropy && !std::isfinite(*r.cross_entropy))) __builtin_trap();
  }
  for (const validation_criterion criterion : {validation_criterion::cross_entropy, validation_criterion::accuracy}) {
    const std::optional<validation_record> best = best_validation_record(records, criterion);
    if (best.has_value() != !records.empty()) __builtin_trap();
  }
  static_cast<void>(read_best_criterion(path));
  static_cast<void>(read_best_epoch(path));
  try {
    static_cast<void>(read_label_line(path, static_cast<int>(size % 5)));
  } catch (const fatal_error&) {
  }
  try {
    static_cast<void>(read_epoch_energies(path));
  } catch (const fatal_error&) {
  }
  return 0;
}
