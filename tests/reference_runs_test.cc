// The learning program against runs computed outside this project, and
// against runs of its own pinned in tests/data/pinned_runs: every file it
// leaves must match the expected one byte for byte (the report's wall-clock
// value aside), and no checkpoint may be left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include "model/simd.h"
#include "tests/test_support.h"

namespace zornak {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The report without the value of its "TrainingTime:" line.
std::string without_training_time(const std::string& report) {
  std::string kept;
  for (const std::string& line : testing::split_lines(report)) {
    kept += line.rfind("TrainingTime:", 0) == 0 ? std::string("TrainingTime:") : line;
    kept += '\n';
  }
  return kept;
}

struct reference_case {
  std::string folder;  // under tests/data
  std::string name;
  std::vector<std::string> environment;  // added to the program's environment
};

void PrintTo(const reference_case& c, std::ostream* out) { *out << c.name; }

class ReferenceRun : public ::testing::TestWithParam<reference_case> {};

TEST_P(ReferenceRun, WritesEveryExpectedFileByteForByte) {
  const reference_case& c = GetParam();
  const fs::path reference = fs::path(testing::source_dir()) / "tests/data" / c.folder / c.name;
  testing::scratch_directory dir;
  fs::copy(reference / "input", dir.path(), fs::copy_options::recursive);

  const testing::command_result run = testing::run_program(
      "learning_zornak.out", split_words(testing::read_text(dir.file("cmd.txt"))), dir.path(), c.environment);
  ASSERT_EQ(run.status, 0) << run.output;

  for (const auto& entry : fs::directory_iterator(reference / "expected")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ASSERT_TRUE(testing::file_exists(dir.file(name)));
    std::string expected = testing::read_text(entry.path().string());
    std::string actual = testing::read_text(dir.file(name));
    if (name == "accuracy.ods") {
      expected = without_training_time(expected);
      actual = without_training_time(actual);
    }
    // One assertion per file; the first differing line says where.
    if (expected != actual) {
      const std::vector<std::string> e = testing::split_lines(expected), a = testing::split_lines(actual);
      size_t line = 0;
      while (line < e.size() && line < a.size() && e[line] == a[line]) ++line;
      FAIL() << "differs at line " << line + 1 << ":\n  expected: " << (line < e.size() ? e[line] : "<end>")
             << "\n  actual:   " << (line < a.size() ? a[line] : "<end>");
    }
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // A checkpoint's name holds "_epoch" and its number (best_epoch.txt is no checkpoint).
    const std::string name = entry.path().filename().string();
    const size_t at = name.find("_epoch");
    const bool checkpoint =
        at != std::string::npos && at + 6 < name.size() && std::isdigit(static_cast<unsigned char>(name[at + 6])) != 0;
    EXPECT_FALSE(checkpoint) << "checkpoint left behind: " << name;
  }
}

// Every case on every core and the best instruction set, then on one thread
// and on two, and with each instruction-set level this processor has.
std::vector<reference_case> reference_cases() {
  std::vector<std::vector<std::string>> settings = {{}, {"ZORNAK_THREADS=1"}, {"ZORNAK_THREADS=2"}};
  for (simd_level level : {simd_level::baseline, simd_level::avx2, simd_level::avx512}) {
    if (simd_level_supported(level)) settings.push_back({std::string("ZORNAK_SIMD=") + simd_level_name(level)});
  }
  std::vector<reference_case> cases;
  for (const char* name : {"two-modalities-qr", "one-modality", "three-modalities", "random", "blocks-and-threads"}) {
    for (const auto& environment : settings) cases.push_back({"reference_runs", name, environment});
  }
#ifdef ZORNAK_SANITIZED_BUILD
  // The larger case is slow under the sanitizers: its plain variant only.
  std::erase_if(cases,
                [](const reference_case& c) { return c.name == "blocks-and-threads" && !c.environment.empty(); });
#endif
  return cases;
}

// The runs of the sampled rule are pinned at the baseline instruction set
// (its products fuse multiply-adds where a set has them): every core, one
// thread and two.
std::vector<reference_case> pinned_cases() {
  std::vector<reference_case> cases;
  for (const char* threads : {"", "ZORNAK_THREADS=1", "ZORNAK_THREADS=2"}) {
    std::vector<std::string> environment{"ZORNAK_SIMD=baseline"};
    if (*threads != 0) environment.push_back(threads);
    cases.push_back({"pinned_runs", "sampled-regularised", environment});
  }
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<reference_case>& param) {
  std::string name = param.param.name;
  for (const std::string& setting : param.param.environment) name += "_" + setting;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReferenceRun, ::testing::ValuesIn(reference_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Pinned, ReferenceRun, ::testing::ValuesIn(pinned_cases()), case_name);

TEST(RunSettings, ThreadCountAndInstructionSetAreChecked) {
  const fs::path reference = fs::path(testing::source_dir()) / "tests/data/reference_runs/one-modality/input";
  struct row {
    std::string setting, message;
  };
  const std::vector<row> rows = {
      {"ZORNAK_THREADS=0", "71. ERROR ZORNAK_THREADS is 0 but must be a whole number from 1 to 1024..\n"},
      {"ZORNAK_THREADS=2x", "71. ERROR ZORNAK_THREADS is 2x but must be a whole number from 1 to 1024..\n"},
      {"ZORNAK_SIMD=sse9", std::string("70. ERROR ZORNAK_SIMD is sse9 but must be baseline, avx2 or avx512 and "
                                       "supported by this processor (best here: ") +
                               simd_level_name(best_simd_level()) + ")..\n"},
  };
  for (const row& r : rows) {
    testing::scratch_directory dir;
    fs::copy(reference, dir.path(), fs::copy_options::recursive);
    const testing::command_result run = testing::run_program(
        "learning_zornak.out", split_words(testing::read_text(dir.file("cmd.txt"))), dir.path(), {r.setting});
    EXPECT_EQ(run.status, 1) << r.setting;
    EXPECT_EQ(run.output, r.message);
  }
}

}  // namespace
}  // namespace zornak
