// The settings `zornak init` sizes by the data: the validation share, the
// layer widths, the batch size, the pretraining and training epochs, the
// patience and how often the training set is classified. A pure function of
// the data's shape, so a table of shapes pins what init writes.
#pragma once

#include <string>
#include <vector>

namespace zornak::tool {

struct data_size {
  std::vector<int> features;   // values of every modality
  std::vector<int> per_class;  // training items of every class (the validation share not yet taken)
  int items() const;
};

struct sized_settings {
  double validation_share = 0.1;  // of every class, for the sampled rule
  int held_out = 0;               // items the share holds (as the master draws it: per class, at least 1)
  int fewest_held_out = 0;        // of its smallest class
  int hidden = 0, joint = 0;      // nodes of every modality-specific layer and of the joint layer
  int batchwise_class_sample = 2;
  int pretrain_epochs = 50;
  int pretrain_batch = 0;  // rows of the pretraining's mini-batches; 0: not written (the pretraining's own 10)
  int epochs = 100;
  int patience = 0;                // 0: none
  int train_evaluation_every = 1;  // 1: every epoch
};

// The share that holds enough items to choose an epoch by, what the rest of
// the training set needs, and how long to train it. `share` below 0 sizes the
// share too; 0 or above keeps it (the patience is then judged by that share).
sized_settings size_settings(const data_size& data, double share);

// The items of every class a share holds, as the master draws it.
std::vector<int> held_out_per_class(const std::vector<int>& per_class, double share);

// What was sized (`sized`) and written (`written`, where options replaced
// some) and why, in one or two lines of init's summary, each starting with
// two spaces and ending with a newline.
std::string sized_settings_text(const data_size& data, const sized_settings& sized, const sized_settings& written,
                                bool share_sized, bool sampled_rule);

// Where the choices change (docs/tuning.md measures them).
inline constexpr int enough_held_out = 50;  // items of a share that can choose an epoch
inline constexpr int enough_held_out_per_class = 5;
inline constexpr double largest_sized_share = 0.4;
inline constexpr int patience_per_class = 25;  // held-out items of the smallest class that early stopping trusts
inline constexpr int sized_patience = 20;
inline constexpr int large_set = 20000;  // training items (after the share) of a large set
inline constexpr int small_set = 1000;
inline constexpr int large_set_pretrain_batch = 20;  // rows of a large set's pretraining mini-batches

}  // namespace zornak::tool
