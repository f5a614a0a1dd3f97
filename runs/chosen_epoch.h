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

// The two rules that classify an item: the class of largest probability,
// and the class whose clamped state has the smallest energy.
enum class class_rule { probability, energy };
// "probability" or "energy", as the prediction files' columns name them.
[[nodiscard]] const char* class_rule_name(class_rule rule);

// The rule the validation share prefers at the chosen epoch, and why.
struct rule_preference {
  class_rule rule = class_rule::probability;
  std::string reason;  // e.g. "validation accuracy 97.2 % by probability against 38.9 % by energy"
};
// The rule with the higher validation accuracy at the chosen epoch; on a tie
// the one with the lower validation cross-entropy; probability on a tie of
// both, and without a chosen epoch or its validation record (then the
// reason says so).
[[nodiscard]] rule_preference preferred_rule(const std::optional<chosen_epoch>& chosen);

}  // namespace zornak
