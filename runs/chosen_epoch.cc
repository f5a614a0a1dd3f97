#include "runs/chosen_epoch.h"

#include "formats/output_directory.h"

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

}  // namespace zornak
