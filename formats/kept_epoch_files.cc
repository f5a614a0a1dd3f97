/*
 * Finds, names and removes the files that belong to single epochs of a run: prediction files with
 * an epoch in their name, and checkpoints. What exists is read from the directory listing each
 * time, and no state is kept between calls. Removal and listing recognise prediction files by
 * rebuilding the names that epoch_prediction_file_name writes, so the two spellings must change
 * together. A reader of test answers asks for the epoch's own file first and falls back to the
 * appended one.
 */
#include "formats/kept_epoch_files.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "formats/output_directory.h"

namespace zornak {

namespace fs = std::filesystem;

namespace {

// The epoch of a per-epoch prediction file's name; -1 for any other name.
int prediction_file_epoch(const std::string& name) {
  // The eight names are tried in turn. "predicted_test_prob_labels_epoch12.txt" gives 12, while
  // the appended "predicted_test_prob_labels.txt" lacks "_epoch" and gives -1, so the removal
  // below leaves appended files alone.
  for (const char* set : {"train", "test"}) {
    for (const char* rule : {"prob", "energy"}) {
      const std::string stem = std::string("predicted_") + set + "_" + rule;
      if (const int e = epoch_in_name(name, stem + "_values_epoch", ".csv"); e >= 0) return e;
      if (const int e = epoch_in_name(name, stem + "_labels_epoch", ".txt"); e >= 0) return e;
    }
  }
  return -1;
}

}  // namespace

std::optional<kept_epoch_files> kept_epoch_files_named(std::string_view name) {
  if (name == "all") return kept_epoch_files::all;
  if (name == "chosen_and_last") return kept_epoch_files::chosen_and_last;
  return std::nullopt;
}

const char* kept_epoch_files_name(kept_epoch_files kept) {
  return kept == kept_epoch_files::all ? "all" : "chosen_and_last";
}

std::string epoch_prediction_file_name(const std::string& set, const std::string& rule, bool values, int epoch) {
  return "predicted_" + set + "_" + rule + (values ? "_values_epoch" : "_labels_epoch") + std::to_string(epoch) +
         (values ? ".csv" : ".txt");
}

std::vector<int> epochs_with_prediction_files(const std::string& directory) {
  // An epoch can have up to eight files; the set reduces them to one entry and puts the epochs in
  // increasing order.
  std::set<int> epochs;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    if (const int e = prediction_file_epoch(entry.path().filename().string()); e >= 0) epochs.insert(e);
  }
  return {epochs.begin(), epochs.end()};
}

int remove_epoch_prediction_files(const std::string& directory, const std::function<bool(int)>& remove) {
  // The paths are collected before the first removal, because it is unspecified whether a
  // directory iterator notices files deleted while it runs.
  std::vector<fs::path> doomed;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const int e = prediction_file_epoch(entry.path().filename().string());
    if (e >= 0 && remove(e)) doomed.push_back(entry.path());
  }
  int removed = 0;
  for (const fs::path& path : doomed) removed += fs::remove(path, error) ? 1 : 0;
  return removed;
}

int remove_checkpoints_before(const std::string& directory, int epoch) {
  int removed = 0;
  for (const std::string& name : checkpoint_files(directory)) {
    int e = -1;
    for (const epoch_file_name& kind : {checkpoint_parameters, checkpoint_fantasy, checkpoint_run_state}) {
      e = std::max(e, kind.epoch_in(name));
    }
    // Names without an epoch give -1 and stay, as do `epoch` itself and later ones: with epoch 5,
    // files of 4 go and files of 5 stay.
    if (e < 0 || e >= epoch) continue;
    std::error_code error;
    removed += fs::remove(fs::path(directory) / name, error) ? 1 : 0;
  }
  return removed;
}

answers_place test_answers_place(const std::string& directory, const std::string& rule, int epoch, int evaluation) {
  const fs::path own = fs::path(directory) / epoch_prediction_file_name("test", rule, false, epoch);
  std::error_code error;
  if (fs::exists(own, error)) return {own.string(), 1};
  return {(fs::path(directory) / prediction_file_name("test", rule, false)).string(), evaluation};
}

}  // namespace zornak
