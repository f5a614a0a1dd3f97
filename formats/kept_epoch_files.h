// What a run keeps of its epochs (`keep_epoch_files`, the learning program's
// -K): every checkpoint until the run ends and a block of every evaluation
// in the appended prediction files (`all`, the default), or only what a
// resume and the reports need (`chosen_and_last`): the newest checkpoint,
// and the prediction blocks of the chosen (best validation) epoch and of the
// last epoch evaluated, each evaluation's blocks in files of its own:
//   predicted_<set>_<rule>_values_epoch<e>.csv, predicted_<set>_<rule>_labels_epoch<e>.txt
// (set train or test, rule prob or energy; the content of one block of the
// appended file of that name without the epoch).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zornak {

enum class kept_epoch_files { all, chosen_and_last };

[[nodiscard]] std::optional<kept_epoch_files> kept_epoch_files_named(std::string_view name);
[[nodiscard]] const char* kept_epoch_files_name(kept_epoch_files kept);

// "predicted_<set>_<rule>_values_epoch<e>.csv" or "..._labels_epoch<e>.txt".
[[nodiscard]] std::string epoch_prediction_file_name(const std::string& set, const std::string& rule, bool values,
                                                     int epoch);
// The epochs of the directory's per-epoch prediction files, in increasing order.
[[nodiscard]] std::vector<int> epochs_with_prediction_files(const std::string& directory);
// Removes the per-epoch prediction files of the epochs `remove` chooses; returns how many went.
int remove_epoch_prediction_files(const std::string& directory, const std::function<bool(int)>& remove);

// Removes the checkpoint files (pairs, complete or not, and run states) of
// every epoch before `epoch`, oldest first, each pair before its state;
// returns how many went.
int remove_checkpoints_before(const std::string& directory, int epoch);

// The test set's predicted labels by "prob" or "energy" for the evaluation of
// `epoch`, the `evaluation`-th line of the accuracy report: the file of
// that epoch when there is one, else the appended file and the line to read.
struct answers_place {
  std::string path;
  int line = 1;
};
[[nodiscard]] answers_place test_answers_place(const std::string& directory, const std::string& rule, int epoch,
                                               int evaluation);

}  // namespace zornak
