// The epoch a run chose on its validation share, and the criterion it chose
// by: one rule, which every command that shows the choice reads.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "formats/validation_report.h"

namespace zornak {

// What "best_epoch.txt" says: the epoch, and the criterion (accuracy for a
// file written before the criterion was recorded).
struct best_epoch_note {
  int epoch = 0;
  validation_criterion criterion = validation_criterion::accuracy;
};
// Empty when the file is missing or does not name an epoch.
[[nodiscard]] std::optional<best_epoch_note> read_best_epoch_note(const std::string& path);

struct chosen_epoch {
  int epoch = 0;
  validation_criterion criterion = validation_criterion::cross_entropy;
  std::optional<validation_record> record;  // its line of the validation report; empty when it holds none
  bool noted = false;                       // named by best_epoch.txt (false: chosen again from the report)
};

// The chosen epoch: the one best_epoch.txt names (best_parameters.csv holds
// its parameters), else the learning program's choice made again from the
// validation records (the first of the best by the criterion the run was
// configured with, the learning program's default cross-entropy when that
// is not known); empty without a validation record and a note.
[[nodiscard]] std::optional<chosen_epoch> choose_epoch(const std::optional<best_epoch_note>& note,
                                                       std::span<const validation_record> records,
                                                       std::optional<validation_criterion> configured);

}  // namespace zornak
