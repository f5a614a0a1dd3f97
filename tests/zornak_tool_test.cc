// The companion program `zornak`: conversion, set-up, checks, prediction,
// status and report, in process and through its command line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "formats/architecture_file.h"
#include "formats/parameter_file.h"
#include "formats/run_configuration.h"
#include "runs/pretraining_progress.h"
#include "tests/test_support.h"
#include "tests/tool_test_support.h"
#include "zornak/check.h"
#include "zornak/common.h"
#include "zornak/conversion_record.h"
#include "zornak/convert.h"
#include "zornak/init.h"
#include "zornak/predict.h"
#include "zornak/report.h"
#include "zornak/run.h"
#include "zornak/run_text.h"
#include "zornak/status.h"
#include "zornak/table.h"

namespace zornak {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::scratch_directory;
using testing::split_lines;
using testing::tool_error_of;
using testing::write_text;

struct shell_result {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs `zornak <arguments>` through the shell in a directory.
// Runs zornak in `directory`, after `shell_setup` (shell commands ending with
// ";") when given.
shell_result zornak_cli(const std::string& arguments, const std::string& directory,
                        const std::string& shell_setup = "") {
  const std::string command =
      "cd '" + directory + "' && " + shell_setup + "'" + testing::bin_dir() + "/zornak' " + arguments + " 2>&1";
  shell_result result;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A small table: id, two features on very different scales, a third
// feature, and a string label; 12 rows of two classes.
std::string small_csv() {
  std::string text = "id,size,weight,ratio,kind\n";
  for (int i = 1; i <= 12; ++i) {
    const bool big = i % 3 == 0;
    text += std::to_string(i) + "," + std::to_string(100 * i + (big ? 900 : 0)) + "," + std::to_string(i % 5) + ".5," +
            std::to_string(i) + "e-3," + (big ? "big" : "small") + "\n";
  }
  return text;
}

// ---------------------------------------------------------------- convert

TEST(ZornakConvert, CsvWithHeaderSplitsStratifiedScalesAndMapsStringLabels) {
  scratch_directory dir;
  write_text(dir.file("in.csv"), small_csv());
  tool::convert_options o;
  o.input = dir.file("in.csv");
  o.label = "kind";
  o.id = "id";
  o.modalities = {"size:weight", "4"};
  o.test_fraction = 0.25;
  o.scale = "minmax";
  o.out_dir = dir.file("out");
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_convert(o, out, progress), 0);

  // Every sample of both sets names its original row, and the id beside it
  // (here the same number), in the order of the sample files.
  std::set<std::string> rows;
  for (const char* set : {"train", "test"}) {
    const std::vector<std::string> lines = split_lines(read_text(dir.file(std::string("out/") + set + "_rows.csv")));
    ASSERT_EQ(lines[0], "sample,row,id");
    for (size_t k = 1; k < lines.size(); ++k) {
      const std::vector<std::string> fields = tool::split(lines[k], ',');
      ASSERT_EQ(fields.size(), 3u);
      EXPECT_EQ(fields[0], std::to_string(k));
      EXPECT_EQ(fields[1], fields[2]);
      rows.insert(fields[1]);
    }
  }
  EXPECT_EQ(rows.size(), 12u);

  EXPECT_EQ(read_text(dir.file("out/label_map.csv")), "class,label\n1,big\n2,small\n");
  const std::vector<std::string> train1 = split_lines(read_text(dir.file("out/train_modality1.txt")));
  const std::vector<std::string> test2 = split_lines(read_text(dir.file("out/test_modality2.txt")));
  // 4 "big" and 8 "small": a quarter of each class goes to the test set.
  EXPECT_EQ(train1[0], "9 2 2");
  EXPECT_EQ(test2[0], "3 1 2");
  const std::string test_labels = read_text(dir.file("out/test_labels.txt"));
  EXPECT_EQ(test_labels.substr(0, 4), "3 2\n");
  EXPECT_NE(test_labels.find("1\n"), std::string::npos);
  EXPECT_NE(test_labels.find("2\n"), std::string::npos);
  // Scaling is fitted on the training rows only and saved.
  const std::vector<std::string> scaling = split_lines(read_text(dir.file("out/scaling.csv")));
  ASSERT_EQ(scaling.size(), 4u);
  EXPECT_EQ(scaling[0], "column,min,max");
  EXPECT_EQ(scaling[1].substr(0, 5), "size,");
  for (size_t i = 1; i < train1.size(); ++i) {
    std::istringstream row(train1[i]);
    double a, b;
    int label;
    row >> a >> b >> label;
    EXPECT_GE(a, 0.0);
    EXPECT_LE(a, 1.0);
    EXPECT_GE(b, 0.0);
    EXPECT_LE(b, 1.0);
  }

  // The same seed gives the same split; new data reuses the map and scaling.
  std::ostringstream again;
  o.out_dir = dir.file("again");
  ASSERT_EQ(tool::run_convert(o, again, progress), 0);
  EXPECT_EQ(read_text(dir.file("again/test_labels.txt")), test_labels);
  EXPECT_EQ(read_text(dir.file("again/train_modality1.txt")), read_text(dir.file("out/train_modality1.txt")));

  write_text(dir.file("new.csv"), "id,size,weight,ratio,kind\n99,5000,9.5,1e-3,small\n");
  tool::convert_options n = o;
  n.input = dir.file("new.csv");
  n.test_fraction = 0;
  n.scale = "none";
  n.apply_scaling = dir.file("out/scaling.csv");
  n.label_map = dir.file("out/label_map.csv");
  n.out_dir = dir.file("new");
  n.name = "new";
  ASSERT_EQ(tool::run_convert(n, again, progress), 0);
  const std::vector<std::string> lines = split_lines(read_text(dir.file("new/new_modality1.txt")));
  EXPECT_EQ(lines[0], "1 2 2");
  EXPECT_EQ(lines[1].substr(lines[1].size() - 2), " 2");  // "small" is class 2 of the saved map
  EXPECT_FALSE(fs::exists(dir.file("new/label_map.csv")));
}

TEST(ZornakConvert, NumericLabelsSortNumericallyAndZeroBasedLabelsBecomeOneBased) {
  scratch_directory dir;
  write_text(dir.file("in.txt"), "1 2 0\n3 4 10\n5 6 2\n7 8 0\n");
  tool::convert_options o;
  o.input = dir.file("in.txt");
  o.out_dir = dir.path();
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_convert(o, out, progress), 0);
  EXPECT_EQ(read_text(dir.file("label_map.csv")), "class,label\n1,0\n2,2\n3,10\n");
  EXPECT_EQ(read_text(dir.file("data_labels.txt")), "4 3\n1\n3\n2\n1\n");
  EXPECT_EQ(read_text(dir.file("data_modality1.txt")), "4 2 3\n1 2 1\n3 4 3\n5 6 2\n7 8 1\n");
  EXPECT_EQ(read_text(dir.file("data_rows.csv")), "sample,row\n1,1\n2,2\n3,3\n4,4\n");
}

void write_gzip(const std::string& path, const std::string& bytes) {
  gzFile f = gzopen(path.c_str(), "wb");
  gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(f);
}

TEST(ZornakConvert, GzippedIdxImagesAndLabels) {
  scratch_directory dir;
  // Three images of 2 x 2 bytes, labels 0-based.
  std::string images("\0\0\x08\x03\0\0\0\x03\0\0\0\x02\0\0\0\x02", 16);
  for (int i = 0; i < 12; ++i) images.push_back(static_cast<char>(i * 20));
  write_gzip(dir.file("img-idx3-ubyte.gz"), images);
  std::string labels("\0\0\x08\x01\0\0\0\x03", 8);
  labels += std::string("\x01\x00\x01", 3);
  write_gzip(dir.file("lab-idx1-ubyte.gz"), labels);
  tool::convert_options o;
  o.input = dir.file("img-idx3-ubyte.gz");
  o.labels_input = dir.file("lab-idx1-ubyte.gz");
  o.modalities = {"1-2", "3-4"};
  o.out_dir = dir.path();
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_convert(o, out, progress), 0);
  EXPECT_EQ(read_text(dir.file("data_modality1.txt")), "3 2 2\n0 20 2\n80 100 1\n160 180 2\n");
  EXPECT_EQ(read_text(dir.file("data_modality2.txt")), "3 2 2\n40 60 2\n120 140 1\n200 220 2\n");
  // The images' shape, from the header, recorded for the report's pictures.
  EXPECT_NE(read_text(dir.file("conversion.txt")).find("\nimage\t2\t2\n"), std::string::npos);
}

// What f returns, run in a child process whose address space may grow by at
// most `bytes` beyond what it has when it starts (RLIMIT_AS); what the
// child throws, or "out of memory", when it fails.
std::string in_bounded_child(size_t bytes, const std::function<std::string()>& f) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + bytes;
    const rlimit address_space{limit, limit};
    ::setrlimit(RLIMIT_AS, &address_space);
    std::string result;
    try {
      result = f();
    } catch (const std::bad_alloc&) {
      result = "out of memory";
    } catch (const std::exception& e) {
      result = e.what();
    }
    const ssize_t written = ::write(pipe_ends[1], result.data(), result.size());
    _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) result.append(buffer, got);
  ::close(pipe_ends[0]);
  testing::wait_for(child);
  return result;
}

// Rows, distinct labels and idx values beyond what a conversion holds are
// refused where they pass the bound, in little memory: the rows of a small
// gzip stream that expands to ten million rows, and an idx stream of 300
// million values that would be held whole.
TEST(ZornakConvert, WhatAConversionHoldsIsBounded) {
  scratch_directory dir;
  std::string rows;
  for (size_t r = 0; r <= tool::most_rows; ++r) rows += "1\n";
  write_gzip(dir.file("rows.csv.gz"), rows);
  rows.clear();
  rows.shrink_to_fit();
  std::string labels;
  for (size_t r = 0; r <= tool::most_classes; ++r) labels += "0.5,L" + std::to_string(r) + "\n";
  write_text(dir.file("labels.csv"), labels);
  {
    gzFile f = gzopen(dir.file("images-idx3.gz").c_str(), "wb");
    const std::string header("\0\0\x08\x03\0\0\x01\x2c\0\0\x03\xe8\0\0\x03\xe8", 16);  // 300 x 1000 x 1000
    gzwrite(f, header.data(), static_cast<unsigned>(header.size()));
    const std::string block(1 << 20, '\0');
    for (int k = 0; k < 300; ++k) gzwrite(f, block.data(), static_cast<unsigned>(block.size()));
    gzclose(f);
  }
  struct held_case {
    const char* input;
    const char* label;
    std::string expected;
  };
  const held_case cases[] = {
      {"rows.csv.gz", "none", "rows.csv.gz:10000001: more than 10000000 data rows, the most a conversion holds"},
      {"labels.csv", "2", "labels.csv:10001:5: label `L10000` is the label number 10001, more than the 10000 classes"},
      {"images-idx3.gz", "none", "says 300 x 1000 x 1000 values, more than the 268435456 a conversion holds"},
  };
  for (const held_case& c : cases) {
    const std::string result = in_bounded_child(size_t{200} << 20, [&] {
      tool::convert_options o;
      o.input = dir.file(c.input);
      o.label = c.label;
      o.header = "no";
      o.out_dir = dir.file("out");
      std::ostringstream out, progress;
      return tool_error_of([&] { tool::run_convert(o, out, progress); });
    });
    EXPECT_NE(result.find(c.expected), std::string::npos) << c.input << ": " << result;
  }
}

// Headers whose sizes do not fit the file: refused before anything is sized
// or read, also where the product of the sizes would wrap in 64 bits.
TEST(ZornakConvert, IdxHeadersBeyondTheFileAreRefused) {
  struct bad_header {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::string wrapping("\0\0\x08\x03\x55\x55\x55\x65\xf2\x37\x4d\x0b\xd5\x0e\x5c\xa9", 16);
  const std::vector<bad_header> cases = {
      {"sizes whose product wraps", wrapping + std::string(47, '\x07'), "more than the file's 47"},
      {"no items", std::string("\0\0\x08\x02\0\0\0\0\x7f\xff\xff\xff", 12), "no items"},
      {"items of no values", std::string("\0\0\x08\x02\0\0\0\x02\0\0\0\0", 12), "items of no values"},
      {"more items than values", std::string("\0\0\x08\x02\0\0\0\x03\0\0\0\x02", 12) + "abcde",
       "holds 5 values, its header says 3 x 2"},
  };
  for (const bad_header& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_directory dir;
    write_text(dir.file("in-idx"), c.bytes);
    tool::convert_options o;
    o.input = dir.file("in-idx");
    o.label = "none";
    o.out_dir = dir.path();
    std::ostringstream out, progress;
    const std::string error = tool_error_of([&] { tool::run_convert(o, out, progress); });
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// Inputs that claim or hold more than the tool reads: refused from what was
// read so far, never by sizing memory from a claim.
TEST(ZornakConvert, InputsBeyondTheBoundsAreRefusedAsTheyAreRead) {
  const std::string header("\0\0\x08\x02\0\0\0\x02\0\0\0\x03", 12);  // 2 items of 3 values
  struct bound_case {
    const char* name;
    std::string file;  // the input's name: its format follows from it
    std::string bytes;
    bool gzipped;
    std::string expected;
  };
  const std::vector<bound_case> cases = {
      // A stream that expands far beyond its header's promise is cut there.
      {"gzip bomb", "in-idx.gz", header + std::string(1 << 24, '\0'), true, "holds more than the 6 values"},
      {"gzip shorter than its header", "in-idx.gz", header + "abc", true, "holds 3 values, its header says 2 x 3"},
      {"plain idx with trailing data", "in-idx", header + "abcdefg", false, "holds more than the 6 values"},
      {"idx item wider than read", "in-idx.gz", std::string("\0\0\x08\x02\0\0\0\x01\x7f\xff\xff\xff", 12), true,
       "items of more than 1000000 values are not read"},
      {"field beyond the longest", "in.csv", "a,b\n1," + std::string((1 << 20) + 1, '7') + "\n", false,
       "in.csv:2:3: a field longer than 1048576 characters"},
  };
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_directory dir;
    if (c.gzipped) {
      write_gzip(dir.file(c.file), c.bytes);
    } else {
      write_text(dir.file(c.file), c.bytes);
    }
    tool::convert_options o;
    o.input = dir.file(c.file);
    o.label = "none";
    o.out_dir = dir.path();
    std::ostringstream out, progress;
    const std::string error = tool_error_of([&] { tool::run_convert(o, out, progress); });
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

TEST(ZornakConvert, LimitStopsReadingAtItsRow) {
  scratch_directory dir;
  // Row 4 would fail: with --limit 2 it is never read.
  write_text(dir.file("in.csv"), "a,b,c\n1,2,x\n3,4,y\n5,not a number\n");
  tool::convert_options o;
  o.input = dir.file("in.csv");
  o.label = "c";
  o.limit = 2;
  o.out_dir = dir.path();
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_convert(o, out, progress), 0);
  EXPECT_EQ(read_text(dir.file("data_modality1.txt")), "2 2 2\n1 2 1\n3 4 2\n");

  // One column under a header, no labels: the header row of a single field
  // is passed over like any other.
  write_text(dir.file("one.csv"), "x\n0.5\n\n1.5\n");
  o.input = dir.file("one.csv");
  o.label = "none";
  o.limit = 0;
  ASSERT_EQ(tool::run_convert(o, out, progress), 0);
  EXPECT_EQ(read_text(dir.file("data_modality1.txt")), "2 1 0\n0.5\n1.5\n");
}

// A conversion that fails part way, or on a full disk (a file size limit here),
// over an earlier one leaves the earlier files as they were and nothing else.
TEST(ZornakConvert, AFailedConversionLeavesTheEarlierFilesAsTheyWere) {
  scratch_directory dir;
  write_text(dir.file("in.csv"), small_csv());
  tool::convert_options o;
  o.input = dir.file("in.csv");
  o.label = "kind";
  o.test_fraction = 0.25;
  o.out_dir = dir.file("out");
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_convert(o, out, progress), 0);
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.file("out"))) {
      files[entry.path().filename().string()] = read_text(entry.path().string());
    }
    return files;
  };
  const std::map<std::string, std::string> before = snapshot();

  // New data whose last row is bad: found in the first pass, nothing written.
  write_text(dir.file("bad.csv"), small_csv() + "13,1,2,3,big,extra\n");
  o.input = dir.file("bad.csv");
  EXPECT_NE(tool_error_of([&] { tool::run_convert(o, out, progress); }).find("6 fields"), std::string::npos);
  EXPECT_EQ(snapshot(), before);

  // New, good data that does not fit on the disk.
  std::string large = "id,size,weight,ratio,kind\n";
  for (int i = 0; i < 4000; ++i) large += std::to_string(i) + ",1.25,2.5,3.75," + (i % 2 ? "big" : "small") + "\n";
  write_text(dir.file("large.csv"), large);
  o.input = dir.file("large.csv");
  const pid_t child = fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{20000, 20000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string error = tool_error_of([&] { tool::run_convert(o, out, progress); });
    _exit(error.find("can not be written") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(snapshot(), before);
}

TEST(ZornakConvert, BadInputsNameTheirPlace) {
  struct bad_case {
    const char* name;
    std::string content;
    std::vector<std::string> modalities;
    std::string label;
    double test_fraction;
    std::string expected;
  };
  std::string many_distinct_last = "class,count\n";
  for (int i = 0; i < 24; ++i) many_distinct_last += std::to_string(i % 2) + "," + std::to_string(100 + i) + "\n";
  const std::vector<bad_case> cases = {
      {"not a number", "a,b,c\n1,2,x\n3,x4,y\n", {}, "c", 0, "in.csv:3:3: not a number `x4` in column 2 (b)"},
      {"empty field", "a,b,c\n1,,x\n", {}, "c", 0, "in.csv:2:3: empty field in column 2 (b)"},
      {"field count", "a,b,c\n1,2,x\n1,2\n", {}, "c", 0, "in.csv:3: 2 fields, but 3 columns are expected"},
      {"unknown label column",
       "a,b,c\n1,2,x\n",
       {},
       "kind",
       0,
       "label column `kind` is not a column name; the columns are a, b, c"},
      // The last column is a feature, not the label: numbers with a fraction,
      // or a distinct value in nearly every row.
      {"fractional label by place",
       "label,b,c\n1,2,0.5\n2,4,1.25\n",
       {},
       "last",
       0,
       "the label column, taken by --label last, is column 3 (c), which holds numbers with a fraction (such as "
       "0.5): a feature rather than class labels. Name the label column with --label NAME; the columns are label, "
       "b, c"},
      {"distinct label by place",
       many_distinct_last,
       {},
       "last",
       0,
       "is column 2 (count), which holds 24 distinct values in 24 rows"},
      {"no header, fractional",
       "1,2,0.5\n2,4,1.25\n",
       {},
       "last",
       0,
       "--label N (its 1-based number; the input has no header and 3 columns)"},
      {"label index out of range", "a,b,c\n1,2,x\n", {}, "7", 0, "label column 7 is outside 1..3"},
      {"modality holds the label", "a,b,c\n1,2,x\n3,4,y\n", {"1-3"}, "c", 0, "includes the label column c"},
      {"backwards range", "a,b,c\n1,2,x\n3,4,y\n", {"2-1"}, "c", 0, "runs backwards"},
      {"one class", "a,b,c\n1,2,x\n3,4,x\n", {}, "c", 0, "a single class"},
      {"class too small to split", "a,b,c\n1,2,x\n3,4,y\n5,6,y\n", {}, "c", 0.5, "class 1 (x) has 1 sample(s)"},
      {"unclosed quote", "a,b,c\n1,2,\"x\n", {}, "c", 0, "in.csv:2:5: a quoted field is not closed"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_directory dir;
    write_text(dir.file("in.csv"), c.content);
    tool::convert_options o;
    o.input = dir.file("in.csv");
    o.label = c.label;
    o.modalities = c.modalities;
    o.test_fraction = c.test_fraction;
    o.out_dir = dir.path();
    std::ostringstream out, progress;
    const std::string error = tool_error_of([&] { tool::run_convert(o, out, progress); });
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// ----------------------------------------------------------- init + check

// Converted data of two modalities in dir/data: 16 training and 8 test rows.
void write_converted(const scratch_directory& dir) {
  std::string text = "f1,f2,f3,f4,label\n";
  for (int i = 0; i < 24; ++i) {
    const int label = i % 2;
    // Within a modality the two values never meet: no row is constant.
    text += std::to_string(i % 7 + label * 3) + ".5," + std::to_string((i * 3) % 5 + 10) + "," +
            std::to_string(label + i % 3) + "," + std::to_string(9 - label) + "," + std::to_string(label) + "\n";
  }
  write_text(dir.file("in.csv"), text);
  tool::convert_options o;
  o.input = dir.file("in.csv");
  o.modalities = {"1-2", "3-4"};
  o.test_fraction = 1.0 / 3;
  o.out_dir = dir.file("data");
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_convert(o, out, progress), 0);
}

// The converted data and a run for it made by `zornak init` in dir/run
// (with a validation share of 0.1, which holds 2 of the 16 samples);
// empty when all went well, otherwise what init printed.
std::string initialized_run(const scratch_directory& dir) {
  write_converted(dir);
  tool::init_options o;
  o.data_dir = dir.file("data");
  o.run_dir = dir.file("run");
  o.validation_share = 0.1;
  std::ostringstream out, progress;
  return tool::run_init(o, out, progress) == 0 ? "" : out.str() + progress.str();
}

TEST(ZornakInit, WritesFilesTheProgramsAccept) {
  scratch_directory dir;
  write_converted(dir);
  tool::init_options o;
  o.data_dir = dir.file("data");
  o.run_dir = dir.file("run");
  o.batchwise_class_sample = 3;
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_init(o, out, progress), 0);
  EXPECT_TRUE(fs::is_directory(dir.file("run/output")));

  // The master's reader accepts the configuration; the batch arithmetic is done.
  std::ostringstream echo;
  const run_configuration r = process_input_file(dir.file("run/run_configuration.txt"), echo);
  EXPECT_EQ(r.batch_size, 6);
  EXPECT_EQ(r.number_of_fantasy_particles, 6);
  EXPECT_EQ(r.number_of_training_samples, 16);
  EXPECT_EQ(r.number_of_test_samples, 8);
  EXPECT_EQ(r.number_of_hidden_layers - r.number_of_max_modspec_hidden_layers, 1);
  // The learning program's reader accepts the architecture; from the run
  // directory its paths lead to the data.
  const architecture arch = read_architecture_file(dir.file("run/architecture.txt"), 2, 2, 1);
  check_hidden_architecture_for_MDDBM_CrossCov(arch);
  EXPECT_EQ(arch.modspec_nodes[0][0], arch.modspec_nodes[0][1]);  // square under the top layer
  EXPECT_TRUE(fs::exists(fs::path(dir.file("run")) / arch.train_file[1]));
  EXPECT_EQ(arch.train_file[0], "../data/train_modality1.txt");

  // `check` from the run directory finds nothing wrong (the programs are not linked: one warning each).
  std::ostringstream report;
  EXPECT_EQ(tool::run_check({dir.file("run/run_configuration.txt"), dir.file("run")}, report), 0) << report.str();
  EXPECT_NE(report.str().find("0 error(s)"), std::string::npos) << report.str();

  // A second init does not overwrite without --force.
  EXPECT_NE(tool_error_of([&] { tool::run_init(o, out, progress); }).find("give --force"), std::string::npos);
  o.force = true;
  o.weight_decay = 1e-7;
  EXPECT_NE(tool_error_of([&] { tool::run_init(o, out, progress); }).find("0.000000"), std::string::npos);
  o.weight_decay = 0.0002;

  // Features that convert scaled are taken as given: visible type scaled.
  EXPECT_NE(read_text(dir.file("run/architecture.txt")).find("visible_type_modality_2 real\n"), std::string::npos);
  // (Here the values are not in [0, 1]: init says so.)
  write_text(dir.file("data/scaling.csv"), "column,min,max\nf1,0,1\n");
  EXPECT_NE(tool_error_of([&] { tool::run_init(o, out, progress); }).find(", outside [0, 1]: visible type scaled"),
            std::string::npos);
  tool::convert_options scaled;
  scaled.input = dir.file("in.csv");
  scaled.modalities = {"1-2", "3-4"};
  scaled.test_fraction = 1.0 / 3;
  scaled.scale = "minmax";
  scaled.out_dir = dir.file("data");
  ASSERT_EQ(tool::run_convert(scaled, out, progress), 0);
  ASSERT_EQ(tool::run_init(o, out, progress), 0);
  EXPECT_NE(read_text(dir.file("run/architecture.txt")).find("visible_type_modality_2 scaled\n"), std::string::npos);
  // check knows the type: values in [0, 1] pass, another one is an error.
  std::ostringstream scaled_report;
  EXPECT_EQ(tool::run_check({dir.file("run/run_configuration.txt"), dir.file("run")}, scaled_report), 0)
      << scaled_report.str();
  std::string train = read_text(dir.file("data/train_modality1.txt"));
  const size_t first_value = train.find('\n') + 1;
  train.replace(first_value, train.find(' ', first_value) - first_value, "1.5");
  write_text(dir.file("data/train_modality1.txt"), train);
  std::ostringstream broken_report;
  EXPECT_EQ(tool::run_check({dir.file("run/run_configuration.txt"), dir.file("run")}, broken_report), 1);
  EXPECT_NE(broken_report.str().find("sample 1 holds 1.5, outside [0, 1], but the modality is of visible type scaled"),
            std::string::npos)
      << broken_report.str();
  ASSERT_EQ(tool::run_convert(scaled, out, progress), 0);
  o.visible_type = "real";
  ASSERT_EQ(tool::run_init(o, out, progress), 0);
  EXPECT_NE(read_text(dir.file("run/architecture.txt")).find("visible_type_modality_2 real\n"), std::string::npos);

  o.data_dir = dir.file("nowhere");
  EXPECT_NE(tool_error_of([&] { tool::run_init(o, out, progress); }).find("train_modality1.txt is missing"),
            std::string::npos);
}

// The files of a run separate their fields by white space: a path that would
// hold any is refused where it would be written, before anything is created.
TEST(ZornakInit, PathsWithWhiteSpaceAreRefusedPlainly) {
  scratch_directory dir;
  write_converted(dir);
  fs::rename(dir.file("data"), dir.file("data dir"));
  tool::init_options o;
  o.data_dir = dir.file("data dir");
  o.run_dir = dir.file("run");
  std::ostringstream out, progress;
  EXPECT_NE(tool_error_of([&] {
              tool::run_init(o, out, progress);
            }).find("the path '../data dir/train_modality1.txt' (as seen from the run directory"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir.file("run")));

  // The same data beside a run directory that holds a space itself is fine:
  // the paths written are relative to it.
  fs::rename(dir.file("data dir"), dir.file("data"));
  o.data_dir = dir.file("data");
  o.run_dir = dir.file("my run");
  ASSERT_EQ(tool::run_init(o, out, progress), 0);
  EXPECT_NE(out.str().find("cd '" + dir.file("my run") + "' && zornak check"), std::string::npos) << out.str();

  tool::convert_options c;
  c.input = dir.file("in.csv");
  c.out_dir = dir.file("out dir");
  EXPECT_NE(tool_error_of([&] { tool::run_convert(c, out, progress); }).find("holds white space"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.file("out dir")));
}

// Without options, init gives the digits example's settings, which learn:
// the same run configuration but for the paths, and an architecture with two
// equal modality-specific layers (a square matrix under every top layer).
TEST(ZornakInit, DefaultsAreTheDigitsExampleSettings) {
  scratch_directory dir;
  tool::init_options o;
  o.data_dir = testing::source_dir() + "/examples/digits";
  o.run_dir = dir.file("run");
  std::ostringstream out, progress, echo;
  ASSERT_EQ(tool::run_init(o, out, progress), 0);
  const run_configuration made = process_input_file(dir.file("run/run_configuration.txt"), echo);
  const run_configuration example =
      process_input_file(testing::source_dir() + "/examples/digits/run_configuration.txt", echo);
  auto numbers = [](const run_configuration& r) {
    return std::vector<double>{static_cast<double>(r.number_of_training_samples),
                               static_cast<double>(r.number_of_test_samples),
                               static_cast<double>(r.number_of_classes),
                               static_cast<double>(r.number_of_fantasy_particles),
                               static_cast<double>(r.steps),
                               static_cast<double>(r.number_of_modalities),
                               static_cast<double>(r.number_of_hidden_layers),
                               static_cast<double>(r.number_of_max_modspec_hidden_layers),
                               static_cast<double>(r.batchwise_class_sample),
                               static_cast<double>(r.endepoch),
                               r.learning_rate,
                               r.momentum,
                               r.weight_decay,
                               static_cast<double>(r.starting_epoch),
                               static_cast<double>(r.pretrain_epoch)};
  };
  EXPECT_EQ(numbers(made), numbers(example));
  EXPECT_EQ(made.batchwise_class_sample, 2);
  EXPECT_EQ(made.number_of_fantasy_particles, made.batch_size);
  EXPECT_EQ(made.learning_rate, 0.002);
  EXPECT_EQ(made.pretrain_epoch, 50);
  const architecture arch = read_architecture_file(dir.file("run/architecture.txt"), 2, 2, 1);
  for (int m = 0; m < 2; ++m) {
    ASSERT_EQ(arch.modspec_nodes[m].size(), 2u);
    EXPECT_EQ(arch.modspec_nodes[m][0], arch.modspec_nodes[m][1]);
  }
}

// The rule and the validation share: the sampled rule with its settings and
// a share sized to the data by default (the largest, 0.4, for 16 samples), or
// the specified rule without a share.
TEST(ZornakInit, RuleAndValidationShareKeys) {
  scratch_directory dir;
  write_converted(dir);
  tool::init_options o;
  o.data_dir = dir.file("data");
  o.run_dir = dir.file("run");
  std::ostringstream out, progress, echo;
  ASSERT_EQ(tool::run_init(o, out, progress), 0);
  const std::string configuration = read_text(dir.file("run/run_configuration.txt"));
  EXPECT_TRUE(configuration.ends_with(
      "pretrain_epoch 100\ntraining_rule sampled\nrule_seed 1\ndiscriminative_weight 100\ngibbs_sweeps 1\n"
      "validation_share 0.4\nvalidation_criterion cross_entropy\ninput_dropout 0.1\nhidden_dropout 0.2\n"
      "modality_dropout 0.1\nenergy_weight 300\naverage_epochs 5\nkeep_epoch_files chosen_and_last\n"))
      << configuration;
  // 16 training samples: even the share of 6 is too small to choose an epoch by.
  EXPECT_NE(out.str().find("  warning: the validation share holds 6 samples, 3 of its smallest class: too few"),
            std::string::npos)
      << out.str();
  const run_configuration sampled = process_input_file(dir.file("run/run_configuration.txt"), echo);
  EXPECT_TRUE(sampled.sampled_rule());
  EXPECT_EQ(sampled.share(), 0.4);
  o.force = true;
  o.rule = "specified";
  ASSERT_EQ(tool::run_init(o, out, progress), 0);
  EXPECT_TRUE(read_text(dir.file("run/run_configuration.txt"))
                  .ends_with("pretrain_epoch 100\ntraining_rule specified\nvalidation_share 0\n"));
  o.validation_share = 0.25;
  ASSERT_EQ(tool::run_init(o, out, progress), 0);
  EXPECT_TRUE(read_text(dir.file("run/run_configuration.txt"))
                  .ends_with("training_rule specified\nrule_seed 1\nvalidation_share 0.25\n"
                             "validation_criterion cross_entropy\n"));
  EXPECT_EQ(zornak_cli("init -d ../data -r . --force --validation-share 0.5", dir.file("run")).status, 2);
  EXPECT_EQ(zornak_cli("init -d ../data -r . --force --rule gibbs", dir.file("run")).status, 2);

  // The last epoch, the patience and the seed without editing the file;
  // each refused where the run could not use it.
  o.rule = "sampled";
  o.validation_share = -1;
  o.epochs = 40;
  o.patience = 6;
  o.seed = 7;
  ASSERT_EQ(tool::run_init(o, out, progress), 0);
  const run_configuration chosen = process_input_file(dir.file("run/run_configuration.txt"), echo);
  EXPECT_EQ(chosen.endepoch, 40);
  EXPECT_EQ(chosen.last_epoch(), 40);
  EXPECT_EQ(chosen.patience, 6);
  EXPECT_EQ(chosen.seed(), 7u);
  const struct {
    const char* rule;
    double share;
    int epochs, patience;
    long long seed;
    const char* message;
  } refused[] = {
      {"specified", 0.25, 40, 0, -1, "--epochs is a setting of the sampled rule"},
      {"sampled", -1, 9, 0, -1, "--epochs must be from 10 to 100, not 9"},
      {"sampled", -1, 101, 0, -1, "--epochs must be from 10 to 100, not 101"},
      {"sampled", 0, 0, 6, -1, "--patience needs a validation share"},
      {"sampled", -1, 0, -2, -1, "--patience must be at least 1"},
      {"specified", 0, 0, 0, 3, "--seed seeds the sampled rule's chains and the validation share"},
  };
  for (const auto& c : refused) {
    o.rule = c.rule;
    o.validation_share = c.share;
    o.epochs = c.epochs;
    o.patience = c.patience;
    o.seed = c.seed;
    EXPECT_NE(tool_error_of([&] { tool::run_init(o, out, progress); }).find(c.message), std::string::npos) << c.message;
  }
}

TEST(ZornakCheck, NamesTheKeyOrLineAtFault) {
  scratch_directory dir;
  ASSERT_EQ(initialized_run(dir), "");
  const std::string good = read_text(dir.file("run/run_configuration.txt"));
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct check_case {
    const char* name;
    std::string configuration;
    int status;
    std::string expected;
  };
  const std::vector<check_case> cases = {
      {"end epoch", replace(good, "endepoch 100", "endepoch 5"), 1,
       "config.txt:13: error: `endepoch` must be at least 10"},
      {"weight decay rounds to zero", replace(good, "weight_decay 0.000200", "weight_decay 1e-7"), 1,
       "config.txt:16: error: `weight_decay` 1e-7 reaches the learning program as 0.000000"},
      {"capital D", replace(good, "Model_type discriminative", "Model_type Discriminative"), 0,
       "config.txt:1: warning: `Model_type` is `Discriminative`, not `discriminative`: the master writes the batch "
       "files, trains nothing"},
      {"path with a space", replace(good, "train_label_file ../data/", "train_label_file ../data dir/"), 1,
       "error: `train_label_file` has more than one word, `../data dir/train_labels.txt`: the run's files separate "
       "their fields by white space"},
      {"misspelt key", replace(good, "momentum", "momentun"), 1,
       "config.txt:15:1: error: expected key `momentum`, found `momentun`"},
      {"keys swapped",
       replace(replace(good, "steps 5", "XX"), "number_of_fantasy_particles", "steps 5\nnumber_of_fantasy_particles"),
       1, "error: expected key `number_of_fantasy_particles`, found `steps`"},
      {"text for a number", replace(good, "number_of_classes 2", "number_of_classes two"), 1,
       "config.txt:5:19: error: `number_of_classes` needs an integer, found `two`"},
      {"hidden layers", replace(good, "number_of_hidden_layers 3", "number_of_hidden_layers 2"), 1,
       "must be greater than `number_of_max_modspec_hidden_layers`"},
      {"missing output directory", replace(good, "output_path output", "output_path nothere"), 1,
       "config.txt:20: error: output directory nothere does not exist"},
      {"wrong sample count", replace(good, "number_of_test_samples 8", "number_of_test_samples 9"), 1,
       "test set: error: 22. ERROR in sample file 8 9 2 2 2 2"},
      {"architecture joint layers", replace(good, "number_of_hidden_layers 3", "number_of_hidden_layers 4"), 1,
       "43. ERROR number_of_joint_hidden_layers is 1"},
      {"resume without checkpoint", replace(good, "starting_epoch 0", "starting_epoch 7"), 1,
       "resuming from epoch 7 needs output/parameters_epoch7.csv"},
      // The optional keys after the 22 (init writes them on lines 23 to 34).
      {"unknown key after the 22", good + "learning_rate_decay 5\n", 1,
       "config.txt:35:1: error: unknown key `learning_rate_decay` after the 22 keys (the master ignores it; the "
       "optional keys "
       "are training_rule, rule_seed, discriminative_weight, gibbs_sweeps, train_evaluation_every, validation_share, "
       "validation_criterion, patience, input_dropout, hidden_dropout, class_warmup, class_weight_decay, "
       "modality_dropout, energy_weight, average_epochs, keep_epoch_files, pretrain_batch)"},
      {"files kept by another name", replace(good, "keep_epoch_files chosen_and_last", "keep_epoch_files best"), 1,
       "config.txt:34:18: error: `keep_epoch_files` must be all or chosen_and_last, found `best`"},
      {"every modality absent", replace(good, "modality_dropout 0.1", "modality_dropout 1"), 1,
       "config.txt:31:18: error: `modality_dropout` must be a real number from 0 up to, not including, 1, found `1`"},
      {"patience without a validation share", replace(good, "validation_share 0.1\n", "patience 5\n"), 0,
       "config.txt:27: warning: `patience` chooses by the validation share, and this configuration has none"},
      {"criterion out of its names", replace(good, "validation_criterion cross_entropy", "validation_criterion loss"),
       1, "config.txt:28:22: error: `validation_criterion` must be cross_entropy or accuracy, found `loss`"},
      {"dropout of every unit", replace(good, "hidden_dropout 0.2", "hidden_dropout 1"), 1,
       "error: `hidden_dropout` must be a real number from 0 up to, not including, 1, found `1`"},
      {"end epoch beyond the last", replace(good, "endepoch 100", "endepoch 150"), 0,
       "warning: `endepoch` 150 is beyond the last epoch a run can have: the sampled rule ends after epoch 100"},
      {"rule name", replace(good, "training_rule sampled", "training_rule gibbs"), 1,
       "config.txt:23:15: error: `training_rule` must be specified or sampled, found `gibbs`"},
      {"share out of range", replace(good, "validation_share 0.1", "validation_share 0.5"), 1,
       "config.txt:27:18: error: `validation_share` must be a real number from 0 up to, not including, 0.5, found "
       "`0.5`"},
      {"seed", replace(good, "rule_seed 1", "rule_seed -3"), 1,
       "error: `rule_seed` must be a whole number from 0 to 18446744073709551615, found `-3`"},
      {"key twice", good + "gibbs_sweeps 2\n", 1, "config.txt:35:1: error: `gibbs_sweeps` is given twice"},
      {"key without value", good + "gibbs_sweeps", 1, "error: key `gibbs_sweeps` has no value"},
      {"sampled settings with the specified rule", replace(good, "training_rule sampled", "training_rule specified"), 1,
       "config.txt:25: error: `discriminative_weight` is a setting of `training_rule sampled`, but the rule is "
       "specified"},
      {"share leaves too few for a batch",
       replace(replace(good, "batchwise_class_sample 2", "batchwise_class_sample 6"), "validation_share 0.1",
               "validation_share 0.4"),
       1,
       "config.txt:12: error: `batchwise_class_sample` 6 is larger than the largest class left for the batches (5 "
       "samples)"},
      {"share", good, 0, "note: validation: 2 training samples are held out of the batches (validation_samples.csv)"},
      {"share too small to choose by", good, 0,
       "config.txt:27: warning: the validation share holds 2 samples, 1 of its smallest class: too few to choose the "
       "best epoch by. One sample moves its accuracy by 50.0 %, so many epochs tie and chance picks among them; more "
       "training samples are needed for a share of 50 samples, 5 of every class"},
      {"train evaluation every n-th epoch", good + "train_evaluation_every 10\n", 0, "0 error(s)"},
      {"train evaluation every 0", good + "train_evaluation_every 0\n", 1,
       "config.txt:35:24: error: `train_evaluation_every` must be a whole number from 1 to 2147483647, found `0`"},
      {"train evaluation with the specified rule",
       replace(replace(replace(good, "training_rule sampled", "training_rule specified"), "discriminative_weight 100\n",
                       ""),
               "gibbs_sweeps 1\n", "") +
           "train_evaluation_every 5\n",
       1, "error: `train_evaluation_every` is a setting of `training_rule sampled`, but the rule is specified"},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir.file("run/config.txt"), c.configuration);
    shell_result r = zornak_cli("check config.txt", dir.file("run"));
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
  }
}

// Every label outside 1..C of the training label file, each at its place.
TEST(ZornakCheck, ReportsEveryBadLabelWithItsPlace) {
  scratch_directory dir;
  ASSERT_EQ(initialized_run(dir), "");
  std::vector<std::string> lines = split_lines(read_text(dir.file("data/train_labels.txt")));
  lines[2] = "3";
  lines[5] = " 0";
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  write_text(dir.file("data/train_labels.txt"), text);
  std::ostringstream report;
  EXPECT_EQ(tool::run_check({dir.file("run/run_configuration.txt"), dir.file("run")}, report), 1);
  const std::string r = report.str();
  const std::string path = dir.file("data/train_labels.txt");
  EXPECT_NE(r.find(path + ":3:1: error: 31. ERROR label 3 of sample 2 in label file " + path + " is outside 1..2.."),
            std::string::npos)
      << r;
  EXPECT_NE(r.find(path + ":6:2: error: 31. ERROR label 0 of sample 5"), std::string::npos) << r;

  // A label outside 1..C in a training sample file: the learning program's
  // message for the set, then the place of each such label.
  const std::string samples = dir.file("data/train_modality1.txt");
  lines = split_lines(read_text(samples));
  lines[3] = lines[3].substr(0, lines[3].rfind(' ')) + " 7";
  text.clear();
  for (const std::string& l : lines) text += l + "\n";
  write_text(samples, text);
  std::ostringstream again;
  EXPECT_EQ(tool::run_check({dir.file("run/run_configuration.txt"), dir.file("run")}, again), 1);
  const std::string column = std::to_string(lines[3].size());
  EXPECT_NE(again.str().find("training set: error: 23. ERROR all the class labels not found 3 2"), std::string::npos)
      << again.str();
  EXPECT_NE(again.str().find(samples + ":4:" + column + ": error: ERROR in sample file " + samples +
                             ": label 7 of sample 3 is outside 1..2.."),
            std::string::npos)
      << again.str();
}

TEST(ZornakCheck, WarnsAboutDataAndFindsResultsTheMasterWouldRefuse) {
  scratch_directory dir;
  ASSERT_EQ(initialized_run(dir), "");
  // What a fresh start killed in its first evaluation leaves: run again.
  const std::string epoch_line = "\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\n";
  write_text(dir.file("run/output/accuracy.ods"), "Epoch:0" + epoch_line);
  // Modality 2 of the training set: one constant row and features of very different sizes.
  std::string text = read_text(dir.file("data/train_modality2.txt"));
  std::vector<std::string> lines = split_lines(text);
  lines[1] = "7 7 " + lines[1].substr(lines[1].rfind(' ') + 1);
  for (size_t i = 2; i < lines.size(); ++i)
    lines[i] = "0.001 " + std::to_string(i * 1000) + lines[i].substr(lines[i].rfind(' '));
  text.clear();
  for (const std::string& l : lines) text += l + "\n";
  write_text(dir.file("data/train_modality2.txt"), text);
  std::ostringstream report;
  EXPECT_EQ(tool::run_check({dir.file("run/run_configuration.txt"), dir.file("run")}, report), 1);
  const std::string r = report.str();
  EXPECT_EQ(r.find("earlier run"), std::string::npos) << r;
  EXPECT_NE(r.find("1 sample(s) have all values equal and not zero (first: sample 1)"), std::string::npos) << r;
  EXPECT_NE(r.find("feature sizes differ by a factor of"), std::string::npos) << r;

  // Results of an earlier run, which the master refuses to cut back.
  const auto expect_refused_for = [&](const std::string& found) {
    std::ostringstream earlier;
    EXPECT_EQ(tool::run_check({dir.file("run/run_configuration.txt"), dir.file("run")}, earlier), 1);
    EXPECT_NE(earlier.str().find("holds results of an earlier run (" + found +
                                 "), which a fresh start would destroy, and the master refuses it (message 47)"),
              std::string::npos)
        << earlier.str();
  };
  write_text(dir.file("run/output/accuracy.ods"), "Epoch:0" + epoch_line + "Epoch:1" + epoch_line);
  expect_refused_for("accuracy.ods");
  write_text(dir.file("run/output/final_parameters.csv"), "1\n");
  expect_refused_for("final_parameters.csv");

  // A finished run in the output directory: the master would refuse it.
  write_text(dir.file("run/output/final_parameters.csv"), "1\n");
  write_text(dir.file("run/output/final_fantasy.csv"), "1\n");
  std::ostringstream finished;
  EXPECT_EQ(tool::run_check({dir.file("run/run_configuration.txt"), dir.file("run")}, finished), 1);
  EXPECT_NE(finished.str().find("holds a finished run (final_parameters.csv and final_fantasy.csv): there is nothing "
                                "to resume, and the master refuses it (message 39)"),
            std::string::npos)
      << finished.str();
}

// --------------------------------------------------------------- predict

TEST(ZornakPredict, BadInputs) {
  scratch_directory dir;
  write_converted(dir);
  tool::init_options io;
  io.data_dir = dir.file("data");
  io.run_dir = dir.file("run");
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_init(io, out, progress), 0);
  // A parameter file of the right size for this architecture with 2 classes.
  const architecture arch = read_architecture_file(dir.file("run/architecture.txt"), 2, 2, 1);
  parameter_set params(arch, 2);
  testing::fill_parameters(params, 3);
  std::vector<double> energies(100, 0.0);
  print_parameters_to_file(dir.file("params.csv"), arch, params, energies, 3);

  tool::predict_options o;
  o.parameters = dir.file("params.csv");
  o.architecture = dir.file("run/architecture.txt");
  o.run_directory = dir.file("run");
  std::ostringstream csv, summary;
  ASSERT_EQ(tool::run_predict(o, csv, summary, progress), 0);
  const std::vector<std::string> rows = split_lines(csv.str());
  ASSERT_EQ(rows.size(), 9u);
  // The test set's rows file beside its sample files puts each sample's
  // original row first: the predictions join back to the input.
  EXPECT_EQ(rows[0],
            "row,sample,label,predicted,predicted_by_probability,predicted_by_energy,probability_1,probability_2,"
            "energy_1,energy_2");
  const std::vector<std::string> origins = split_lines(read_text(dir.file("data/test_rows.csv")));
  ASSERT_EQ(origins.size(), rows.size());
  for (size_t k = 1; k < rows.size(); ++k) {
    EXPECT_EQ(tool::split(rows[k], ',')[0], tool::split(origins[k], ',')[1]);
    EXPECT_EQ(tool::split(rows[k], ',')[1], std::to_string(k));
  }
  EXPECT_NE(summary.str().find("accuracy by probability"), std::string::npos);

  struct bad_case {
    const char* name;
    std::function<void(tool::predict_options&)> change;
    std::string expected;
  };
  const std::vector<bad_case> cases = {
      {"one file for two modalities",
       [&](tool::predict_options& p) { p.samples = {dir.file("data/test_modality1.txt")}; },
       "the architecture has 2 modalities, but 1 sample files were given"},
      {"modalities swapped",
       [&](tool::predict_options& p) {
         write_text(dir.file("wide.txt"), "1 3 2\n1 2 3 1\n");
         p.samples = {dir.file("wide.txt"), dir.file("data/test_modality2.txt")};
       },
       "wide.txt:1: 3 values per sample, but modality 1 of the architecture has 2"},
      {"other class count", [&](tool::predict_options& p) { p.classes = 3; },
       "with 3 classes: the class layer: 2 classes in the parameter file, 3 expected (is it from another run?)"},
      {"missing parameter file", [&](tool::predict_options& p) { p.parameters = dir.file("none.csv"); },
       "none.csv can not be opened"},
      {"bad sample value",
       [&](tool::predict_options& p) {
         write_text(dir.file("bad.txt"), "1 2 2\n1 zz 1\n");
         p.samples = {dir.file("bad.txt"), dir.file("bad.txt")};
       },
       "bad.txt:2:3: 54. ERROR in file " + dir.file("bad.txt") + ": \"zz\" at line 2 is not a real value.."},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    tool::predict_options p = o;
    c.change(p);
    std::ostringstream a, b, d;
    const std::string error = tool_error_of([&] { tool::run_predict(p, a, b, d); });
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// The architecture file of make_architecture({2, 2}, {{3}, {3}}, {4}).
void write_small_architecture(const std::string& path) {
  write_text(path,
             "number_of_modalities 2\nvisible_nodes_in_modality_1 2\nvisible_type_modality_1 real\n"
             "train_file_modality_1 a\ntest_file_modality_1 a\nhidden_layers_in_modality_1 1\n"
             "hidden_nodes_in_modality_1_layer_1 3\nvisible_nodes_in_modality_2 2\nvisible_type_modality_2 real\n"
             "train_file_modality_2 b\ntest_file_modality_2 b\nhidden_layers_in_modality_2 1\n"
             "hidden_nodes_in_modality_2_layer_1 3\nnumber_of_joint_hidden_layers 1\n"
             "number_of_joint_hidden_nodes_layer_1 4\n");
}

// Unlabelled samples (no label column) are classified too.
TEST(ZornakPredict, UnlabelledSamples) {
  scratch_directory dir;
  const architecture arch = testing::make_architecture({2, 2}, {{3}, {3}}, {4});
  write_small_architecture(dir.file("arch.txt"));
  parameter_set params(arch, 3);
  testing::fill_parameters(params, 5);
  print_parameters_to_file(dir.file("p.csv"), arch, params, {}, 0);
  write_text(dir.file("m1.txt"), "2 2 3\n1 2\n3 1\n");
  write_text(dir.file("m2.txt"), "2 2 3\n0 5\n2 2\n");
  tool::predict_options o;
  o.parameters = dir.file("p.csv");
  o.architecture = dir.file("arch.txt");
  o.samples = {dir.file("m1.txt"), dir.file("m2.txt")};
  std::ostringstream csv, summary, progress;
  ASSERT_EQ(tool::run_predict(o, csv, summary, progress), 0);
  const std::vector<std::string> rows = split_lines(csv.str());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].substr(0, 64), "sample,predicted,predicted_by_probability,predicted_by_energy,pr");
  EXPECT_TRUE(summary.str().empty());

  // A header without a class count takes it from the label map.
  write_text(dir.file("m1.txt"), "2 2 0\n1 2\n3 1\n");
  write_text(dir.file("m2.txt"), "2 2 0\n0 5\n2 2\n");
  write_text(dir.file("label_map.csv"), "class,label\n1,red\n2,green\n3,blue\n");
  o.label_map = dir.file("label_map.csv");
  std::ostringstream named;
  ASSERT_EQ(tool::run_predict(o, named, summary, progress), 0);
  EXPECT_NE(split_lines(named.str())[0].find(",probability_3,energy_1,"), std::string::npos) << named.str();

  // The predictions file is replaced only by complete predictions: an error
  // leaves an earlier one as it was.
  write_text(dir.file("predictions.csv"), "earlier\n");
  const shell_result failed =
      zornak_cli("predict -p missing.csv -a arch.txt -i m1.txt -i m2.txt --label-map label_map.csv -o predictions.csv",
                 dir.path());
  EXPECT_EQ(failed.status, 1) << failed.output;
  EXPECT_EQ(read_text(dir.file("predictions.csv")), "earlier\n");
  // A full disk (no file may grow: a file size limit of 0 here).
  const shell_result full =
      zornak_cli("predict -p p.csv -a arch.txt -i m1.txt -i m2.txt --label-map label_map.csv -o predictions.csv",
                 dir.path(), "trap '' XFSZ; ulimit -f 0;");
  EXPECT_EQ(full.status, 1) << full.output;
  EXPECT_NE(full.output.find("the predictions file predictions.csv can not be written (is the disk full?)"),
            std::string::npos)
      << full.output;
  EXPECT_EQ(read_text(dir.file("predictions.csv")), "earlier\n");
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
  }
  const shell_result done = zornak_cli(
      "predict -p p.csv -a arch.txt -i m1.txt -i m2.txt --label-map label_map.csv -o predictions.csv", dir.path());
  EXPECT_EQ(done.status, 0) << done.output;
  EXPECT_EQ(read_text(dir.file("predictions.csv")), named.str());
}

// A parameter file of another architecture is refused before anything the
// architecture claims is allocated, naming the first layer that differs.
TEST(ZornakPredict, ParameterFileOfAnotherArchitectureNamesTheLayer) {
  scratch_directory dir;
  const architecture arch = testing::make_architecture({2, 2}, {{4, 3}, {3}}, {4});
  parameter_set params(arch, 3);
  testing::fill_parameters(params, 5);
  print_parameters_to_file(dir.file("p.csv"), arch, params, {}, 0);
  write_text(dir.file("m1.txt"), "2 2 3\n1 2 1\n3 1 2\n");
  write_text(dir.file("m2.txt"), "2 2 3\n0 5 1\n2 2 2\n");
  write_text(dir.file("wide.txt"), "2 4 3\n0 5 1 1 1\n2 2 2 2 2\n");
  auto architecture_text = [](int visible2, int hidden1, int joint) {
    return "number_of_modalities 2\nvisible_nodes_in_modality_1 2\nvisible_type_modality_1 real\n"
           "train_file_modality_1 a\ntest_file_modality_1 a\nhidden_layers_in_modality_1 2\n"
           "hidden_nodes_in_modality_1_layer_1 " +
           std::to_string(hidden1) + "\nhidden_nodes_in_modality_1_layer_2 3\nvisible_nodes_in_modality_2 " +
           std::to_string(visible2) +
           "\nvisible_type_modality_2 real\ntrain_file_modality_2 b\ntest_file_modality_2 b\n"
           "hidden_layers_in_modality_2 1\nhidden_nodes_in_modality_2_layer_1 3\n"
           "number_of_joint_hidden_layers 1\nnumber_of_joint_hidden_nodes_layer_1 " +
           std::to_string(joint) + "\n";
  };
  const struct {
    const char* name;
    std::string architecture;
    std::string expected;
  } cases[] = {
      {"a joint layer of a million nodes", architecture_text(2, 4, 1000000),
       "joint hidden layer 1: 4 nodes in the parameter file, 1000000 in the architecture"},
      {"another hidden layer", architecture_text(2, 24, 4),
       "hidden layer 1 of modality 1: 4 nodes in the parameter file, 24 in the architecture"},
      {"another visible layer", architecture_text(4, 4, 4),
       "the visible layer of modality 2: 2 nodes in the parameter file, 4 in the architecture"},
      {"the same architecture", architecture_text(2, 4, 4), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir.file("arch.txt"), c.architecture);
    tool::predict_options o;
    o.parameters = dir.file("p.csv");
    o.architecture = dir.file("arch.txt");
    o.samples = {dir.file("m1.txt"),
                 dir.file(c.architecture.find("modality_2 4") != std::string::npos ? "wide.txt" : "m2.txt")};
    std::ostringstream csv, summary, progress;
    const std::string error = tool_error_of([&] { tool::run_predict(o, csv, summary, progress); });
    if (c.expected.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find("parameter file " + dir.file("p.csv") + " does not fit the architecture " +
                           dir.file("arch.txt") + " with 3 classes: " + c.expected),
                std::string::npos)
          << error;
    }
  }
}

// Temporaries of writes that ended without cleaning up (a kill) go with the
// next write of the same file, those of a running process stay; a file-size
// limit (ulimit -f) is a write error with its message, not a signal that
// leaves a temporary behind.
TEST(ZornakPredict, TemporariesOfEndedWritesGoAndAFileSizeLimitIsAWriteError) {
  scratch_directory dir;
  const architecture arch = testing::make_architecture({2, 2}, {{3}, {3}}, {4});
  parameter_set params(arch, 2);
  testing::fill_parameters(params, 5);
  print_parameters_to_file(dir.file("p.csv"), arch, params, {}, 0);
  write_small_architecture(dir.file("arch.txt"));
  write_text(dir.file("m1.txt"), "2 2 2\n1 2 1\n3 1 2\n");
  write_text(dir.file("m2.txt"), "2 2 2\n0 5 1\n2 2 2\n");
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  testing::wait_for(ended);
  const std::string stale = "predictions.csv.partial." + std::to_string(ended);
  const std::string running = "predictions.csv.partial." + std::to_string(getpid());
  write_text(dir.file(stale), "cut off");
  write_text(dir.file(running), "being written");
  write_text(dir.file("other.csv.partial." + std::to_string(ended)), "another file's");

  const shell_result limited =
      zornak_cli("predict -p p.csv -a arch.txt -i m1.txt -i m2.txt -o predictions.csv", dir.path(), "ulimit -f 0;");
  EXPECT_EQ(limited.status, 1) << limited.output;
  EXPECT_NE(limited.output.find("the predictions file predictions.csv can not be written (is the disk full?)"),
            std::string::npos)
      << limited.output;
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
  EXPECT_FALSE(names.contains(stale));
  EXPECT_TRUE(names.contains(running));
  EXPECT_TRUE(names.contains("other.csv.partial." + std::to_string(ended)));
  EXPECT_FALSE(names.contains("predictions.csv"));
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("predictions.csv.partial."); }),
            1);

  // A conversion's folder of staged files, left by a conversion that ended.
  write_converted(dir);
  const std::string staged = dir.file("data/.convert.partial." + std::to_string(ended));
  fs::create_directory(staged);
  write_text(staged + "/train_modality1.txt", "cut off");
  write_converted(dir);
  EXPECT_FALSE(fs::exists(staged));
  const shell_result convert_limited =
      zornak_cli("convert in.csv --modality 1-2 --modality 3-4 -o limited", dir.path(), "ulimit -f 0;");
  EXPECT_EQ(convert_limited.status, 1) << convert_limited.output;
  EXPECT_NE(convert_limited.output.find("can not be written"), std::string::npos) << convert_limited.output;
  for (const auto& entry : fs::directory_iterator(dir.file("limited"))) ADD_FAILURE() << entry.path() << " left";
}

// A row with a number too few or too many is named, with the counts, where
// it is, not where the reader of numbers finds a value in a label's place.
TEST(ZornakPredict, MisshapenRowsAreNamedWithTheirCounts) {
  scratch_directory dir;
  write_text(dir.file("arch.txt"),
             "number_of_modalities 1\nvisible_nodes_in_modality_1 2\nvisible_type_modality_1 real\n"
             "train_file_modality_1 a\ntest_file_modality_1 a\nhidden_layers_in_modality_1 1\n"
             "hidden_nodes_in_modality_1_layer_1 2\nnumber_of_joint_hidden_layers 1\n"
             "number_of_joint_hidden_nodes_layer_1 2\n");
  const struct {
    const char* name;
    std::string samples;
    std::string expected;
  } cases[] = {
      {"labelled row one value short", "4 2 2\n0.1 0.2 1\n0.3 0.4 2\n0.5 0.6 1\n0.815 2\n0.7 0.8 1\n",
       "m.txt:5: a row of 2 numbers, but the header says 2 values per sample, so every row holds 3 (values and a "
       "label)"},
      {"unlabelled row with an extra value", "3 2 0\n0.1 0.2\n0.3 0.4 0.9\n0.5 0.6\n",
       "m.txt:3: a row of 3 numbers, but the header says 2 values per sample, so every row holds 2 (values, no label)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir.file("m.txt"), c.samples);
    tool::predict_options o;
    o.parameters = dir.file("p.csv");
    o.architecture = dir.file("arch.txt");
    o.samples = {dir.file("m.txt")};
    o.classes = 2;
    std::ostringstream csv, summary, progress;
    const std::string error = tool_error_of([&] { tool::run_predict(o, csv, summary, progress); });
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// The learning program's own evaluation of a parameter file: a fresh start
// evaluates the sets with the parameters of initial_parameters.csv as read
// (no matrix under a top layer is square, so nothing is orthonormalised
// first). A trained model's final parameters, given as the starting point,
// make the first block of its prediction files the reference for `predict`.
// The programs of a run linked into dir, and two modalities of 3 values for
// 3 classes: `training` training samples and 6 test samples, with labels.
void write_three_class_run(scratch_directory& dir, int training) {
  for (const char* program : {"master_zornak", "learning_zornak.out", "greedy_layerwise_pretraining.out"}) {
    fs::create_symlink(testing::bin_dir() + "/" + program, dir.file(program));
  }
  for (const char* set : {"train", "test"}) {
    const int S = std::string(set) == "train" ? training : 6;
    for (int m = 1; m <= 2; ++m) {
      std::string text = std::to_string(S) + " 3 3\n";
      for (int i = 0; i < S; ++i) {
        const int label = i % 3 + 1;
        for (int v = 0; v < 3; ++v)
          text += std::to_string((i * 5 + v * 3 + m) % 7 + (label == 1 ? v : 3 - v) + label * (v == m)) + " ";
        text += std::to_string(label) + "\n";
      }
      write_text(dir.file(std::string(set) + "_m" + std::to_string(m) + ".txt"), text);
    }
    std::string labels = std::to_string(S) + " 3\n";
    for (int i = 0; i < S; ++i) labels += std::to_string(i % 3 + 1) + "\n";
    write_text(dir.file(std::string(set) + "_labels.txt"), labels);
  }
}

TEST(ZornakPredict, EqualsTheLearningProgramsPredictionFiles) {
  scratch_directory dir;
  write_three_class_run(dir, 12);
  write_text(dir.file("arch.txt"),
             "number_of_modalities 2\nvisible_nodes_in_modality_1 3\nvisible_type_modality_1 real\n"
             "train_file_modality_1 train_m1.txt\ntest_file_modality_1 test_m1.txt\nhidden_layers_in_modality_1 2\n"
             "hidden_nodes_in_modality_1_layer_1 3\nhidden_nodes_in_modality_1_layer_2 4\n"
             "visible_nodes_in_modality_2 3\nvisible_type_modality_2 real\ntrain_file_modality_2 train_m2.txt\n"
             "test_file_modality_2 test_m2.txt\nhidden_layers_in_modality_2 1\nhidden_nodes_in_modality_2_layer_1 4\n"
             "number_of_joint_hidden_layers 1\nnumber_of_joint_hidden_nodes_layer_1 5\n");
  write_text(dir.file("config.txt"),
             "Model_type discriminative\nmethod MF_PMC\nnumber_of_training_samples 12\nnumber_of_test_samples 6\n"
             "number_of_classes 3\nnumber_of_generated_samples 0\nnumber_of_fantasy_particles 6\nsteps 2\n"
             "number_of_modalities 2\nnumber_of_hidden_layers 3\nnumber_of_max_modspec_hidden_layers 2\n"
             "batchwise_class_sample 2\nendepoch 10\nlearning_rate 0.05\nmomentum 0.5\nweight_decay 0.0002\n"
             "architecture_file arch.txt\ntrain_label_file train_labels.txt\ntest_label_file test_labels.txt\n"
             "output_path trained\nstarting_epoch 0\npretrain_epoch 2\n");
  fs::create_directory(dir.file("trained"));
  const testing::command_result trained = testing::run_program(dir.file("master_zornak"), {"config.txt"}, dir.path());
  ASSERT_EQ(trained.status, 0) << trained.output;

  // The trained parameters as a starting point: mean count 0, no energies.
  std::vector<std::string> lines = split_lines(read_text(dir.file("trained/final_parameters.csv")));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  lines.pop_back();  // the epoch energies
  while (lines.back().empty()) lines.pop_back();
  lines.back() = "0";  // the mean count
  std::string start;
  for (const std::string& l : lines) start += l + "\n";
  // Each rule evaluates with its own products, and predict --rule with the same.
  for (const std::string rule : {"specified", "sampled"}) {
    SCOPED_TRACE(rule);
    const std::string evaluated_dir = "evaluated_" + rule;
    fs::create_directory(dir.file(evaluated_dir));
    write_text(dir.file(evaluated_dir + "/initial_parameters.csv"), start);
    const testing::command_result evaluated = testing::run_program(
        dir.file("learning_zornak.out"),
        {"-k", "2",           "-n", "2",        "-h", "3",
         "-c", "3",           "-a", "arch.txt", "-r", "12",
         "-s", "6",           "-f", "6",        "-g", "2",
         "-e", "10",          "-t", "0",        "-l", "0.05",
         "-m", "0.5",         "-w", "0.0002",   "-b", "trained/batchwise_training_samples_batchsize6.csv",
         "-o", evaluated_dir, "-R", rule},
        dir.path());
    ASSERT_EQ(evaluated.status, 0) << evaluated.output;

    for (const std::string set : {"test", "train"}) {
      SCOPED_TRACE(set);
      const std::string samples = set == "train" ? " -i train_m1.txt -i train_m2.txt" : "";
      const shell_result r = zornak_cli("predict --rule " + rule + " -p " + evaluated_dir +
                                            "/initial_parameters.csv -a arch.txt -o " + set + ".csv" + samples,
                                        dir.path());
      ASSERT_EQ(r.status, 0) << r.output;
      const std::vector<std::string> rows = split_lines(read_text(dir.file(set + ".csv")));
      const std::vector<std::string> probabilities =
          split_lines(read_text(dir.file(evaluated_dir + "/predicted_" + set + "_prob_values.csv")));
      const std::vector<std::string> energies =
          split_lines(read_text(dir.file(evaluated_dir + "/predicted_" + set + "_energy_values.csv")));
      const std::vector<std::string> by_probability =
          split_lines(read_text(dir.file(evaluated_dir + "/predicted_" + set + "_prob_labels.txt")));
      const std::vector<std::string> by_energy =
          split_lines(read_text(dir.file(evaluated_dir + "/predicted_" + set + "_energy_labels.txt")));
      const size_t S = set == "train" ? 12 : 6;
      ASSERT_EQ(rows.size(), S + 1);
      std::string probability_labels, energy_labels;
      for (size_t i = 0; i < S; ++i) {
        // sample,label,predicted,by probability,by energy,3 probabilities,3 energies
        const std::vector<std::string> f = tool::split(rows[i + 1], ',');
        ASSERT_EQ(f.size(), 11u);
        EXPECT_EQ(f[5] + "\t" + f[6] + "\t" + f[7] + "\t", probabilities[i]);
        EXPECT_EQ(f[8] + "\t" + f[9] + "\t" + f[10] + "\t", energies[i]);
        probability_labels += f[3] + "\t";
        energy_labels += f[4] + "\t";
      }
      EXPECT_EQ(probability_labels, by_probability[0]);
      EXPECT_EQ(energy_labels, by_energy[0]);
    }
  }
}

// ---------------------------------------------------------- status, report

// An output directory as a run leaves it when it stops after epoch 4.
void write_stopped_run(const scratch_directory& dir) {
  fs::create_directory(dir.file("out"));
  std::string accuracy;
  for (int e = 0; e <= 4; ++e) {
    accuracy += "Epoch:" + std::to_string(e) + "\t50.000000\t3\t6\t" + std::to_string(40 + 10 * e) +
                ".000000\t2\t4\t50.000000\t3\t6\t" + std::to_string(25 + 15 * e) + ".000000\t1\t4\n";
  }
  write_text(dir.file("out/accuracy.ods"), accuracy);
  for (int e : {3, 4}) {
    write_text(dir.file("out/parameters_epoch" + std::to_string(e) + ".csv"),
               "1.000000\t\n\n0\n-1.5\t-2.5\t-3.5\t-4.5\t\n");
    write_text(dir.file("out/fantasy_epoch" + std::to_string(e) + ".csv"), "0\n");
  }
  write_text(dir.file("out/parameters_epoch5.csv"), "1\n");  // its fantasy file is missing: not complete
  // One line per evaluation, epochs 0 to 4.
  const std::string earlier = "2\t2\t2\t2\t\n2\t2\t2\t2\t\n2\t2\t2\t2\t\n";
  write_text(dir.file("out/predicted_test_prob_labels.txt"), earlier + "1\t1\t1\t1\t\n1\t2\t2\t1\t\n");
  write_text(dir.file("out/predicted_test_energy_labels.txt"), earlier + "2\t2\t2\t2\t\n1\t2\t1\t1\t\n");
  write_text(dir.file("test_labels.txt"), "4 2\n1\n2\n2\n2\n");
}

// During pretraining, status follows its log: the machine, its epoch and
// error, and the time left: every machine's epochs and the class layer's fit
// by their sizes, at the pace of the epochs done.
TEST(ZornakStatus, PretrainingProgressFromItsLog) {
  scratch_directory dir;
  fs::create_directories(dir.file("out"));
  // Machine 1 (100 weights) took 9 s for 9 epochs, machine 2 (50 weights)
  // 2 s for its first 4: 0.01 s per epoch and weight.
  write_text(dir.file("out/pretraining.log"),
             "1000 Pretraining modality 1 layer 1: epoch 1 of 10, reconstruction error 0.250000\n"
             "1009 Pretraining modality 1 layer 1: epoch 10 of 10, reconstruction error 0.200000\n"
             "1011 Pretraining modality 1 layer 2: epoch 4 of 10, reconstruction error 0.150000\n");
  const shell_result r = zornak_cli("status out", dir.path());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("pretraining: modality 1 layer 2 (machine 2), epoch 4 of 10, reconstruction error 0.150000; "
                          "about "),
            std::string::npos)
      << r.output;

  // With the machines' sizes: this machine's 6 epochs left (3 s) and the
  // class layer's fit (200 weights' epochs, 2 s) make the time left.
  const fs::path log = dir.file("out/pretraining.log");
  const pretraining_plan plan{{100, 50}, 200};
  EXPECT_EQ(tool::pretraining_progress(log, plan).text,
            "pretraining: modality 1 layer 2 (machine 2 of 2), epoch 4 of 10, reconstruction error 0.150000; about 3.0 "
            "s left for this machine, about 5.0 s for the pretraining at its pace (the class layer's fit 2.0 s of "
            "it at its most steps)\n");
  EXPECT_NEAR(read_pretraining(log, plan).done, (1000.0 + 200.0) / (1000 + 500 + 200), 1e-9);
  write_text(log.string(), read_text(log.string()) +
                               "1014 Pretraining modality 1 layer 2: epoch 10 of 10, reconstruction error 0.100000\n");
  EXPECT_EQ(tool::pretraining_progress(log, plan).text,
            "pretraining: fitting the class layer (the 2 machines are trained); about 2.0 s at most, at its pace\n");
}

TEST(ZornakStatus, NewestCompletePairAndResumeCommand) {
  scratch_directory dir;
  write_stopped_run(dir);
  write_text(dir.file("config.txt"),
             "Model_type discriminative\nmethod MF_PMC\nnumber_of_training_samples 6\nnumber_of_test_samples 4\n"
             "number_of_classes 2\nnumber_of_generated_samples 0\nnumber_of_fantasy_particles 4\nsteps 2\n"
             "number_of_modalities 2\nnumber_of_hidden_layers 3\nnumber_of_max_modspec_hidden_layers 2\n"
             "batchwise_class_sample 2\nendepoch 10\nlearning_rate 0.05\nmomentum 0.5\nweight_decay 0.0002\n"
             "architecture_file arch.txt\ntrain_label_file train_labels.txt\ntest_label_file test_labels.txt\n"
             "output_path out\nstarting_epoch 0\npretrain_epoch 2\n");
  const shell_result r = zornak_cli("status out --config config.txt", dir.path());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("epoch 4 of 100 done"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("newest complete checkpoint: out/parameters_epoch4.csv and out/fantasy_epoch4.csv"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("./learning_zornak.out -k 2 -n 2 -h 3 -c 2 -a arch.txt -r 6 -s 4 -f 4 -g 2 -e 10 -t 4 -l "
                          "0.050000 -m 0.500000 -w 0.000200 -b out/batchwise_training_samples_batchsize4.csv -o out"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("by probability: 50.000000 / 85.000000"), std::string::npos) << r.output;
  // The newest epoch as `zornak run` prints it, and the classification by
  // energy that is right for 2 of 4 (test labels 1 2 2 2: answering 2 gets 3).
  EXPECT_NE(r.output.find("\nepoch 4/100: training accuracy 50.00 %"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nwarning: at epoch 4 the classification of the test set by energy is right for 2 of 4 "
                          "samples: no more than always answering the largest class, 3 samples\n"),
            std::string::npos)
      << r.output;

  // The sampled rule ends after its own end epoch: the counts and the time
  // left are of its 10 epochs, not of 100.
  write_text(dir.file("sampled.txt"), read_text(dir.file("config.txt")) + "training_rule sampled\n");
  const shell_result sampled = zornak_cli("status out --config sampled.txt", dir.path());
  EXPECT_EQ(sampled.status, 0) << sampled.output;
  EXPECT_NE(sampled.output.find("epoch 4 of 10 done"), std::string::npos) << sampled.output;
  EXPECT_NE(sampled.output.find("\nepoch 4/10: training accuracy"), std::string::npos) << sampled.output;

  // From another directory, the commands go to the run directory first.
  const shell_result elsewhere = zornak_cli("status . --config ../config.txt --run-dir ..", dir.file("out"));
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.output;
  EXPECT_NE(elsewhere.output.find("\n  cd .. && ./learning_zornak.out -k 2 "), std::string::npos) << elsewhere.output;
  EXPECT_NE(elsewhere.output.find("\n  cd .. && ./master_zornak config.txt\n"), std::string::npos) << elsewhere.output;

  // zornak run needs the master in the run directory.
  const shell_result no_master = zornak_cli("run config.txt", dir.path());
  EXPECT_EQ(no_master.status, 1);
  EXPECT_NE(no_master.output.find("zornak: error: ./master_zornak is missing: the master runs in the run directory"),
            std::string::npos)
      << no_master.output;

  // Nor does it start one over a finished run: it says what to do instead.
  write_text(dir.file("master_zornak"), "");
  write_text(dir.file("out/final_parameters.csv"), "");
  write_text(dir.file("out/final_fantasy.csv"), "");
  for (const std::string& name : checkpoint_files(dir.file("out"))) fs::remove(dir.file("out/" + name));
  const shell_result finished = zornak_cli("run config.txt", dir.path());
  EXPECT_EQ(finished.status, 1);
  EXPECT_NE(finished.output.find("zornak: error: output directory out holds a finished run: there is nothing to "
                                 "train; its report: zornak report out --config config.txt; to train again, give "
                                 "the run a fresh output path"),
            std::string::npos)
      << finished.output;

  const shell_result missing = zornak_cli("status nowhere", dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("zornak: error: output directory nowhere does not exist"), std::string::npos);
}

// A stand-in master that writes what the learning program writes, slowly:
// each epoch's accuracy line and training probabilities, then (after a
// pause) its validation record, and a warning into the log at every epoch.
void write_slow_master(scratch_directory& dir) {
  fs::create_directories(dir.file("out"));
  write_text(dir.file("config.txt"),
             "Model_type discriminative\nmethod MF_PMC\nnumber_of_training_samples 6\nnumber_of_test_samples 4\n"
             "number_of_classes 2\nnumber_of_generated_samples 0\nnumber_of_fantasy_particles 4\nsteps 2\n"
             "number_of_modalities 2\nnumber_of_hidden_layers 3\nnumber_of_max_modspec_hidden_layers 2\n"
             "batchwise_class_sample 2\nendepoch 10\nlearning_rate 0.05\nmomentum 0.5\nweight_decay 0.0002\n"
             "architecture_file arch.txt\ntrain_label_file train_labels.txt\ntest_label_file test_labels.txt\n"
             "output_path out\nstarting_epoch 0\npretrain_epoch 2\ntraining_rule sampled\nvalidation_share 0.3\n");
  write_text(dir.file("train_labels.txt"), "6 2\n1\n2\n1\n2\n1\n2\n");
  // Epoch 0: every training sample at 0.5 (cross-entropy log 2); epoch 1:
  // its class at 0.9 (-log 0.9); epoch 2 classifies no training sample.
  write_text(dir.file("master_zornak"),
             "#!/bin/sh\n"
             "block() { for s in 1 2 3; do printf '%s\\t%s\\t\\n' $1 $2 $2 $1; done; echo; }\n"
             "epoch() {\n"
             "  echo \"warning: at epoch $1 the classification of the test set by energy puts every item in class 2\"\n"
             "  echo 'in epoch, batch number 1.....'\n"
             "  printf 'Epoch:%d\\t%s\\t%s\\t%s\\t75.000000\\t3\\t4\\t%s\\t%s\\t%s\\t100.000000\\t4\\t4\\n' $1 $2 $3 "
             "$4 $2 $3 $4 "
             ">> out/accuracy.ods\n"
             "  sleep 0.4\n"
             "  printf 'Epoch:%d\\t50.000000\\t1\\t2\\t50.000000\\t1\\t2\\t0.%d00000000\\t0.700000000\\n' $1 $1 "
             ">> out/validation.ods\n"
             "}\n"
             "block 0.500000 0.500000 >> out/predicted_train_prob_values.csv; epoch 0 50.000000 3 6\n"
             "block 0.900000 0.100000 >> out/predicted_train_prob_values.csv; epoch 1 100.000000 6 6\n"
             "epoch 2 - - -\n");
  fs::permissions(dir.file("master_zornak"), fs::perms::owner_all);
}

// zornak run shows each epoch once its validation record is there, the
// training set's cross-entropy from its probabilities, the test figures
// only when asked for, and the log's warnings as they come, once per kind,
// counted at the end.
TEST(ZornakRun, LiveLinesWaitForTheValidationAndShowTheLogsWarnings) {
  scratch_directory dir;
  write_slow_master(dir);
  tool::run_options o;
  o.configuration = dir.file("config.txt");
  o.run_dir = dir.path();
  o.interval = 0.02;
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_master(o, out, progress, false), 0) << out.str();
  // What the run showed as it went (its exit quotes the end of the log).
  const std::string text = out.str().substr(0, out.str().find("master_zornak ended with status 0"));
  EXPECT_NE(text.find("\nwarning: at epoch 0 the classification of the test set by energy puts every item in class 2\n"
                      "epoch 0/10: training cross-entropy 0.6931; validation cross-entropy 0.0000, accuracy 50.00 %\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nepoch 1/10: training cross-entropy 0.1054; validation cross-entropy 0.1000, accuracy 50.00 %"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nepoch 2/10: training not classified; validation cross-entropy 0.2000, accuracy 50.00 %"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("warning: at epoch 1 "), std::string::npos) << text;  // the same kind: counted, not shown
  EXPECT_NE(out.str().find("holds 3 warnings of 1 kind:\n  warning: at epoch 0 the classification of the test set "
                           "by energy puts every item in class 2 (3 times like it)\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(text.find("; test "), std::string::npos) << text;
  EXPECT_EQ(text.find("in epoch, batch"), std::string::npos) << text;

  // Again (the log holds the first run's lines, which are not shown again),
  // with the test figures; the training labels gone, the lines show the
  // training accuracy and say why.
  for (const char* name : {"out/accuracy.ods", "out/validation.ods", "out/predicted_train_prob_values.csv"})
    fs::remove(dir.file(name));
  fs::remove(dir.file("train_labels.txt"));
  o.show_test = true;
  std::ostringstream again;
  ASSERT_EQ(tool::run_master(o, again, progress, false), 0) << again.str();
  EXPECT_NE(again.str().find("\nepoch 1/10: training accuracy 100.00 %; validation cross-entropy 0.1000, accuracy "
                             "50.00 %; test 100.00 % by probability, 75.00 % by energy\n"),
            std::string::npos)
      << again.str();
  EXPECT_NE(again.str().find("(the training cross-entropy can not be shown: the training labels ("), std::string::npos)
      << again.str();
  EXPECT_NE(again.str().find("holds 3 warnings of 1 kind"), std::string::npos) << again.str();
}

// After a resume the accuracy report's training time is the last master
// run's; status gives the training from its start to its end.
TEST(ZornakStatus, FinishedAfterAResumeGivesTheWholeTrainingTime) {
  scratch_directory dir;
  fs::create_directories(dir.file("out"));
  write_text(dir.file("out/accuracy.ods"),
             "Epoch:100\t50.000000\t3\t6\t75.000000\t3\t4\t50.000000\t3\t6\t100.000000\t4\t4\n\nTrainingTime:\t2100\n");
  for (const char* name : {"out/initial_fantasy_particles.csv", "out/final_parameters.csv", "out/final_fantasy.csv"})
    write_text(dir.file(name), "0\n");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir.file("out/initial_fantasy_particles.csv"), now - std::chrono::seconds(300));
  fs::last_write_time(dir.file("out/final_fantasy.csv"), now);
  const shell_result resumed = zornak_cli("status out", dir.path());
  EXPECT_NE(resumed.output.find("finished: 100 epochs in 5 min 0 s from the start of the training to its end (3.0 s "
                                "per epoch), over more than one master run, the time between them included; the last "
                                "one, which resumed the run, took 2.1 s\n"),
            std::string::npos)
      << resumed.output;
  // One master run: its own time.
  fs::last_write_time(dir.file("out/initial_fantasy_particles.csv"), now - std::chrono::seconds(2));
  const shell_result single = zornak_cli("status out", dir.path());
  EXPECT_NE(single.output.find("finished: 100 epochs in 2.1 s (0.02 s per epoch)\n"), std::string::npos)
      << single.output;
}

// A report killed while writing leaves its temporary; the next report of the
// same page removes it, and spares the temporary of a process that runs.
TEST(ZornakReport, TemporaryOfAKilledReportGoesWithTheNextOne) {
  scratch_directory dir;
  write_stopped_run(dir);
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  testing::wait_for(ended);
  const std::string stale = dir.file("r.html.partial." + std::to_string(ended));
  const std::string running = dir.file("r.html.partial." + std::to_string(getppid()));
  write_text(stale, "cut off");
  write_text(running, "being written");
  std::ostringstream out;
  tool::report_options o;
  o.output_dir = dir.file("out");
  o.html = dir.file("r.html");
  ASSERT_EQ(tool::run_report(o, out), 0);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(dir.file("r.html")));
}

TEST(ZornakReport, PageWithChartsAndSummary) {
  scratch_directory dir;
  write_stopped_run(dir);
  std::ostringstream out;
  tool::report_options o;
  o.output_dir = dir.file("out");
  o.test_labels = dir.file("test_labels.txt");
  ASSERT_EQ(tool::run_report(o, out), 0);
  // Without a validation share the model is the last epoch's; its
  // classification by probability is right for 3 of 4 samples, as always
  // answering class 2 would be.
  EXPECT_EQ(out.str().substr(0, out.str().find('\n') + 1),
            "final model (epoch 4, no validation share to choose by): test 85.000000 % by probability, 80.000000 % by "
            "energy\n")
      << out.str();
  EXPECT_NE(out.str().find("warning: the final model's classification of the test set by probability is right for 3 "
                           "of 4 samples: no more than always answering the largest class, 3 samples\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("did not help"), std::string::npos);
  const std::string html = read_text(dir.file("out/report.html"));
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("http://www.w3.org/2000/svg\" width"), html.find("<svg") + 12);  // only the SVG namespace
  EXPECT_EQ(std::count(html.begin(), html.end(), '\n') > 20, true);
  EXPECT_NE(html.find("Mean energy of the clamped training states"), std::string::npos);  // from parameters_epoch4.csv
  // Last evaluation by probability: 1 2 2 1 against 1 2 2 2: row 2 holds 1 and 2.
  // Recall beside the row: 2 of 3 samples of class 2 found.
  const std::string epoch_4_row =
      "<tr><th>2</th><td style=\"background:rgb(178,178,255)\">1</td><td "
      "style=\"background:rgb(100,100,255)\">2</td><td>66.7 % of 3</td></tr>";
  EXPECT_NE(html.find(epoch_4_row), std::string::npos);

  // Read while epoch 5 is being appended (its predictions written, its report
  // line not complete): the page still shows epoch 4 and its predictions.
  for (const char* name : {"out/predicted_test_prob_labels.txt", "out/predicted_test_energy_labels.txt"}) {
    write_text(dir.file(name), read_text(dir.file(name)) + "2\t1\t1\t1\t\n");
  }
  write_text(dir.file("out/accuracy.ods"), read_text(dir.file("out/accuracy.ods")) + "Epoch:5\t50.0000");
  ASSERT_EQ(tool::run_report(o, out), 0);
  const std::string during = read_text(dir.file("out/report.html"));
  EXPECT_NE(during.find("Confusion matrices of the test set, epoch 4"), std::string::npos);
  EXPECT_NE(during.find(epoch_4_row), std::string::npos);

  fs::remove(dir.file("out/accuracy.ods"));
  EXPECT_NE(tool_error_of([&] { tool::run_report(o, out); }).find("no epoch has been evaluated yet"),
            std::string::npos);
}

// The number in a line of zornak predict's summary: "accuracy by energy:      50.000000 % (3 of 6)" gives 3.
int predict_count(const std::string& output, const std::string& line_start) {
  const size_t at = output.find(line_start);
  if (at == std::string::npos) return -1;
  const size_t open = output.find('(', at);
  return std::stoi(output.substr(open + 1));
}

// The count in a cell of the report's table: "50.00 % <small>(3)</small>".
std::vector<int> row_counts(const std::string& html, const std::string& row_head) {
  std::vector<int> counts;
  size_t at = html.find("<tr><th>" + row_head + "</th>");
  for (int k = 0; k < 2 && at != std::string::npos; ++k) {
    at = html.find("<small>(", at);
    if (at == std::string::npos) break;
    at += 8;
    counts.push_back(std::stoi(html.substr(at)));
  }
  return counts;
}

// A real run of a tiny model, chosen on a validation share: the report
// leads with the chosen epoch, its criterion and the rule to use; its table
// of the test accuracy with a modality absent holds what zornak predict
// --missing gives; and a conversion that records images gets pictures.
TEST(ZornakReport, AnswerFirstAccuracyWithModalitiesAbsentAndPictures) {
  scratch_directory dir;
  write_three_class_run(dir, 24);
  write_text(dir.file("arch.txt"),
             "number_of_modalities 2\nvisible_nodes_in_modality_1 3\nvisible_type_modality_1 real\n"
             "train_file_modality_1 train_m1.txt\ntest_file_modality_1 test_m1.txt\nhidden_layers_in_modality_1 1\n"
             "hidden_nodes_in_modality_1_layer_1 4\n"
             "visible_nodes_in_modality_2 3\nvisible_type_modality_2 real\ntrain_file_modality_2 train_m2.txt\n"
             "test_file_modality_2 test_m2.txt\nhidden_layers_in_modality_2 1\nhidden_nodes_in_modality_2_layer_1 4\n"
             "number_of_joint_hidden_layers 1\nnumber_of_joint_hidden_nodes_layer_1 5\n");
  write_text(dir.file("config.txt"),
             "Model_type discriminative\nmethod MF_PMC\nnumber_of_training_samples 24\nnumber_of_test_samples 6\n"
             "number_of_classes 3\nnumber_of_generated_samples 0\nnumber_of_fantasy_particles 6\nsteps 2\n"
             "number_of_modalities 2\nnumber_of_hidden_layers 2\nnumber_of_max_modspec_hidden_layers 1\n"
             "batchwise_class_sample 2\nendepoch 10\nlearning_rate 0.05\nmomentum 0.5\nweight_decay 0.0002\n"
             "architecture_file arch.txt\ntrain_label_file train_labels.txt\ntest_label_file test_labels.txt\n"
             "output_path out\nstarting_epoch 0\npretrain_epoch 2\nvalidation_share 0.25\n");
  fs::create_directory(dir.file("out"));
  const testing::command_result trained = testing::run_program(dir.file("master_zornak"), {"config.txt"}, dir.path());
  ASSERT_EQ(trained.status, 0) << trained.output;
  // The features of both modalities are the pixels of 2 x 3 images.
  tool::conversion_record record;
  record.source = "items.csv";
  record.format = "csv";
  record.names = {"a", "b", "c", "d", "e", "f", "label"};
  record.label_column = 6;
  record.modalities = {{0, 1, 2}, {3, 4, 5}};
  record.image_height = 2;
  record.image_width = 3;
  record.classes.labels = {"x", "y", "z"};
  write_text(dir.file("conversion.txt"), tool::format_conversion_record(record));

  const shell_result r = zornak_cli("report out --config config.txt", dir.path());
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string epoch = tool::split(read_text(dir.file("out/best_epoch.txt")), '\t')[1];
  const int chosen = std::stoi(epoch);
  const std::vector<std::string> lines = split_lines(r.output);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("chosen model (epoch " + std::to_string(chosen) + ", by validation cross-entropy "))
      << r.output;
  EXPECT_TRUE(lines[1].starts_with("  rule to use: by ")) << r.output;
  const std::string html = read_text(dir.file("out/report.html"));
  const size_t answer = html.find("<section id=\"answer\">");
  ASSERT_NE(answer, std::string::npos);
  EXPECT_LT(answer, html.find("<h2>", html.find("<h2>The answer</h2>") + 1));  // the first section
  const std::string first = html.substr(answer, html.find("</section>", answer) - answer);
  EXPECT_NE(first.find("<tr><th>Chosen model</th><td>epoch " + std::to_string(chosen) + " "), std::string::npos)
      << first;
  EXPECT_NE(first.find("<tr><th>Chosen by</th><td>validation cross-entropy "), std::string::npos) << first;
  EXPECT_NE(first.find("<tr><th>Rule to use</th><td><b>by "), std::string::npos) << first;
  EXPECT_NE(html.find("Validation cross-entropy per epoch"), std::string::npos);

  // The table against zornak predict --missing on the test files, both rules.
  struct pattern {
    std::string head, missing;
  };
  for (const pattern& p :
       {pattern{"none (complete)", ""}, pattern{"1", " --missing 1"}, pattern{"2", " --missing 2"}}) {
    SCOPED_TRACE(p.head);
    const shell_result predicted = zornak_cli(
        "predict --rule specified -p out/best_parameters.csv -a arch.txt -o /dev/null" + p.missing, dir.path());
    ASSERT_EQ(predicted.status, 0) << predicted.output;
    EXPECT_EQ(row_counts(html, p.head), (std::vector<int>{predict_count(predicted.output, "accuracy by probability:"),
                                                          predict_count(predicted.output, "accuracy by energy:")}))
        << predicted.output;
  }
  // The pictures: each modality absent in turn, the 6 test items (the first
  // of each class first), three pictures each.
  EXPECT_NE(html.find("<h3>Modality 1 absent</h3>"), std::string::npos);
  EXPECT_NE(html.find("<h3>Modality 2 absent</h3>"), std::string::npos);
  size_t figures = 0;
  for (size_t at = html.find("<figure>"); at != std::string::npos; at = html.find("<figure>", at + 1)) ++figures;
  EXPECT_EQ(figures, 12u);
  EXPECT_NE(html.find("<figcaption>test item 2, class 2 (y)</figcaption>"), std::string::npos);

  // --no-absent leaves the table out; without the configuration there is none.
  const shell_result skipped = zornak_cli("report out --config config.txt --no-absent", dir.path());
  ASSERT_EQ(skipped.status, 0) << skipped.output;
  EXPECT_NE(read_text(dir.file("out/report.html")).find("Not computed: left out (--no-absent)"), std::string::npos);
}

// The summary names the epochs the report holds, and those it lacks.
TEST(ZornakReport, EpochsWithoutARecordAreNamed) {
  scratch_directory dir;
  write_stopped_run(dir);
  std::string kept;
  for (const std::string& line : split_lines(read_text(dir.file("out/accuracy.ods")))) {
    if (!line.empty() && !line.starts_with("Epoch:2\t")) kept += line + "\n";
  }
  write_text(dir.file("out/accuracy.ods"), kept);
  std::ostringstream out;
  tool::report_options o;
  o.output_dir = dir.file("out");
  ASSERT_EQ(tool::run_report(o, out), 0);
  EXPECT_NE(out.str().find("epochs evaluated: 0 to 1, 3 to 4 (epoch 2 has no record)"), std::string::npos) << out.str();
}

// A run with -E 3 stopped after epoch 4: the training set was classified at
// epochs 0 and 3, and the other lines have "-" in its fields. Report and
// status show the newest training accuracy there is, and the training curves
// join the epochs that have one.
TEST(ZornakReport, EpochsWithoutTheTrainingSet) {
  scratch_directory dir;
  write_stopped_run(dir);
  std::string accuracy;
  for (int e = 0; e <= 4; ++e) {
    const std::string n = std::to_string(e);
    const bool training = e % 3 == 0;
    accuracy += "Epoch:" + n + "\t" + (training ? "6" + n + ".000000\t3\t6" : "-\t-\t-") + "\t" +
                std::to_string(40 + 10 * e) + ".000000\t2\t4\t" + (training ? "7" + n + ".000000\t3\t6" : "-\t-\t-") +
                "\t" + std::to_string(25 + 15 * e) + ".000000\t1\t4\n";
  }
  write_text(dir.file("out/accuracy.ods"), accuracy);

  std::ostringstream out;
  tool::report_options o;
  o.output_dir = dir.file("out");
  o.test_labels = dir.file("test_labels.txt");
  ASSERT_EQ(tool::run_report(o, out), 0);
  EXPECT_NE(out.str().find("last epoch 4 (training at epoch 3 / test):\n"
                           "  by probability: 73.000000 % / 85.000000 %\n"
                           "  by energy:      63.000000 % / 80.000000 %\n"),
            std::string::npos)
      << out.str();
  // The polylines of the chart: test by probability and by energy, then the
  // training curves, with the points of epochs 0 and 3 only.
  const std::string html = read_text(dir.file("out/report.html"));
  std::vector<size_t> points;
  for (size_t at = html.find("<polyline"); at != std::string::npos && points.size() < 4;
       at = html.find("<polyline", at + 1)) {
    const size_t begin = html.find("points=\"", at) + 8;
    const std::string list = html.substr(begin, html.find('"', begin) - begin);
    points.push_back(static_cast<size_t>(std::count(list.begin(), list.end(), ',')));
  }
  EXPECT_EQ(points, (std::vector<size_t>{5, 5, 2, 2}));

  const shell_result status = zornak_cli("status out", dir.path());
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("accuracy after epoch 4 (percent, training at epoch 3 / test):\n"
                               "  by probability: 73.000000 / 85.000000\n"
                               "  by energy:      63.000000 / 80.000000\n"),
            std::string::npos)
      << status.output;

  // A line of the last epoch with the training set reads as before.
  write_text(dir.file("out/accuracy.ods"),
             accuracy + "Epoch:5\t65.000000\t3\t6\t90.000000\t2\t4\t75.000000\t3\t6\t95.000000\t1\t4\n");
  const shell_result classified = zornak_cli("status out", dir.path());
  EXPECT_NE(classified.output.find("accuracy after epoch 5 (percent, training / test):\n"
                                   "  by probability: 75.000000 / 95.000000\n"),
            std::string::npos)
      << classified.output;
}

// Files far beyond what their kind holds: each is refused at the line where
// it passes its bound, naming the file, and with little memory, however big
// the file (a line of a gigabyte of zero bytes here, sparse on the disk).
TEST(ZornakReaders, FilesBeyondTheirBoundsAreRefusedAtTheirLineWithLittleMemory) {
  if (testing::address_sanitized) GTEST_SKIP() << "an address-space limit leaves the sanitizer no room";
  struct oversized_file {
    const char* file;
    const char* first_line;
    const char* command;
    const char* message;
  };
  const oversized_file cases[] = {
      {"out/predicted_test_prob_labels.txt", "2\t2\t2\t2\t\n", "report out",
       "prediction label file out/predicted_test_prob_labels.txt:2: the line is longer than 16777216 bytes"},
      {"out/pretraining.log", "1000 Pretraining modality 1, layer 1: epoch 1 of 50, reconstruction error 0.25\n",
       "report out", "pretraining log out/pretraining.log:2: the line is longer than 65536 bytes"},
      {"big.txt", "Model_type discriminative\n", "check big.txt",
       "run configuration big.txt:2: the line is longer than 8192 bytes"},
      {"sweep/sweep.tsv", "folder\tlearning_rate\n", "sweep summary sweep",
       "sweep list sweep/sweep.tsv:2: the line is longer than 65536 bytes"},
      {"grid.txt", "learning_rate 0.01 0.02\n", "sweep grid.txt --config big.txt -o sweep",
       "grid file grid.txt:2: the line is longer than 65536 bytes"},
  };
  for (const oversized_file& c : cases) {
    scratch_directory dir;
    write_stopped_run(dir);
    fs::create_directories(dir.file("sweep"));
    write_text(dir.file("big.txt"), "Model_type discriminative\n");
    write_text(dir.file(c.file), c.first_line);
    fs::resize_file(dir.file(c.file), std::uintmax_t{1} << 30);
    const shell_result r = zornak_cli(c.command, dir.path(), "ulimit -v 300000;");
    EXPECT_NE(r.status, 0) << c.command;
    EXPECT_NE(r.output.find(std::string(c.message) + ", the bound for one line of this file"), std::string::npos)
        << c.command << "\n"
        << r.output;
  }
}

TEST(ZornakReaders, AConversionRecordIsReadLineByLine) {
  if (testing::address_sanitized) GTEST_SKIP() << "an address-space limit leaves the sanitizer no room";
  scratch_directory dir;
  write_text(dir.file("conversion.txt"), "zornak_conversion\t1\nsource\tx.csv\n");
  fs::resize_file(dir.file("conversion.txt"), std::uintmax_t{1} << 30);
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{300 << 20, 300 << 20};
    ::setrlimit(RLIMIT_AS, &limit);
    const std::string error =
        tool_error_of([&] { static_cast<void>(tool::read_conversion_record(dir.file("conversion.txt"))); });
    _exit(error.find(":3: the line is longer than 16777216 bytes") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ------------------------------------------------------------ command line

TEST(ZornakCommandLine, HelpUsageAndExitStatus) {
  scratch_directory dir;
  struct cli_case {
    std::string arguments;
    int status;
    std::string expected;
  };
  const std::vector<cli_case> cases = {
      {"", 2, "zornak: error: a command is needed"},
      {"help", 0, "predict"},
      {"--help", 0, "convert"},
      {"help predict", 0, "--parameters"},
      {"predict --help", 0, "-r,--run-dir TEXT=."},
      {"init --help", 0, "--discriminative-weight FLOAT:NONNEGATIVE=100"},
      {"help nothing", 2, "no command `nothing`"},
      {"frobnicate", 2, "zornak: error:"},
      {"predict -a arch.txt", 2, "--parameters is required"},
      {"convert in.csv --scale log", 2, "zornak: error:"},
      {"check", 2, "config is required"},
      {"check missing.txt", 1, "zornak: error: run configuration missing.txt can not be opened"},
  };
  for (const cli_case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const shell_result r = zornak_cli(c.arguments, dir.path());
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace zornak
