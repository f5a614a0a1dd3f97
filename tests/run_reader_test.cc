// The reader of a run (runs/): the epoch a run chose, which report, status
// and sweep summary all show from it, and the phase of a run from its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "formats/validation_report.h"
#include "runs/chosen_epoch.h"
#include "runs/run_reader.h"
#include "tests/test_support.h"
#include "zornak/report.h"
#include "zornak/status.h"
#include "zornak/sweep.h"

namespace zornak {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::scratch_directory;
using testing::split_lines;
using testing::write_text;

validation_record record(int epoch, int correct, double cross_entropy) {
  validation_record r;
  r.epoch = epoch;
  r.correct_by_probability = correct;
  r.correct_by_energy = correct;
  r.samples = 10;
  r.cross_entropy = cross_entropy;
  r.cross_entropy_by_energy = cross_entropy;
  return r;
}

// An accuracy report of epochs 0 to 2, each with its own test accuracy.
std::string accuracy_lines() {
  std::string text;
  for (int e = 0; e <= 2; ++e) {
    const std::string test = std::to_string(60 + 10 * e) + ".000000\t" + std::to_string(6 + e) + "\t10";
    text += "Epoch:" + std::to_string(e) + "\t50.000000\t5\t10\t" + test + "\t50.000000\t5\t10\t" + test + "\n";
  }
  return text;
}

// What each command says the chosen epoch is: "none" when it shows none.
std::string status_choice(const std::string& text) {
  const size_t at = text.find("best validation epoch ");
  if (at == std::string::npos) return "none";
  return text.substr(at + 22, text.find(' ', at + 22) - at - 22);
}
std::string report_choice(const std::string& text) {
  if (text.starts_with("final model")) return "none";
  const size_t at = text.find("chosen model (epoch ");
  if (at == std::string::npos) return "?";
  return text.substr(at + 20, text.find(',', at + 20) - at - 20);
}

// Crafted output directories: validation records, the note best_epoch.txt
// holds (empty: none), and the epoch every command must show as chosen.
struct choice_case {
  const char* name;
  std::vector<validation_record> records;
  const char* note;
  const char* chosen;     // "none": no chosen epoch
  const char* criterion;  // how status and report name it ("" with none)
};

TEST(ChosenEpoch, ReportStatusAndSweepSummaryShowTheSameChoice) {
  const std::vector<choice_case> cases = {
      {"cross_entropy",
       {record(0, 8, 0.5), record(1, 7, 0.3), record(2, 9, 0.4)},
       "best_epoch\t1\ncriterion\tcross_entropy\n",
       "1",
       "validation cross-entropy 0.300000"},
      // The criterion key: the highest accuracy, not the lowest cross-entropy.
      {"accuracy_key",
       {record(0, 8, 0.5), record(1, 7, 0.3), record(2, 9, 0.4)},
       "best_epoch\t2\ncriterion\taccuracy\n",
       "2",
       "validation accuracy"},
      // A tie goes to the earlier epoch.
      {"tie",
       {record(0, 7, 0.5), record(1, 9, 0.3), record(2, 9, 0.2)},
       "best_epoch\t1\ncriterion\taccuracy\n",
       "1",
       "validation accuracy"},
      {"no_validation_share", {}, "", "none", ""},
      // Killed after the record of a better epoch, before its note: the
      // note's epoch is the one best_parameters.csv holds.
      {"killed_before_the_note",
       {record(0, 8, 0.5), record(1, 7, 0.3), record(2, 9, 0.2)},
       "best_epoch\t1\ncriterion\tcross_entropy\n",
       "1",
       "validation cross-entropy 0.300000"},
      // Killed before the first note: chosen again as the learning program
      // chooses by default, the first of the lowest cross-entropies.
      {"killed_before_the_first_note",
       {record(0, 8, 0.5), record(1, 9, 0.25), record(2, 7, 0.25)},
       "",
       "1",
       "validation cross-entropy 0.250000"},
      // A note from before the criterion was recorded: chosen by accuracy.
      {"note_without_criterion",
       {record(0, 8, 0.5), record(1, 7, 0.3), record(2, 9, 0.4)},
       "best_epoch\t2\n",
       "2",
       "validation accuracy"},
  };
  scratch_directory dir;
  std::string manifest = "folder\tcase\n";
  for (const choice_case& c : cases) {
    const std::string output = dir.file(std::string("sweep/") + c.name + "/output");
    fs::create_directories(output);
    write_text(output + "/accuracy.ods", accuracy_lines());
    std::string report;
    for (const validation_record& r : c.records) report += format_validation_line(r);
    if (!c.records.empty()) write_text(output + "/validation.ods", report);
    // The learning program keeps the parameters before it writes the note.
    if (*c.note != '\0') {
      write_text(output + "/best_parameters.csv", "1\n");
      write_text(output + "/best_epoch.txt", c.note);
    }
    manifest += std::string(c.name) + "\t" + c.name + "\n";
  }
  write_text(dir.file("sweep/sweep.tsv"), manifest);

  std::ostringstream table;
  tool::sweep_summary_options summary;
  summary.sweep_dir = dir.file("sweep");
  ASSERT_EQ(tool::run_sweep_summary(summary, table), 0);
  // The summary's rows by folder: its chosen_epoch column.
  const std::vector<std::string> csv = split_lines(read_text(dir.file("sweep/summary.csv")));
  ASSERT_EQ(csv[0].substr(0, 45), "folder,case,status,criterion,chosen_epoch,val");
  std::map<std::string, std::string> summary_choice;
  for (size_t k = 1; k < csv.size(); ++k) {
    std::vector<std::string> cells;
    std::istringstream row(csv[k]);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    summary_choice[cells[0]] = cells[4].empty() ? "none" : cells[4];
  }

  for (const choice_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir.file(std::string("sweep/") + c.name + "/output");
    const std::optional<chosen_epoch> chosen = read_run(output).chosen;
    EXPECT_EQ(chosen ? std::to_string(chosen->epoch) : "none", c.chosen);
    std::ostringstream status, report;
    ASSERT_EQ(tool::run_status({output, "", "."}, status), 0);
    tool::report_options ro;
    ro.output_dir = output;
    ASSERT_EQ(tool::run_report(ro, report), 0);
    EXPECT_EQ(status_choice(status.str()), c.chosen) << status.str();
    EXPECT_EQ(report_choice(report.str()), c.chosen) << report.str();
    EXPECT_EQ(summary_choice[c.name], c.chosen) << table.str();
    if (*c.criterion != '\0') {
      EXPECT_NE(status.str().find("(by " + std::string(c.criterion)), std::string::npos) << status.str();
      EXPECT_NE(report.str().find(", by " + std::string(c.criterion)), std::string::npos) << report.str();
      // Without a note, the run stopped before it kept the parameters.
      const bool kept = *c.note != '\0';
      EXPECT_EQ(status.str().find("best_parameters.csv (not written yet)") == std::string::npos, kept) << status.str();
      EXPECT_EQ(report.str().find("best_parameters.csv (not written yet)") == std::string::npos, kept) << report.str();
      // The chosen epoch's test accuracy is the report's line of that epoch.
      EXPECT_NE(report.str().find("test " + std::to_string(60 + 10 * std::stoi(c.chosen)) + ".000000 % by probability"),
                std::string::npos)
          << report.str();
    }
  }
}

TEST(ChosenEpoch, WithoutANoteTheConfiguredCriterionChooses) {
  const std::vector<validation_record> records = {record(0, 8, 0.5), record(1, 7, 0.3), record(2, 9, 0.4)};
  const std::optional<chosen_epoch> by_accuracy = choose_epoch(std::nullopt, records, validation_criterion::accuracy);
  ASSERT_TRUE(by_accuracy);
  EXPECT_EQ(by_accuracy->epoch, 2);
  EXPECT_FALSE(by_accuracy->noted);
  EXPECT_EQ(choose_epoch(std::nullopt, records, std::nullopt)->epoch, 1);
  // A note names an epoch the report does not hold (cut back): it still
  // chooses, without a record.
  const std::optional<chosen_epoch> noted =
      choose_epoch(best_epoch_note{7, validation_criterion::accuracy}, records, validation_criterion::cross_entropy);
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->epoch, 7);
  EXPECT_EQ(noted->criterion, validation_criterion::accuracy);
  EXPECT_FALSE(noted->record);
  EXPECT_FALSE(choose_epoch(std::nullopt, {}, std::nullopt));
}

// The rule the validation share prefers: accuracy first, then the
// cross-entropy, probability on a full tie or without a record.
TEST(ChosenEpoch, PreferredRuleByValidationAccuracyThenCrossEntropy) {
  struct rule_case {
    int by_probability, by_energy;
    double cross_entropy, cross_entropy_by_energy;
    class_rule rule;
  };
  const rule_case cases[] = {
      {90, 38, 0.2, 0.1, class_rule::probability},  // accuracy decides before the cross-entropy
      {80, 85, 0.2, 0.9, class_rule::energy},
      {90, 90, 0.3, 0.2, class_rule::energy},  // a tie in accuracy: the lower cross-entropy
      {90, 90, 0.2, 0.2, class_rule::probability},
  };
  for (const rule_case& c : cases) {
    validation_record r;
    r.samples = 100;
    r.correct_by_probability = c.by_probability;
    r.correct_by_energy = c.by_energy;
    r.cross_entropy = c.cross_entropy;
    r.cross_entropy_by_energy = c.cross_entropy_by_energy;
    const rule_preference preference = preferred_rule(chosen_epoch{3, validation_criterion::cross_entropy, r, true});
    EXPECT_EQ(preference.rule, c.rule) << preference.reason;
    EXPECT_NE(preference.reason.find("by energy"), std::string::npos) << preference.reason;
  }
  EXPECT_EQ(preferred_rule(std::nullopt).rule, class_rule::probability);
  EXPECT_EQ(preferred_rule(chosen_epoch{7, validation_criterion::accuracy, std::nullopt, true}).rule,
            class_rule::probability);
}

// The phase of a run from its files and its starter's log.
TEST(RunPhase, FromTheOutputDirectoryAndTheLogOfItsMasterRuns) {
  struct phase_case {
    const char* name;
    std::vector<const char*> files;  // in the output directory
    const char* log;                 // the starter's log; null: none
    run_phase phase;
  };
  const std::string accuracy = "accuracy.ods";
  const std::vector<phase_case> cases = {
      {"nothing", {}, nullptr, run_phase::not_started},
      {"pretraining", {"pretraining.log"}, nullptr, run_phase::pretraining},
      {"pretrained", {"initial_parameters.csv"}, "start\t10\t0\n", run_phase::pretraining},
      {"training", {"accuracy.ods"}, "start\t10\t0\n", run_phase::training},
      {"training without a log", {"accuracy.ods"}, nullptr, run_phase::training},
      {"stopped by the sweep", {"accuracy.ods"}, "start\t10\t0\nstopped\t20\t15\n", run_phase::stopped},
      {"ended unfinished", {"accuracy.ods"}, "start\t10\t0\nend\t20\t0\n", run_phase::stopped},
      {"failed", {"accuracy.ods"}, "start\t10\t0\nend\t20\t3\n", run_phase::failed},
      {"failed in pretraining", {"pretraining.log"}, "start\t10\t0\nend\t20\t1\n", run_phase::failed},
      {"finished",
       {"accuracy.ods", "final_parameters.csv", "final_fantasy.csv"},
       "start\t10\t0\nend\t70\t0\n",
       run_phase::finished},
  };
  for (const phase_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_directory dir;
    fs::create_directories(dir.file("output"));
    for (const char* name : c.files) {
      write_text(dir.file(std::string("output/") + name),
                 name == accuracy ? "Epoch:0\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\n" : "1\n");
    }
    if (c.log != nullptr) write_text(dir.file("sweep_log.tsv"), c.log);
    const run_reading run = read_run(dir.file("output"), {}, c.log == nullptr ? "" : dir.file("sweep_log.tsv"));
    EXPECT_EQ(run.phase, c.phase);
  }
  scratch_directory dir;
  write_text(dir.file("log"), "start\t10\t0\nend\t20\t3\nstart\t30\t5\nstopped\t45\t15\nstart\t50\t5\n");
  const master_runs runs = read_master_runs(dir.file("log"));
  EXPECT_EQ(runs.wall_seconds, 25);
  EXPECT_TRUE(runs.running);
  EXPECT_FALSE(runs.last_failed);
  EXPECT_EQ(runs.exit_status, 3);
}

}  // namespace
}  // namespace zornak
