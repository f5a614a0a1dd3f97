#include "zornak/sized_defaults.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "formats/parameter_file.h"
#include "zornak/common.h"

namespace zornak::tool {

int data_size::items() const { return std::accumulate(per_class.begin(), per_class.end(), 0); }

std::vector<int> held_out_per_class(const std::vector<int>& per_class, double share) {
  std::vector<int> held;
  for (int count : per_class) {
    int take = share > 0 ? static_cast<int>(std::lround(share * count)) : 0;
    if (share > 0 && count >= 2) take = std::max(take, 1);
    held.push_back(std::min(take, count));
  }
  return held;
}

sized_settings size_settings(const data_size& data, double share) {
  sized_settings s;
  // The validation share: 0.1, or the smallest share (in hundredths, up to
  // 0.4) that holds enough items, and enough of every class, that one
  // item's error does not decide the epoch.
  auto hold = [&](double candidate) {
    const std::vector<int> held = held_out_per_class(data.per_class, candidate);
    s.validation_share = candidate;
    s.held_out = std::accumulate(held.begin(), held.end(), 0);
    s.fewest_held_out = held.empty() ? 0 : *std::min_element(held.begin(), held.end());
  };
  if (share >= 0) {
    hold(share);
  } else {
    for (int hundredths = 10; hundredths <= static_cast<int>(std::lround(largest_sized_share * 100)); ++hundredths) {
      hold(hundredths / 100.0);
      if (s.held_out >= enough_held_out && s.fewest_held_out >= enough_held_out_per_class) break;
    }
  }
  const int fitted = data.items() - s.held_out;
  const int classes = std::max(1, static_cast<int>(data.per_class.size()));

  // Widths follow the largest modality, as many nodes as values (rounded up
  // to eight) from 16 to 128, the joint layer twice that from 32 to 256.
  const int largest = data.features.empty() ? 0 : *std::max_element(data.features.begin(), data.features.end());
  s.hidden = std::clamp((largest + 7) / 8 * 8, 16, 128);
  s.joint = std::clamp(2 * s.hidden, 32, 256);

  // Small batches give a small set the many updates it needs; a large set
  // has updates to spare, and batches of about 50 rows run the products
  // faster (keeping at least 200 batches per epoch).
  if (fitted >= large_set) {
    const int most = std::max(2, fitted / (classes * 200));
    s.batchwise_class_sample = std::clamp((50 + classes - 1) / classes, 2, most);
  }
  // A small set's machines see few mini-batches per epoch: more epochs,
  // which cost little there.
  s.pretrain_epochs = fitted < small_set ? 100 : 50;
  // A large set's machines have updates to spare too: mini-batches of 20
  // rows take about two thirds of the time of the pretraining's own 10 and
  // keep 1000 updates per epoch. Larger ones run faster still but cost the
  // pretrained model's classification by energy where it could be measured
  // (docs/tuning.md).
  if (fitted >= large_set) s.pretrain_batch = large_set_pretrain_batch;
  s.epochs = MAXEPOCH;
  // Early stopping by the validation cross-entropy where the share holds
  // enough of every class for its curve to be smooth.
  if (s.validation_share > 0 && s.fewest_held_out >= patience_per_class) s.patience = sized_patience;
  // A large set's training accuracy costs an evaluation of every item; it
  // chooses nothing, so it is taken every tenth epoch.
  if (fitted >= large_set) s.train_evaluation_every = 10;
  return s;
}

std::string sized_settings_text(const data_size& data, const sized_settings& s, const sized_settings& w,
                                bool share_sized, bool sampled_rule) {
  const int fitted = data.items() - s.held_out;
  // The reason where the value written is the one sized, "given" where an
  // option chose it.
  auto why = [](bool sized, const std::string& reason) {
    return !sized ? std::string(" (given)") : reason.empty() ? std::string() : " (" + reason + ")";
  };
  std::string text = "  sized for " + std::to_string(data.items()) + " training items";
  if (s.held_out > 0) text += " (" + std::to_string(fitted) + " after the validation share)";
  text += ": " + std::to_string(w.batchwise_class_sample) + " per class per batch" +
          why(w.batchwise_class_sample == s.batchwise_class_sample,
              fitted >= large_set ? "larger batches run the products faster" : "") +
          ", " + std::to_string(w.pretrain_epochs) + " pretraining epochs" +
          why(w.pretrain_epochs == s.pretrain_epochs, fitted < small_set ? "few mini-batches per epoch" : "");
  if (w.pretrain_batch > 0) {
    text += " of mini-batches of " + std::to_string(w.pretrain_batch) +
            why(w.pretrain_batch == s.pretrain_batch, "faster products, 1000 updates per epoch or more");
  }
  if (sampled_rule) text += ", up to " + std::to_string(w.epochs) + " epochs" + why(w.epochs == s.epochs, "");
  // The patience applies to either rule where a share is held out.
  if (w.patience != s.patience) {
    text += w.patience > 0 ? ", patience " + std::to_string(w.patience) + " (given)" : ", no patience (given)";
  } else if (s.patience > 0) {
    text += ", patience " + std::to_string(s.patience) + " (the share holds " + std::to_string(s.fewest_held_out) +
            " of its smallest class)";
  } else if (s.validation_share > 0) {
    text += ", no patience (the share holds " + std::to_string(s.fewest_held_out) + " of its smallest class; " +
            std::to_string(patience_per_class) + " make early stopping trustworthy)";
  }
  if (sampled_rule && w.train_evaluation_every > 1) {
    text += ", the training set classified every " + std::to_string(w.train_evaluation_every) + "th epoch" +
            why(w.train_evaluation_every == s.train_evaluation_every, "");
  }
  text += "\n";
  if (share_sized && s.validation_share > 0.1) {
    const std::vector<int> tenth = held_out_per_class(data.per_class, 0.1);
    text += "  validation share " + shortest(s.validation_share) + " instead of 0.1, which would hold " +
            std::to_string(std::accumulate(tenth.begin(), tenth.end(), 0)) + " items: a share needs " +
            std::to_string(enough_held_out) + " items and " + std::to_string(enough_held_out_per_class) +
            " of every class to choose an epoch by (" + std::to_string(s.held_out) + " held out here)\n";
  }
  return text;
}

}  // namespace zornak::tool
