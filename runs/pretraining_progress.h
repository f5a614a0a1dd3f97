// How far the pretraining is, from its log: the machine being trained, its
// epoch and reconstruction error, and the time left: each machine's epochs
// and the class layer's fit estimated by their size at the pace measured so
// far.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zornak {

// What the pretraining has to do, by size: an epoch of a machine takes
// about as long as its weights (visible × hidden units) times the samples,
// and the class layer's fit as `class_fit_weights` of such epochs' weights
// (one up pass to the hidden states, then the fit's steps). Empty: not known.
struct pretraining_plan {
  std::vector<double> machine_weights;  // in the order the machines are trained
  double class_fit_weights = 0;
  [[nodiscard]] int machines() const { return static_cast<int>(machine_weights.size()); }
};

struct pretraining_reading {
  enum class phase {
    none,          // no log
    started,       // a log without an epoch yet
    training,      // a machine is being trained
    fitting,       // every machine is trained; the class layer is being fitted
    class_fitted,  // the class layer is fitted: the pretraining is done
  } what = phase::none;
  std::string class_fit;  // class_fitted: how ("in N steps: cross-entropy ...")
  // training: the machine ("modality 1, layer 2"), its place among the
  // machines (1-based), its epoch and reconstruction error (as the log
  // writes it).
  std::string machine;
  int machine_number = 0;
  int machines = 0;  // as given; 0: not known
  int epoch = 0, epochs = 0;
  std::string error_text;
  double done = 0;                   // share of the pretraining's epochs done, 0 to 1
  double seconds_this_machine = -1;  // the machine's epochs left at its pace; -1: not known
  double seconds_left = -1;          // the whole pretraining's at that pace, the class fit counted; -1: not known
  double seconds_class_fit = -1;     // the class fit's share of it; -1: not known
};

// The progress from the log; with the plan, the time left for every machine
// and the fit of the class layer, and that fit as a phase of its own once
// every machine is trained. The pace is the log's seconds per epoch and
// weight, from its first epoch line to its last (once they are three
// seconds apart); the class fit is counted at its most steps.
[[nodiscard]] pretraining_reading read_pretraining(const std::filesystem::path& log_path, const pretraining_plan& plan);

}  // namespace zornak
