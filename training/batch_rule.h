// How the parameters learn from a batch: the rules of training, behind one
// interface that the epoch and batch loop runs, and what each rule computes
// with.
#pragma once

#include <optional>
#include <string_view>

#include "core/layout.h"
#include "formats/run_state.h"
#include "model/library_products.h"
#include "training/qr_step.h"
#include "training/update.h"

namespace zornak {

enum class training_rule {
  // The model's own rule: deterministic mean-field chains, one sample at a
  // time (the default, pinned by the reference runs).
  specified,
  // Seeded Gibbs chains, the energy's derivatives in both phases plus a
  // discriminative term, whole batches at once.
  sampled,
};

// "specified" or "sampled"; nothing for any other name.
[[nodiscard]] std::optional<training_rule> training_rule_named(std::string_view name);

// What a rule computes with: its QR step's form and, for the passes of
// training and evaluation (and the predictions of its parameters), its
// products.
[[nodiscard]] constexpr qr_exchange qr_form_of(training_rule rule) {
  return rule == training_rule::sampled ? qr_exchange::binary : qr_exchange::r_text;
}
[[nodiscard]] constexpr product_kernels products_of(training_rule rule) {
  return rule == training_rule::sampled ? product_kernels::library : product_kernels::exact;
}

// The batch of the clamped phase: row `index` of the batch table.
struct training_batch {
  const sample_set& samples;
  const batch_table& batches;
  int index = 0;
};

// A rule as the training loop runs it. A rule is made for the particles of
// a run, with its chains where the run starts (fresh, or as a run state left
// them); then per epoch begin_epoch, per batch estimate, and at the end of
// the epoch snapshot for the checkpoint.
class batch_rule {
 public:
  batch_rule() = default;
  batch_rule(const batch_rule&) = delete;
  batch_rule& operator=(const batch_rule&) = delete;
  virtual ~batch_rule() = default;

  // Sets what depends on the epoch (0-based) the next batches belong to.
  virtual void begin_epoch(int epoch) = 0;

  // The statistics of one batch, into the zeroed sums of `statistics`:
  // data_dependent from the clamped phase (with whatever the rule adds to
  // it), data_independent from the free phase. The running means of the top
  // layers move by the B + F states of the batch, and the clamped states'
  // energies are added to energy_sum.
  virtual void estimate(const training_batch& batch, parameter_set& params, batch_statistics& statistics,
                        double& energy_sum) = 0;

  // For the checkpoint of the epoch just ended: `particles` (those the rule
  // was made for) take the chains' visible and class values for the fantasy
  // file; the snapshot names what the run state keeps of the chains beyond
  // them (their values and generators; nothing when the particles are the
  // chains). It stays valid until the next batch.
  [[nodiscard]] virtual chain_snapshot snapshot(fantasy_particles& particles) = 0;
};

}  // namespace zornak
