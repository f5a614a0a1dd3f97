#include "runs/chosen_epoch.h"

#include "formats/output_directory.h"

#include <cstdio>

namespace zornak {

std::optional<best_epoch_note> read_best_epoch_note(const std::string& path) {
  const std::optional<int> epoch = read_best_epoch(path);
  if (!epoch) return std::nullopt;
  return best_epoch_note{*epoch, read_best_criterion(path)};
}

std::optional<chosen_epoch> choose_epoch(const std::optional<best_epoch_note>& note,
                                         std::span<const validation_record> records,
                                         std::optional<validation_criterion> configured) {
  if (note) {
    chosen_epoch chosen{note->epoch, note->criterion, std::nullopt, true};
    // A repeated epoch's newest record, as the accuracy report keeps its newest line.
    for (const validation_record& r : records) {
      if (r.epoch == note->epoch) chosen.record = r;
    }
    return chosen;
  }
  // The learning program writes the note right after the record of a better
  // epoch: a run stopped between the two, or a note removed, leaves only the
  // report, from which it chooses again when it resumes.
  const validation_criterion criterion = configured.value_or(validation_criterion::cross_entropy);
  const std::optional<validation_record> best = best_validation_record(records, criterion);
  if (!best) return std::nullopt;
  return chosen_epoch{best->epoch, criterion, best, false};
}

const char* class_rule_name(class_rule rule) { return rule == class_rule::energy ? "energy" : "probability"; }

namespace {

std::string percent(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", value);
  return text;
}

}  // namespace

rule_preference preferred_rule(const std::optional<chosen_epoch>& chosen) {
  if (!chosen || !chosen->record) {
    return {class_rule::probability, "no validation record: by probability, the rule the model is trained for"};
  }
  const validation_record& r = *chosen->record;
  const std::string accuracies = "validation accuracy " + percent(r.accuracy_by_probability()) + " by probability, " +
                                 percent(r.accuracy_by_energy()) + " by energy";
  if (r.correct_by_energy != r.correct_by_probability) {
    return {r.correct_by_energy > r.correct_by_probability ? class_rule::energy : class_rule::probability, accuracies};
  }
  if (r.cross_entropy && r.cross_entropy_by_energy && *r.cross_entropy_by_energy < *r.cross_entropy) {
    return {class_rule::energy, accuracies + "; lower validation cross-entropy by energy"};
  }
  return {class_rule::probability, accuracies + "; a tie goes to probability"};
}

}  // namespace zornak
