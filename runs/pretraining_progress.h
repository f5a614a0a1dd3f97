// How far the pretraining is, from its log: the machine being trained, its
// epoch and reconstruction error, and the time left at the pace of the
// epochs done.
#pragma once

#include <filesystem>
#include <string>

namespace zornak {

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
  double seconds_left = -1;          // the whole pretraining's at that pace; -1: not known
};

// The progress from the log; with the number of machines (0: not known), the
// time left for all of them and the fit of the class layer as a phase of its
// own once every machine is trained.
[[nodiscard]] pretraining_reading read_pretraining(const std::filesystem::path& log_path, int machines);

}  // namespace zornak
