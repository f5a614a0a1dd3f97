// Inference with absent modalities: the samples that lack one or more
// modalities are classified, completed and described by the same model. An
// absent modality's visible units are not clamped: the passes compute them
// from its first modality-specific layer, as the class-coupled down pass does,
// and up and down passes alternate until the state settles.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/layout.h"
#include "inference/block_passes.h"
#include "inference/prediction.h"
#include "inference/topology.h"
#include "model/library_products.h"

namespace zornak {

// Which modalities each sample lacks: S x M flags, sample by sample.
struct absent_modalities {
  absent_modalities() = default;
  absent_modalities(int samples, int modality_count)
      : modalities(modality_count), flags(static_cast<size_t>(samples) * static_cast<size_t>(modality_count), 0) {}

  int modalities = 0;
  std::vector<unsigned char> flags;  // [i * M + m]: 1 when sample i lacks modality m (0-based)

  bool of(int i, int m) const { return flags[static_cast<size_t>(i) * static_cast<size_t>(modalities) + m] != 0; }
  void set(int i, int m) { flags[static_cast<size_t>(i) * static_cast<size_t>(modalities) + m] = 1; }
  bool any() const;
};

// When the alternating passes stop: once no absent visible value of a sample
// moved by more than `tolerance` in a cycle (an up and a down pass), or after
// `most_cycles` cycles. Each sample stops on its own. The defaults: a
// thousandth of the range of the rescaled values; and five cycles, which keep
// a prediction with a modality absent under four times the cost of a complete
// one (the energy rule settles for every class), where the digits example's
// validation samples gain nothing from more on the whole (the passes
// approach their fixed point slowly, and the classes of either rule move
// both ways on the way).
// The value an absent modality's rows hold in place of values: the per-row
// rescaling turns such a row into zeros without a message, and the passes
// never read it.
constexpr double absent_placeholder = 0.5;

struct settling {
  int most_cycles = 5;
  double tolerance = 1e-3;
};

// What the passes give besides the two rules' classes.
struct inference_request {
  bool classes = true;               // probabilities and energies
  bool completion = false;           // the visible values, the absent ones inferred
  std::optional<layer_id> features;  // the values of one hidden layer
};

// Per sample (rows in sample order): the class probabilities (the class
// free) and the energies of the class-clamped states (C values each); with
// completion, every modality's visible values, the present ones as given and
// the absent ones as the class-free passes left them; with features, the
// requested layer's values in the class-free state; and the cycles the
// class-free passes took.
struct inferred_samples {
  inferred_samples(const architecture& arch, int samples) : completed(arch, samples, false) {}
  std::vector<double> probabilities;
  std::vector<double> energies;
  modality_rows completed;
  std::vector<double> features;
  int feature_width = 0;
  std::vector<int> cycles;
};

// The values the visible units of modality m start from when it is absent:
// logistic(a[m]), what the down pass gives them with the layer above silent.
// The model's own guess without evidence; it needs nothing but the
// parameters and lies in the range of the rescaled data.
std::vector<double> neutral_visible_values(const parameter_set& params, int m);

// Classifies (and completes, and describes) every sample of sample_values;
// the rows of an absent modality are never read. With nothing absent the
// classes are classify_samples's (prediction.h) bit for bit. Samples that
// lack the same modalities are put in blocks together, the blocks handed out
// to `threads` threads; the results do not depend on the thread count.
[[nodiscard]] inferred_samples infer_samples(const modality_rows& sample_values, const absent_modalities& absent,
                                             const parameter_set& params, const architecture& arch, int classes,
                                             int threads, std::ostream& info, product_kernels products,
                                             const settling& until, const inference_request& request);

// The layer `name` names: "joint<j>" (1-based) or "top<m>", the top
// modality-specific layer of modality m (1-based); nullopt for any other name.
[[nodiscard]] std::optional<layer_id> layer_named(const architecture& arch, const std::string& name);

// The width of a hidden layer.
[[nodiscard]] int layer_width(const architecture& arch, layer_id layer);

// One cycle of the passes over rows 0..count-1 of ws.block, class free: an up
// pass, the down pass of classification, and the visible layers of the
// modalities flagged in `absent` (M flags) from their first layers.
void absent_cycle(const parameter_set& params, const architecture& arch, block_workspace& ws, int count,
                  const std::vector<unsigned char>& absent);

// Classification by probability with absent modalities, for rows
// 0..count-1 of ws.block (the visible layers loaded, an absent modality's at
// its start values, the hidden layers zero): cycles of absent_cycle until
// every row has settled. A row that settles is moved behind the rows still
// active, with its whole state; order[r] (resized to count) is the row that
// ends at r, cycles (when given, count entries) the cycles of each row by its
// first place.
void settle_class_free(const parameter_set& params, const architecture& arch, block_workspace& ws, int count,
                       const std::vector<unsigned char>& absent, const settling& until, std::vector<int>& order,
                       std::vector<int>* cycles = nullptr);

}  // namespace zornak
