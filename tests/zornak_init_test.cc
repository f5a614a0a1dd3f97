// `zornak init`'s settings sized by the data: a table of data shapes and
// what is chosen for them, the validation share of a small set, and a run of
// init's configuration that stops by the patience it was given.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <sstream>

#include "formats/run_configuration.h"
#include "formats/validation_report.h"
#include "tests/test_support.h"
#include "zornak/init.h"
#include "zornak/sized_defaults.h"

namespace zornak {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::scratch_directory;
using testing::write_text;

std::vector<int> classes_of(int classes, int items) {
  std::vector<int> per_class(static_cast<size_t>(classes), items / classes);
  for (int c = 0; c < items % classes; ++c) ++per_class[static_cast<size_t>(c)];
  return per_class;
}

TEST(SizedDefaults, TableOfDataShapes) {
  struct shape_case {
    const char* name;
    std::vector<int> features, per_class;
    double share;  // what the share becomes
    int held_out, hidden, joint, per_batch, pretrain_epochs, patience, train_evaluation_every;
    int pretrain_batch;  // 0: not written
  };
  const shape_case cases[] = {
      // iris-like: 0.1 would hold 15 items; 0.33 holds 51, 17 of every class.
      {"150 items, 4 features", {4}, classes_of(3, 150), 0.33, 51, 16, 32, 2, 100, 0, 1, 0},
      // wine's training split: 0.1 holds 15 items, 0.36 holds 52.
      {"wine 142 items, 13 features", {13}, {47, 57, 38}, 0.36, 52, 16, 32, 2, 100, 0, 1, 0},
      // breast cancer's training split: 0.11 is the first share of 50 items.
      {"455 items, 30 features", {30}, {170, 285}, 0.11, 50, 32, 64, 2, 100, 0, 1, 0},
      // the bundled digits: 0.1 holds 137 items, 13 of the smallest class,
      // too few for early stopping.
      {"digits 1352 items, 2 x 32",
       {32, 32},
       {134, 137, 133, 138, 136, 137, 136, 135, 131, 135},
       0.1,
       137,
       32,
       64,
       2,
       50,
       0,
       1,
       0},
      {"1 800 items, 8 features", {8}, classes_of(10, 1800), 0.1, 180, 16, 32, 2, 50, 0, 1, 0},
      // 6 000 items: 60 of every class held out, enough to stop by.
      {"6 000 items, 3 bands of 784", {261, 261, 262}, classes_of(10, 6000), 0.1, 600, 128, 256, 2, 50, 20, 1, 0},
      // Either side of 20 000 items after the share.
      {"19 980 fitted items, 784", {784}, classes_of(10, 22200), 0.1, 2220, 128, 256, 2, 50, 20, 1, 0},
      {"20 010 fitted items, 784", {784}, classes_of(10, 22230), 0.1, 2220, 128, 256, 5, 50, 20, 10, 20},
      // Full size: batches of 50, the training set classified every tenth epoch,
      // the pretraining's mini-batches of 20 rows.
      {"60 000 items, 2 x 392", {392, 392}, classes_of(10, 60000), 0.1, 6000, 128, 256, 5, 50, 20, 10, 20},
      {"60 000 items of 2 classes, 784", {784}, classes_of(2, 60000), 0.1, 6000, 128, 256, 25, 50, 20, 10, 20},
      // Tiny: even 0.4 holds fewer than 50; the share stops there.
      {"16 items", {2, 2}, {8, 8}, 0.4, 6, 16, 32, 2, 100, 0, 1, 0},
  };
  for (const shape_case& c : cases) {
    SCOPED_TRACE(c.name);
    const tool::sized_settings s = tool::size_settings({c.features, c.per_class}, -1);
    EXPECT_DOUBLE_EQ(s.validation_share, c.share);
    EXPECT_EQ(s.held_out, c.held_out);
    EXPECT_EQ(s.hidden, c.hidden);
    EXPECT_EQ(s.joint, c.joint);
    EXPECT_EQ(s.batchwise_class_sample, c.per_batch);
    EXPECT_EQ(s.pretrain_epochs, c.pretrain_epochs);
    EXPECT_EQ(s.epochs, 100);
    EXPECT_EQ(s.patience, c.patience);
    EXPECT_EQ(s.train_evaluation_every, c.train_evaluation_every);
    EXPECT_EQ(s.pretrain_batch, c.pretrain_batch);
  }
}

// A share given keeps its meaning; the patience is judged by that share.
TEST(SizedDefaults, AGivenShareIsKept) {
  const std::vector<int> wine = {47, 57, 38};
  const tool::sized_settings given = tool::size_settings({{13}, wine}, 0.1);
  EXPECT_DOUBLE_EQ(given.validation_share, 0.1);
  EXPECT_EQ(given.held_out, 15);
  EXPECT_EQ(tool::size_settings({{13}, wine}, 0).held_out, 0);
  EXPECT_EQ(tool::size_settings({{8}, classes_of(10, 1800)}, 0.2).patience, 20);
  EXPECT_EQ(tool::size_settings({{8}, classes_of(10, 6000)}, 0).patience, 0);
}

// Converted data of one modality in dir/data: `per_class` training items of
// each of two classes (noise, so the validation cross-entropy soon stops
// improving) and 20 test items.
void write_noise_data(const std::string& dir, int per_class, int features) {
  fs::create_directories(dir);
  unsigned state = 12345;
  auto noise = [&] {
    state = state * 1103515245u + 12345u;
    return static_cast<double>((state >> 8) % 1000) / 1000.0;
  };
  for (const std::string set : {"train", "test"}) {
    const int items = set == "train" ? 2 * per_class : 20;
    std::string samples = std::to_string(items) + " " + std::to_string(features) + " 2\n";
    std::string labels = std::to_string(items) + " 2\n";
    for (int i = 0; i < items; ++i) {
      const int label = i % 2 + 1;
      for (int v = 0; v < features; ++v) samples += std::to_string(noise()) + " ";
      samples += std::to_string(label) + "\n";
      labels += std::to_string(label) + "\n";
    }
    write_text(dir + "/" + set + "_modality1.txt", samples);
    write_text(dir + "/" + set + "_labels.txt", labels);
  }
}

// Wine's size: init sizes the share so it holds 50 items, says so, and a
// share given on the command line is written as given.
TEST(ZornakInitSized, SmallSetGetsAShareThatCanChoose) {
  scratch_directory dir;
  write_noise_data(dir.file("data"), 71, 13);
  tool::init_options o;
  o.data_dir = dir.file("data");
  o.run_dir = dir.file("run");
  std::ostringstream out, progress, echo;
  ASSERT_EQ(tool::run_init(o, out, progress), 0);
  const run_configuration sized = process_input_file(dir.file("run/run_configuration.txt"), echo);
  EXPECT_DOUBLE_EQ(sized.share(), 0.35);
  EXPECT_EQ(sized.pretrain_epoch, 100);
  EXPECT_EQ(sized.patience, 20);  // 25 of each class held out: enough to stop by
  EXPECT_NE(out.str().find("  validation share 0.35 instead of 0.1, which would hold 14 items: a share needs 50 items "
                           "and 5 of every class to choose an epoch by (50 held out here)\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("warning"), std::string::npos) << out.str();

  o.force = true;
  o.validation_share = 0.1;
  o.pretrain_epochs = 7;
  out.str("");
  ASSERT_EQ(tool::run_init(o, out, progress), 0);
  const run_configuration given = process_input_file(dir.file("run/run_configuration.txt"), echo);
  EXPECT_DOUBLE_EQ(given.share(), 0.1);
  EXPECT_EQ(given.pretrain_epoch, 7);
  EXPECT_EQ(out.str().find("instead of 0.1"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(": 2 per class per batch, 7 pretraining epochs (given), up to 100 epochs, no patience "
                           "(the share holds 7 of its smallest class; 25 make early stopping trustworthy)\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("warning: the validation share holds 14 samples"), std::string::npos) << out.str();
}

// A set whose share holds 25 items of every class gets a patience, and the
// run of init's configuration stops by it before epoch 100.
TEST(ZornakInitSized, ThePatienceWrittenStopsTheRun) {
  scratch_directory dir;
  write_noise_data(dir.file("data"), 250, 4);
  tool::init_options o;
  o.data_dir = dir.file("data");
  o.run_dir = dir.file("run");
  o.pretrain_epochs = 3;
  o.link_programs = true;
  std::ostringstream out, progress, echo;
  ASSERT_EQ(tool::run_init(o, out, progress), 0);
  EXPECT_NE(out.str().find(", patience 20 (the share holds 25 of its smallest class)"), std::string::npos) << out.str();
  const run_configuration r = process_input_file(dir.file("run/run_configuration.txt"), echo);
  ASSERT_EQ(r.patience, 20);
  const testing::command_result run =
      testing::run_program(dir.file("run/master_zornak"), {"run_configuration.txt"}, dir.file("run"));
  ASSERT_EQ(run.status, 0) << run.output;
  const std::vector<validation_record> records = read_validation_report(dir.file("run/output/validation.ods"));
  ASSERT_FALSE(records.empty());
  EXPECT_LT(records.back().epoch, 100);
  EXPECT_NE(run.output.find("Early stop after epoch " + std::to_string(records.back().epoch)), std::string::npos)
      << run.output;
  EXPECT_TRUE(testing::finished(dir.file("run/output")));
}

}  // namespace
}  // namespace zornak
