/*
 * Tests the text input and output helpers: number formatting and parsing, bounded line reading and
 * whole-file writes. The reader tests feed text from a literal or a scratch file and compare the
 * values read, or the exact error text that error_of brings back from a throwing lambda. The file
 * tests set up a path in a scratch directory, write to it and then inspect both the content and
 * the kind of node left there. Each scratch directory belongs to one test, but the locale is
 * shared by the whole process and has to be put back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/text_io.h"
#include "tests/test_support.h"

namespace zornak {
namespace {

using testing::error_of;

TEST(TextWriter, FixedSixDecimalsMatchPrintf) {
  const double values[] = {0.0,       -0.0,      1.0 / 3.0, -2.5e-7,   4.9999995e-7, 123456789.123456789, 1e300, -1.5,
                           0.0000005, 2.0000005, INFINITY,  -INFINITY, 7.25};
  for (double v : values) {
    text_writer out;
    out.put_fixed6(v);
    // The longest value, 1e300, prints 301 digits, a point and six decimals, 308 characters, so
    // 512 bytes hold each expected text without truncation.
    char expected[512];
    std::snprintf(expected, sizeof expected, "%lf", v);
    EXPECT_EQ(out.text(), expected) << v;
  }
}

TEST(TextReader, ReadsWhatScanfAccepts) {
  // One text mixes the separators (blanks, a tab, LF and CRLF) with signs and an exponent. The
  // reads below must follow its order, since each one consumes the next number: three integers,
  // then six reals.
  text_reader in("f", "  12\t-3\n+4 1.5e2 -0.25\r\n nan inf +2.5 7");
  EXPECT_EQ(in.read_int(), 12);
  EXPECT_EQ(in.read_int(), -3);
  EXPECT_EQ(in.read_int(), 4);
  EXPECT_EQ(in.read_double(), 150.0);
  EXPECT_EQ(in.read_double(), -0.25);
  EXPECT_TRUE(std::isnan(in.read_double()));
  EXPECT_TRUE(std::isinf(in.read_double()));
  EXPECT_EQ(in.read_double(), 2.5);
  EXPECT_EQ(in.read_double(), 7.0);  // an integer where a real is due
  EXPECT_TRUE(in.at_end());
}

TEST(TextReader, RefusesMalformedAndMissingNumbersNamingFileAndLine) {
  struct row {
    const char* content;
    bool integer;
    const char* message;
  };
  const row rows[] = {
      {"1 2\n3.5", true, "54. ERROR in file data.txt: \"3.5\" at line 2 is not an integer value..\n"},
      {"abc", false, "54. ERROR in file data.txt: \"abc\" at line 1 is not a real value..\n"},
      {"1.5x", false, "54. ERROR in file data.txt: \"1.5x\" at line 1 is not a real value..\n"},
      {"99999999999", true, "54. ERROR in file data.txt: \"99999999999\" at line 1 is not an integer value..\n"},
      {"\n\n", true, "53. ERROR file data.txt ends before all values were read (line 3)..\n"},
  };
  for (const row& r : rows) {
    text_reader in("data.txt", r.content);
    const std::string message = error_of([&] {
      if (r.integer) {
        // The loop has no exit of its own: it ends when read_int throws, at the first bad token or
        // at the end of the text. A reader that returned a default there would hang the test.
        for (;;) static_cast<void>(in.read_int());
      } else {
        static_cast<void>(in.read_double());
      }
    });
    EXPECT_EQ(message, r.message) << r.content;
  }
}

TEST(TextReader, NonFiniteValueFarIntoAFileIsNamedWithItsLine) {
  // Far beyond the first blocks that the reader drops as it goes.
  testing::scratch_directory dir;
  const std::string path = dir.file("values.csv");
  std::string text;
  // Each line is 14 bytes, so the bad value comes after 560000 bytes. The line count must survive
  // the dropping of blocks for the message to say 40001.
  for (int line = 1; line <= 40000; ++line) text += "0.125 -2.5e-3\n";
  testing::write_text(path, text + "1 -inf 2\n");
  std::optional<text_reader> in = text_reader::open(path);
  ASSERT_TRUE(in);
  EXPECT_EQ(error_of([&] {
              for (;;) static_cast<void>(in->read_finite_double());
            }),
            "60. ERROR in file " + path + ": \"-inf\" at line 40001 is not a finite value..\n");
}

// Out-of-range reals are not errors for read_double: 1e999 overflows to infinity with its sign
// kept, and 1e-999 underflows to zero.
TEST(TextReader, HugeRealsReadAsTheCLibraryReadsThem) {
  text_reader in("f", "1e999 -1e999 1e-999");
  EXPECT_EQ(in.read_double(), INFINITY);
  EXPECT_EQ(in.read_double(), -INFINITY);
  EXPECT_EQ(in.read_double(), 0.0);
}

// Lines at their bound are read; the first line or byte past a bound is
// refused at its line, naming the file and the bound.
TEST(LineReader, ReadsWithinItsBoundsAndRefusesTheLinePastThem) {
  testing::scratch_directory dir;
  struct bounded_case {
    const char* content;
    line_bounds bounds;
    std::vector<std::string> lines;  // read before the end or the error
    const char* error;               // empty: the file is read to its end
  };
  // The bounds are bytes per line, without the newline, and bytes per file, newlines included; a
  // file bound of 0 sets no limit. "abcd\nef\n" is 8 bytes, so it passes {4, 8}. Under {4, 7} its
  // last newline is byte 8, and the whole second line is refused although "ef" itself would fit.
  const bounded_case cases[] = {
      {"abcd\nef\n", {4, 8}, {"abcd", "ef"}, ""},
      {"abcd\nef", {4, 0}, {"abcd", "ef"}, ""},  // the last line without its end
      {"ab\nabcde\nx\n", {4, 0}, {"ab"}, "f:2: the line is longer than 4 bytes, the bound for one line of this file\n"},
      {"abcd\nef\n", {4, 7}, {"abcd"}, "f:2: the file goes on past 7 bytes, the bound for this file\n"},
      {"\n\n\n", {0, 0}, {"", "", ""}, ""},
  };
  for (const bounded_case& c : cases) {
    const std::string path = dir.file("f");
    testing::write_text(path, c.content);
    std::vector<std::string> lines;
    // The reader is built inside the lambda so that errors from opening are caught as well, while
    // lines lives outside it and keeps what was read before a throw.
    const std::string error = testing::error_of([&] {
      line_reader in(path, "list", c.bounds);
      for (std::string line; in.next(line);) lines.push_back(line);
    });
    EXPECT_EQ(lines, c.lines) << c.content;
    EXPECT_EQ(error, *c.error ? "list " + dir.path() + "/" + c.error : "") << c.content;
  }
  // No call to next is made here or in the directory case below, so both refusals must come from
  // the constructor.
  EXPECT_EQ(testing::error_of([&] {
              line_reader in(dir.file("none"), "list", {4, 0});
            }),
            "list " + dir.file("none") + " can not be opened (missing or not readable)\n");
  EXPECT_EQ(testing::error_of([&] {
              line_reader in(dir.path(), "list", {4, 0});
            }),
            "list " + dir.path() + " is a directory, not a file\n");
}

TEST(TextFiles, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  testing::scratch_directory dir;
  const std::string path = dir.file("p.csv");
  // The old content is longer than the new, so a write over it in place without truncation would
  // leave a tail and fail the comparison.
  testing::write_text(path, "old content that is longer");
  ASSERT_TRUE(write_file_atomically(path, "new"));
  EXPECT_EQ(testing::read_text(path), "new");
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
  // A missing parent directory is reported by a false return from both functions, not by an
  // exception, and is not created.
  EXPECT_FALSE(write_file_atomically(dir.file("missing/p.csv"), "x"));
  EXPECT_FALSE(append_to_file(dir.file("missing/a.txt"), "x"));
}

// A temporary planted under the name the writer will use, as a link to a
// file of someone else's, is neither written through nor renamed into place.
TEST(TextFiles, AtomicWriteNeverWritesThroughAPlantedTemporary) {
  testing::scratch_directory dir;
  const std::string victim = dir.file("victim.txt"), path = dir.file("out.csv");
  testing::write_text(victim, "keep me");
  // This repeats the writer's naming scheme and must change with it. If the two drift apart, the
  // planted link stays where it is and the last check of the loop fails.
  const std::string temporary = path + ".partial." + std::to_string(::getpid());
  // The two rounds catch different mistakes: writing through the first link would overwrite the
  // victim, and writing through the dangling one would create "nowhere".
  for (const bool dangling : {false, true}) {
    std::filesystem::remove(temporary);
    std::filesystem::create_symlink(dangling ? dir.file("nowhere") : victim, temporary);
    ASSERT_TRUE(write_file_atomically(path, "new"));
    EXPECT_EQ(testing::read_text(victim), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
    // symlink_status looks at the path itself. Plain status would follow a link that had been
    // renamed into place and still report a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(testing::read_text(path), "new");
    // The link's own status is needed here too: exists on the path would follow a dangling link
    // and report false even if the link were still there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
  }
}

// Only a regular file is replaced: a link keeps naming its file, which gets
// the content; a pipe and a device are written as they are.
TEST(TextFiles, AtomicWriteKeepsLinksPipesAndDevicesWhatTheyAre) {
  testing::scratch_directory dir;
  const std::string file = dir.file("real.csv"), link = dir.file("link.csv");
  testing::write_text(file, "old");
  // The relative target is resolved from the link's directory, so the link works whatever the
  // working directory is.
  std::filesystem::create_symlink("real.csv", link);
  ASSERT_TRUE(write_file_atomically(link, "through the link"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::read_text(file), "through the link");

  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a pipe blocks until the other end is opened, so the reader needs its own thread. The
  // write result is kept in a variable and checked after join, because a fatal assertion before it
  // would destroy a joinable thread and terminate the program.
  std::thread reader([&] { received = testing::read_text(fifo); });
  const bool written = write_file_atomically(fifo, "down the pipe");
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received, "down the pipe");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  EXPECT_FALSE(write_file_atomically(dir.path(), "a directory"));

  // A node of the null device of its own (as root), never the system's.
  const std::string device = dir.file("null");
  // Creating a device node needs privileges, so this part comes last: by the time the test is
  // skipped, the link, pipe and directory checks have already run.
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) GTEST_SKIP() << "no device node (not root)";
  ASSERT_TRUE(write_file_atomically(device, "nothing"));
  EXPECT_TRUE(std::filesystem::is_character_file(device));
}

TEST(TextFiles, OutputDoesNotDependOnTheLocale) {
  // setlocale returns null for a locale that is not installed and then changes nothing; the French
  // one is tried only if the German one fails.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "fr_FR.UTF-8") == nullptr) {
    GTEST_SKIP() << "no comma-decimal locale installed";
  }
  text_writer out;
  out.put_fixed6(1.25);
  text_reader in("f", "2.5");
  const double read = in.read_double();
  // Both results are computed under the comma locale and compared after the reset, so the rest of
  // the process is back in "C". Formatting that followed the locale would have given "1,250000",
  // and parsing that did would have stopped at the point and read 2.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(out.text(), "1.250000");
  EXPECT_EQ(read, 2.5);
}

}  // namespace
}  // namespace zornak
