// `zornak init`: an architecture file and a run configuration for converted
// data, with the batch arithmetic done and paths that work from the run
// directory.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zornak::tool {

struct init_options {
  std::string data_dir = ".";      // holds train_/test_modality<m>.txt and train_/test_labels.txt
  std::vector<std::string> train;  // explicit sample files (instead of data_dir)
  std::vector<std::string> test;
  std::string train_labels;
  std::string test_labels;
  std::string run_dir = ".";           // where master_zornak will run
  std::string output_path = "output";  // relative to run_dir
  // Left at 0 (or below 0 where 0 means none), a setting is sized by the
  // data (zornak/sized_defaults.h).
  int hidden = 0;  // nodes of each modality-specific layer; 0: from the data
  int joint = 0;   // nodes of the joint layer; 0: from the hidden size
  int layers = 2;  // modality-specific layers per modality
  // The training settings default to those of the bundled digits example,
  // which learn (docs/tuning.md): small batches, a small learning rate and
  // pretraining long enough to fit the class layer.
  int batchwise_class_sample = 0;  // samples of every class in one batch; 0: from the data
  int fantasy_particles = 0;       // 0: the batch size
  int steps = 5;
  double learning_rate = 0.002;
  double discriminative_weight = 100;  // the sampled rule's weight of the class gradient
  double momentum = 0.5;
  double weight_decay = 0.0002;
  int pretrain_epochs = 0;       // 0: from the data
  int pretrain_batch = 0;        // rows of the pretraining's mini-batches; 0: from the data
  std::string rule = "sampled";  // training_rule: specified | sampled
  // below 0: with the sampled rule 0.1, or more where 0.1 holds too few
  // items to choose an epoch by; 0 with the specified rule
  double validation_share = -1;
  // visible_type of every modality: real (rescaled row by row), scaled (taken
  // as given, in [0, 1]) or auto: scaled when the data folder holds the
  // scaling.csv of `convert --scale minmax`, real otherwise.
  std::string visible_type = "auto";
  // keep_epoch_files: all, chosen_and_last (sampled rule only), or empty:
  // chosen_and_last with the sampled rule, the programs' own default (all)
  // with the specified rule.
  std::string keep_epoch_files;
  int epochs = 0;                  // the sampled rule's last epoch (endepoch, 10 to 100); 0: from the data
  int patience = -1;               // epochs without a better validation record before training stops; 0: none;
                                   // below 0: from the data
  int train_evaluation_every = 0;  // the sampled rule classifies the training set every n-th epoch; 0: from the data
  long long seed = -1;             // rule_seed; below 0: 1
  bool link_programs = false;      // symbolic links to the three programs in run_dir
  bool force = false;
};

int run_init(const init_options& options, std::ostream& out, std::ostream& progress);

}  // namespace zornak::tool
