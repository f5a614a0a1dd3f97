// The input files of a run as the programs read them: architecture, sample, label, batch and validation files.
#include <gtest/gtest.h>

#include <sstream>

#include "formats/architecture_file.h"
#include "formats/batch_file.h"
#include "formats/label_file.h"
#include "formats/sample_files.h"
#include "formats/validation_samples.h"
#include "learning/options.h"
#include "tests/test_support.h"

namespace zornak {
namespace {

using testing::error_of;
using rc = run_configuration;

// ---- architecture file ---------------------------------------------------

const char* const two_modalities =
    "number_of_modalities 2\n"
    "visible_nodes_in_modality_1 4\nvisible_type_modality_1 real\n"
    "train_file_modality_1 a1\ntest_file_modality_1 b1\n"
    "hidden_layers_in_modality_1 2\nhidden_nodes_in_modality_1_layer_1 5\nhidden_nodes_in_modality_1_layer_2 3\n"
    "visible_nodes_in_modality_2 7\nvisible_type_modality_2 binary\n"
    "train_file_modality_2 a2\ntest_file_modality_2 b2\n"
    "hidden_layers_in_modality_2 1\nhidden_nodes_in_modality_2_layer_1 3\n"
    "number_of_joint_hidden_layers 2\n"
    "number_of_joint_hidden_nodes_layer_1 6\nnumber_of_joint_hidden_nodes_layer_2 2\n";

// The text sought must occur: EXPECT_NE records a miss but lets the function go on, and replace at
// npos then throws std::out_of_range. Just the first occurrence changes, so a short pattern has to
// be unique up to that point; "layer_2 2" reaches the joint layer because the earlier modality
// line reads "layer_2 3".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// One valid text is read in an unusual layout and compared field by field, so the same record must
// come out whatever separates the tokens.
TEST(ArchitectureFile, ReadsSizesAndPaths) {
  testing::scratch_directory dir;
  // Any white space separates tokens; the whole file may be on one line.
  // A leading plus sign is part of a decimal integer.
  std::string one_line = replaced(two_modalities, "visible_nodes_in_modality_2 7", "visible_nodes_in_modality_2 +7");
  for (char& c : one_line) c = c == '\n' ? '\t' : c;
  // The last newline has become a tab too, so the added words stand apart from the final value 2.
  // Joined to it they would make the token "2trailing", which is not a number.
  testing::write_text(dir.file("arch"), one_line + "trailing words are ignored");
  // The three counts are compared with the file. The second is an upper limit, since modality 2
  // has one layer and still passes with 2; the first has to equal the file's number of modalities.
  const architecture a = read_architecture_file(dir.file("arch"), 2, 2, 2);
  EXPECT_EQ(a.visible_nodes, (std::vector<int>{4, 7}));
  EXPECT_EQ(a.modspec_layers, (std::vector<int>{2, 1}));
  // The inner vectors differ in length: each holds as many sizes as modspec_layers gives for its
  // modality, with no padding up to the limit of 2.
  EXPECT_EQ(a.modspec_nodes, (std::vector<std::vector<int>>{{5, 3}, {3}}));
  EXPECT_EQ(a.joint_nodes, (std::vector<int>{6, 2}));
  // Keys in the file count modalities from 1 and the vectors from 0, so index 1 holds the value of
  // train_file_modality_2.
  EXPECT_EQ(a.train_file[1], "a2");
  EXPECT_EQ(a.test_file[0], "b1");
  EXPECT_EQ(a.visible_type[1], "binary");
  // The last layers of the modalities have 3 nodes each (5, 3 and 3). That shared size is what the
  // check below requires.
  EXPECT_EQ(a.top_size(), 3);
  EXPECT_NO_THROW(check_hidden_architecture_for_MDDBM_CrossCov(a));
}

TEST(ArchitectureFile, WriterWritesWhatTheReaderReads) {
  testing::scratch_directory dir;
  testing::write_text(dir.file("arch"), two_modalities);
  const architecture a = read_architecture_file(dir.file("arch"));
  // One key a line, in the reader's order: the text it was read from.
  EXPECT_EQ(format_architecture_file(a), two_modalities);
  // A second trip through the file shows that the written form is readable in its own right, not
  // just equal as text.
  testing::write_text(dir.file("again"), format_architecture_file(a));
  const architecture b = read_architecture_file(dir.file("again"));
  EXPECT_EQ(b.modspec_nodes, a.modspec_nodes);
  EXPECT_EQ(b.joint_nodes, a.joint_nodes);
  EXPECT_EQ(b.train_file, a.train_file);
  EXPECT_EQ(b.visible_type, a.visible_type);
  EXPECT_TRUE(architecture_key::names_sample_file("test_file_modality_2"));
  EXPECT_FALSE(architecture_key::names_sample_file("visible_type_modality_1"));
}

// Each row changes one thing in a valid text or in the counts passed with it, and expects the
// complete message. Where two things are wrong, the one that stands earlier in the file wins: with
// limits 1 and 3 both the modality layers and the joint layers disagree, and message 39 comes
// instead of 43.
TEST(ArchitectureFile, FirstErrorInFileOrderIsReported) {
  // The text goes to the file, the three numbers go to the reader as its count arguments, and the
  // message is what the read must fail with.
  struct row {
    std::string text;
    int M, G, J;
    std::string message;
  };
  const std::string t = two_modalities;
  // A count that is not entirely a decimal integer is taken as 0: "two", "4x", "+-4", "+" and "x"
  // are reported as 0, while "-4" keeps its value. A wrong key is reported before its value is
  // judged, which is why the text cut off before the joint layers gives message 44 with an empty
  // key and not message 43 with a count of 0. The overlong path has 300 characters, one above the
  // limit, and the message shows the first 40.
  const std::vector<row> rows = {
      {t, 3, 2, 2, "29. ERROR mismatch in number of modalities..2 3\n"},
      {replaced(t, "number_of_modalities 2", "number_of_modalities two"), 2, 2, 2,
       "29. ERROR mismatch in number of modalities..0 2\n"},
      {replaced(t, "number_of_modalities", "Number_of_modalities"), 2, 2, 2,
       "30. ERROR in input architecture file Number_of_modalities..\n"},
      {replaced(t, "visible_nodes_in_modality_1 4", "visible_nodes_in_modality_1 0"), 2, 2, 2,
       "31. ERROR number of visible nodes in modality 1 is 0..\n"},
      {replaced(t, "visible_nodes_in_modality_1 4", "visible_nodes_in_modality_1 -4"), 2, 2, 2,
       "31. ERROR number of visible nodes in modality 1 is -4..\n"},
      {replaced(t, "visible_nodes_in_modality_1 4", "visible_nodes_in_modality_1 4x"), 2, 2, 2,
       "31. ERROR number of visible nodes in modality 1 is 0..\n"},
      {replaced(t, "visible_nodes_in_modality_1 4", "visible_nodes_in_modality_1 +-4"), 2, 2, 2,
       "31. ERROR number of visible nodes in modality 1 is 0..\n"},
      {replaced(t, "visible_nodes_in_modality_1 4", "visible_nodes_in_modality_1 +"), 2, 2, 2,
       "31. ERROR number of visible nodes in modality 1 is 0..\n"},
      {replaced(t, "visible_nodes_in_modality_1", "Visible_nodes_in_modality_1"), 2, 2, 2,
       "32. ERROR in input architecture file Visible_nodes_in_modality_1..\n"},
      {replaced(t, "visible_type_modality_1", "type"), 2, 2, 2, "34. ERROR in input architecture file type..\n"},
      {replaced(t, "train_file_modality_1", "train"), 2, 2, 2, "36. ERROR in input architecture file train..\n"},
      {replaced(t, "test_file_modality_1", "test"), 2, 2, 2, "38. ERROR in input architecture file test..\n"},
      {t, 2, 1, 3, "39. ERROR number of modality specific hidden layers in modality 1 is 2 1..\n"},
      {replaced(t, "hidden_layers_in_modality_2 1", "hidden_layers_in_modality_2 0"), 2, 2, 2,
       "39. ERROR number of modality specific hidden layers in modality 2 is 0 2..\n"},
      {replaced(t, "hidden_layers_in_modality_1 2", "layers 2"), 2, 2, 2,
       "40. ERROR in input architecture file layers..\n"},
      {replaced(t, "hidden_nodes_in_modality_1_layer_2 3", "hidden_nodes_in_modality_1_layer_2 0"), 2, 2, 2,
       "41. ERROR number of hidden nodes in modality 1 layer 2 is 0..\n"},
      {replaced(t, "hidden_nodes_in_modality_1_layer_2", "hidden_nodes_in_modality_2_layer_2"), 2, 2, 2,
       "42. ERROR in input architecture file hidden_nodes_in_modality_2_layer_2..\n"},
      {t, 2, 2, 3, "43. ERROR number_of_joint_hidden_layers is 2..\n"},
      {replaced(t, "number_of_joint_hidden_layers 2", "number_of_joint_hidden_layers x"), 2, 2, 2,
       "43. ERROR number_of_joint_hidden_layers is 0..\n"},
      {replaced(t, "number_of_joint_hidden_layers", "joint"), 2, 2, 2,
       "44. ERROR in input architecture file joint..\n"},
      {replaced(t, "layer_2 2", "layer_2 0"), 2, 2, 2, "45. ERROR number of joint hidden nodes in layer 2 is 0..\n"},
      {replaced(t, "number_of_joint_hidden_nodes_layer_2", "number_of_joint_hidden_nodes_layer_3"), 2, 2, 2,
       "46. ERROR in input architecture file number_of_joint_hidden_nodes_layer_3..\n"},
      // A file that ends early: the missing key reads as an empty token.
      {t.substr(0, t.find("number_of_joint_hidden_layers")), 2, 2, 2, "44. ERROR in input architecture file ..\n"},
      {replaced(t, "a1", std::string(300, 'p')), 2, 2, 2,
       "47. ERROR in input architecture file " + std::string(40, 'p') + "...: token longer than 299 characters..\n"},
  };
  testing::scratch_directory dir;
  for (const row& r : rows) {
    testing::write_text(dir.file("arch"), r.text);
    // error_of turns the failure into its text and gives an empty string when nothing fails, so a
    // row that is wrongly accepted shows up as a difference here. The cast discards the record
    // that a successful read would return.
    EXPECT_EQ(error_of([&] { static_cast<void>(read_architecture_file(dir.file("arch"), r.M, r.G, r.J)); }), r.message);
  }
  EXPECT_EQ(error_of([&] { static_cast<void>(read_architecture_file(dir.file("none"), 2, 2, 2)); }),
            "28. ERROR input architecture file is not found " + dir.file("none") + "...\n");
}

// Without M, G and J the file gives them: the same record as with them, and
// a count that is not positive fails.
TEST(ArchitectureFile, CountsFromTheFileItself) {
  testing::scratch_directory dir;
  testing::write_text(dir.file("arch"), two_modalities);
  const architecture given = read_architecture_file(dir.file("arch"), 2, 2, 2);
  // With no counts passed there is nothing to compare the file with, so its own numbers size the
  // record.
  const architecture own = read_architecture_file(dir.file("arch"));
  EXPECT_EQ(own.modalities, 2);
  // The file gives 2 layers for modality 1 and 1 for modality 2; the record holds the larger.
  EXPECT_EQ(own.max_modspec_layers, 2);
  EXPECT_EQ(own.joint_layers, 2);
  EXPECT_EQ(own.modspec_nodes, given.modspec_nodes);
  EXPECT_EQ(own.joint_nodes, given.joint_nodes);
  EXPECT_EQ(own.train_file, given.train_file);
  testing::write_text(dir.file("none"),
                      replaced(two_modalities, "number_of_joint_hidden_layers 2", "number_of_joint_hidden_layers 0"));
  // A joint layer count of 0 is reported here by path and key, without a number, unlike message 43
  // of a read that is given its counts.
  EXPECT_EQ(error_of([&] { static_cast<void>(read_architecture_file(dir.file("none"))); }),
            "ERROR in input architecture file " + dir.file("none") +
                ": number_of_joint_hidden_layers is 0, it must be positive..\n");
}

TEST(ArchitectureFile, TopLayersMustAgree) {
  // The last layers have 100, 100 and 80 nodes. The 7 of modality 2 is a lower layer and plays no
  // part, so the message sets modality 1 against modality 3, both counted from 1.
  const architecture a = testing::make_architecture({5, 5, 5}, {{100}, {7, 100}, {80}}, {4});
  EXPECT_EQ(error_of([&] { check_hidden_architecture_for_MDDBM_CrossCov(a); }),
            "27. ERROR hidden architecture for MDDBMCrossCov is not correct 100[1] 80[3]..\n");
}

// ---- label file -----------------------------------------------------------

// The master's strict reading stops at the first label outside 1..C; the
// collecting one goes on and gives every such label with its place.
TEST(LabelFile, StrictAndCollectingReads) {
  testing::scratch_directory dir;
  testing::write_text(dir.file("labels"), "5 2\n1\n3 2\n  0\n2\n");
  const std::string path = dir.file("labels");
  EXPECT_EQ(error_of([&] { static_cast<void>(read_label_file(path, 5, 2)); }),
            "31. ERROR label 3 of sample 2 in label file " + path + " is outside 1..2..\n");
  // The header is compared before any label is judged: with 4 samples expected, the mismatch 5
  // against 4 is reported and label 3 is not reached. The message pairs the file's number with the
  // expected one, first for samples, then for classes.
  EXPECT_EQ(error_of([&] { static_cast<void>(read_label_file(path, 4, 2)); }), "7. ERROR in label file 5 4 2 2.. \n");
  std::vector<fatal_error> problems;
  // Zero for both sizes means that nothing is expected of the header, whose own numbers then
  // apply.
  const label_file file = read_label_file(path, 0, 0, &problems);
  EXPECT_EQ(file.samples, 5);
  EXPECT_EQ(file.classes, 2);
  // Labels outside the range stay in the result at their positions, so a caller that collects
  // problems must look at the list before using the labels as class indices.
  EXPECT_EQ(file.labels, (std::vector<int>{1, 3, 2, 0, 2}));
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].place().number, 31);
  EXPECT_EQ(problems[0].place().path, path);
  EXPECT_EQ(problems[0].place().line, 3);
  EXPECT_EQ(problems[0].place().column, 1);
  EXPECT_EQ(problems[1].place().line, 4);
  // The 0 follows two blanks, which puts it in column 3.
  EXPECT_EQ(problems[1].place().column, 3);
  // A file that ends early or holds a non-number ends any read, its place as data.
  testing::write_text(dir.file("short"), "3 2\n1 x\n");
  try {
    // The problem list is passed here too, yet the read throws: without a number there is no label
    // to store, so collecting covers just labels out of range.
    static_cast<void>(read_label_file(dir.file("short"), 0, 0, &problems));
    ADD_FAILURE() << "no error";
  } catch (const fatal_error& e) {
    EXPECT_EQ(e.place().number, 54);
    EXPECT_EQ(e.place().line, 2);
    EXPECT_EQ(e.place().column, 3);
  }
  EXPECT_EQ(error_of([&] { static_cast<void>(read_label_file(dir.file("absent"), 0, 0)); }),
            "6. ERROR label file not found " + dir.file("absent") + "..\n");
}

// ---- sample files, normalization, batch file ------------------------------

class SampleFiles : public ::testing::Test {
 protected:
  // Modality 1 has 3 visible nodes and modality 2 has 2, so a sample takes four numbers in the
  // first file and three in the second, its label included. The headers in the tests below are
  // judged against these sizes.
  architecture arch = testing::make_architecture({3, 2}, {{2}, {2}}, {2});
  testing::scratch_directory dir;
  std::ostringstream info;

  // Both files are rewritten on each call, so one test can run many cases in the same directory.
  // The sample set is sized by the S of the call and not by the header, which lets a case make the
  // two disagree.
  std::string read_error(const std::string& first, const std::string& second, int S, int C) {
    testing::write_text(dir.file("m1"), first);
    testing::write_text(dir.file("m2"), second);
    sample_set samples(arch, S);
    return error_of([&] { read_input_samples({dir.file("m1"), dir.file("m2")}, samples, C, info); });
  }
};

TEST_F(SampleFiles, ReadsValuesAndZeroBasedLabelsOfTheFirstModality) {
  // The header holds the samples, the values per sample and the classes. Each sample is its values
  // followed by its label, and the last label stands on a line of its own to show that line ends
  // do not matter.
  testing::write_text(dir.file("m1"), "3 3 2\n1 2 3 2\n4 5 6 1\n7 8 9\n2");
  testing::write_text(dir.file("m2"), "3 2 2  1 1 1  2 2 1  3 3 1");  // its labels are ignored
  sample_set samples(arch, 3);
  read_input_samples({dir.file("m1"), dir.file("m2")}, samples, 2, info);
  // The file's labels 2, 1, 2 are stored less one.
  EXPECT_EQ(samples.sample_labels, (std::vector<int>{1, 0, 1}));
  // The indices are modality, sample and value, each from 0: the third sample of modality 1 is 7 8
  // 9, and its second value is 8.
  EXPECT_EQ(samples.sample_values.row(0, 2)[1], 8.0);
  EXPECT_EQ(samples.sample_values.row(1, 1)[0], 2.0);
  EXPECT_EQ(info.str(), "For modality 1, 3 samples read...\nFor modality 2, 3 samples read...\n");
}

TEST_F(SampleFiles, NamesAndHeadersOfTheWritersAreWhatTheReadersRead) {
  EXPECT_EQ(sample_file_name("train", 2), "train_modality2.txt");
  EXPECT_EQ(label_file_name("test"), "test_labels.txt");
  testing::write_text(dir.file(sample_file_name("set", 1)), sample_file_header(2, 3, 4) + "1 2 3 4\n5 6 7 1\n");
  // The second argument is the modality number, which appears in the message for a file that is
  // not found.
  const sample_file samples = read_sample_file(dir.file(sample_file_name("set", 1)), 1, label_column::required);
  EXPECT_EQ(samples.samples, 2);
  EXPECT_EQ(samples.values, 3);
  EXPECT_EQ(samples.classes, 4);
  // A single file keeps its labels as written, from 1, while read_input_samples stores them from
  // 0. It also accepts that classes 2 and 3 of the 4 have no sample, which read_input_samples
  // refuses with message 23.
  EXPECT_EQ(samples.labels, (std::vector<int>{4, 1}));
  testing::write_text(dir.file(label_file_name("set")), label_file_header(2, 4) + "4\n1\n");
  EXPECT_EQ(read_label_file(dir.file(label_file_name("set")), 2, 4).labels, (std::vector<int>{4, 1}));
}

TEST_F(SampleFiles, HeaderAndLabelErrors) {
  // A valid file for modality 2, so that each failure below comes from the first file.
  const std::string ok2 = "2 2 2 0 0 1 0 0 2";
  // Message 22 sets the file's number beside the expected one for samples, values and classes in
  // turn: 3 against 2, 3 against 3 and 2 against 2. The next two cases upset the values and the
  // classes in the same way.
  EXPECT_EQ(read_error("3 3 2 0 0 0 1 0 0 0 2", ok2, 2, 2), "22. ERROR in sample file 3 2 3 3 2 2...\n");
  EXPECT_EQ(read_error("2 4 2 0 0 0 1 0 0 0 2", ok2, 2, 2), "22. ERROR in sample file 2 2 4 3 2 2...\n");
  EXPECT_EQ(read_error("2 3 3 0 0 0 1 0 0 0 2", ok2, 2, 2), "22. ERROR in sample file 2 2 3 3 3 2...\n");
  // 0-based labels: two distinct labels, but 0 is stored as -1.
  EXPECT_EQ(read_error("2 3 2 0 0 0 0 0 0 0 1", ok2, 2, 2),
            "24. ERROR class labels are not consecutive starting from 1..-1\n");
  // Labels 1, 2 and 4 are three distinct values for three classes, so counting them would not
  // reveal the gap. Label 4 is stored as 3, beyond the last index 2, and the message prints the
  // stored value.
  EXPECT_EQ(read_error("3 3 3 0 0 0 1 0 0 0 2 0 0 0 4", "3 2 3 0 0 1 0 0 1 0 0 1", 3, 3),
            "24. ERROR class labels are not consecutive starting from 1..3\n");
  // Both samples have label 1, so one class is found where two are expected.
  EXPECT_EQ(read_error("2 3 2 0 0 0 1 0 0 0 1", ok2, 2, 2), "\n23. ERROR all the class labels not found 1 2...\n");
  EXPECT_EQ(read_error("2 3 2 0 0 0 1 0 0", ok2, 2, 2),
            "53. ERROR file " + dir.file("m1") + " ends before all values were read (line 1)..\n");
  EXPECT_EQ(read_error("2 3 2 0 0 0 1 0 zero 0 2", ok2, 2, 2),
            "54. ERROR in file " + dir.file("m1") + ": \"zero\" at line 1 is not a real value..\n");
  // This case builds its own set because read_error would write the first file, and here it has to
  // be absent.
  EXPECT_EQ(error_of([&] {
              sample_set samples(arch, 2);
              read_input_samples({dir.file("absent"), dir.file("m2")}, samples, 2, info);
            }),
            "21. ERROR sample file for modality 1 not found " + dir.file("absent") + "...\n");
}

// A sample count on the command line sizes nothing that the file cannot fill.
TEST_F(SampleFiles, HeaderAndLengthAreCheckedBeforeTheSetIsAllocated) {
  testing::write_text(dir.file("m1"), "2 3 2 0 0 0 1 0 0 0 2");
  EXPECT_EQ(error_of([&] { check_sample_file_before_reading(dir.file("m1"), 2, 3, 2); }), "");
  // The count passed in is compared with the header's 2 first, so the mismatch is reported without
  // any need to look at the length.
  EXPECT_EQ(error_of([&] { check_sample_file_before_reading(dir.file("m1"), 2000000000, 3, 2); }),
            "22. ERROR in sample file 2 2000000000 3 3 2 2...\n");
  // Here header and argument agree on the huge count, which leaves the length as the only
  // evidence: 22 bytes can not hold four numbers for each of 2000000000 samples.
  testing::write_text(dir.file("m1"), "2000000000 3 2 0 0 0 1");
  EXPECT_EQ(error_of([&] { check_sample_file_before_reading(dir.file("m1"), 2000000000, 3, 2); }),
            "68. ERROR sample file " + dir.file("m1") +
                " is too short for 2000000000 samples of 3 values and a label (22 bytes)..\n");
  // A missing file passes this check; read_input_samples is what reports it, with message 21 and
  // the modality number.
  EXPECT_EQ(error_of([&] { check_sample_file_before_reading(dir.file("absent"), 2, 3, 2); }), "");
}

// A sample file on its own, sized by its header: with its label column, or
// for data to classify without one; a collecting read gives every label
// outside 1..C with its place.
TEST_F(SampleFiles, OneFileWithTheSizesOfItsHeader) {
  testing::write_text(dir.file("m1"), "2 3 2\n1 2 3 2\n4 5 6 1\n");
  const sample_file labelled = read_sample_file(dir.file("m1"), 1, label_column::optional);
  EXPECT_TRUE(labelled.labelled);
  // The values lie in one flat vector, sample after sample, with the labels taken out. Sample i
  // therefore starts at i times the number of values.
  EXPECT_EQ(labelled.rows, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(labelled.labels, (std::vector<int>{2, 1}));
  // A class count of 0 in the header marks a file without labels, and its rows hold just their
  // values.
  testing::write_text(dir.file("m2"), "2 3 0\n1 2 3\n4 5 6\n");
  const sample_file unlabelled = read_sample_file(dir.file("m2"), 2, label_column::optional);
  EXPECT_FALSE(unlabelled.labelled);
  EXPECT_EQ(unlabelled.rows, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(unlabelled.labels.empty());
  // Required labels: the unlabelled file ends early.
  EXPECT_EQ(error_of([&] { static_cast<void>(read_sample_file(dir.file("m2"), 2, label_column::required)); }),
            "53. ERROR file " + dir.file("m2") + " ends before all values were read (line 4)..\n");

  // With classes 1 to 2, the labels 3 and 0 fall on either side of the range, and the valid 2
  // between them shows that collecting goes on after the first problem.
  testing::write_text(dir.file("m1"), "3 2 2\n1 2 3\n4 5 2\n7 8 0\n");
  std::vector<fatal_error> problems;
  const sample_file collected = read_sample_file(dir.file("m1"), 1, label_column::required, &problems);
  EXPECT_EQ(collected.labels, (std::vector<int>{3, 2, 0}));
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].what(), "ERROR in sample file " + dir.file("m1") + ": label 3 of sample 1 is outside 1..2..\n");
  EXPECT_EQ(problems[0].place().line, 2);
  EXPECT_EQ(problems[0].place().column, 5);
  EXPECT_EQ(problems[1].place().line, 4);
  // The strict read fails with the same text as the first collected problem, so both ways of
  // reading describe a label alike.
  EXPECT_EQ(error_of([&] { static_cast<void>(read_sample_file(dir.file("m1"), 1, label_column::required)); }),
            problems[0].what());

  // The product of the sizes is 10^16 values, so the length has to be compared before memory is
  // reserved. The 28 bytes are 22 for the header line and 6 for the row.
  testing::write_text(dir.file("m1"), "100000000 100000000 2\n1 2 3\n");
  EXPECT_EQ(error_of([&] { static_cast<void>(read_sample_file(dir.file("m1"), 1, label_column::required)); }),
            "ERROR in sample file " + dir.file("m1") +
                ": 100000000 samples of 100000000 values and a label need more than its 28 bytes..\n");
  // Zero samples, zero values and a negative class count are refused, as are 200000000 samples.
  // The 100000000 above got as far as the length check, so the limit on samples lies between the
  // two.
  for (const char* header : {"0 3 2\n", "2 0 2\n", "2 3 -1\n", "200000000 3 2\n"}) {
    testing::write_text(dir.file("m1"), header);
    EXPECT_NE(error_of([&] {
                static_cast<void>(read_sample_file(dir.file("m1"), 1, label_column::optional));
              }).find("needs a positive sample count and value count"),
              std::string::npos)
        << header;
  }
  EXPECT_EQ(error_of([&] { static_cast<void>(read_sample_file(dir.file("absent"), 2, label_column::optional)); }),
            "21. ERROR sample file for modality 2 not found " + dir.file("absent") + "...\n");
}

TEST(Normalization, RescalesEachRowByItself) {
  const architecture arch = testing::make_architecture({4, 1}, {{1}, {1}}, {1});
  modality_rows rows(arch, 4);
  // The first row runs from 2 to 6, so each value v becomes (v - 2) / 4: 4 gives 0.5 and 3 gives
  // 0.25. The second already spans 0 to 1 and keeps its values. The last two have equal values,
  // where the range to divide by would be 0.
  const double values[4][4] = {{2, 6, 4, 3}, {0, 1, 0.5, 1}, {0, 0, 0, 0}, {5, 5, 5, 5}};
  for (int i = 0; i < 4; ++i) {
    std::copy(values[i], values[i] + 4, rows.row(0, i).begin());
    rows.row(1, i)[0] = 3.0;  // a single visible node: always a row of equal values
  }
  std::ostringstream info;
  normalize_input_images(rows, info);
  EXPECT_EQ(std::vector<double>(rows.row(0, 0).begin(), rows.row(0, 0).end()), (std::vector<double>{0, 1, 0.5, 0.25}));
  EXPECT_EQ(std::vector<double>(rows.row(0, 1).begin(), rows.row(0, 1).end()), (std::vector<double>{0, 1, 0.5, 1}));
  EXPECT_EQ(std::vector<double>(rows.row(0, 2).begin(), rows.row(0, 2).end()), (std::vector<double>(4, 0.0)));
  // A row of equal values becomes all zeros whatever the value was, 5 here.
  EXPECT_EQ(std::vector<double>(rows.row(0, 3).begin(), rows.row(0, 3).end()), (std::vector<double>(4, 0.0)));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rows.row(1, i)[0], 0.0);
  EXPECT_EQ(info.str(), "Image is black 3...\nImage is black 3...\nImage is black 3...\nImage is black 3...\n");
}

// A modality of visible type scaled keeps its values (features on scales of
// their own, already in [0, 1]); the others are rescaled as always.
TEST(Normalization, ScaledModalitiesKeepTheirValuesInsideZeroToOne) {
  const architecture arch = testing::make_architecture({3, 2}, {{1}, {1}}, {1});
  modality_rows rows(arch, 2);
  const double first[2][3] = {{0.2, 0.9, 0.4}, {0, 1, 0.5}};
  for (int i = 0; i < 2; ++i) {
    std::copy(first[i], first[i] + 3, rows.row(0, i).begin());
    rows.row(1, i)[0] = 2.0;
    rows.row(1, i)[1] = 4.0;
  }
  std::ostringstream info;
  // The types stand in modality order. Without this argument, as in the test above, every modality
  // is rescaled.
  const std::vector<std::string> types = {"scaled", "real"};
  normalize_input_images(rows, info, types);
  // Rescaling would have turned this row into 0, 1 and about 0.29, so the unchanged values show
  // that it was left alone.
  EXPECT_EQ(std::vector<double>(rows.row(0, 0).begin(), rows.row(0, 0).end()), (std::vector<double>{0.2, 0.9, 0.4}));
  EXPECT_EQ(std::vector<double>(rows.row(1, 1).begin(), rows.row(1, 1).end()), (std::vector<double>{0, 1}));

  // The value goes into the row with index 1 and the message says row 2: modalities and rows are
  // counted from 1 there.
  rows.row(0, 1)[2] = 1.5;
  EXPECT_EQ(error_of([&] { normalize_input_images(rows, info, types); }),
            "80. ERROR modality 1 is of visible type scaled, but row 2 holds 1.500000, outside 0..1: scale the values "
            "to [0, 1] or use visible type real..\n");
}

TEST(BatchFile, ReadsEntriesWhateverTheLayout) {
  testing::scratch_directory dir;
  // The header asks for 2 batches of 3, so six numbers are read across line ends, tabs and an
  // empty line. The word after the sixth is not looked at.
  testing::write_text(dir.file("b"), "2 3\n1\n2 3 4\t5\n\n6 extra");
  const batch_table table = obtain_minibatch_information(dir.file("b"));
  EXPECT_EQ(table.batches, 2);
  EXPECT_EQ(table.batch_size, 3);
  EXPECT_EQ(table.at(1, 2), 6);
}

TEST(BatchFile, Errors) {
  testing::scratch_directory dir;
  // Both header numbers have to be positive. In the third row 2 batches of 2 need four entries and
  // the file has three.
  const std::pair<const char*, std::string> rows[] = {
      {"0 5", "20. ERROR number of batches and batch size not correct 0, 5...\n"},
      {"2 -1", "20. ERROR number of batches and batch size not correct 2, -1...\n"},
      {"2 2 1 2 3", "53. ERROR file " + dir.file("b") + " ends before all values were read (line 1)..\n"},
      // A header alone reserves nothing: the file ends first.
      {"2000000000 2000000000\n1 2",
       "53. ERROR file " + dir.file("b") + " ends before all values were read (line 2)..\n"},
  };
  for (const auto& [text, message] : rows) {
    testing::write_text(dir.file("b"), text);
    EXPECT_EQ(error_of([&] { static_cast<void>(obtain_minibatch_information(dir.file("b"))); }), message);
  }
  EXPECT_EQ(error_of([&] { static_cast<void>(obtain_minibatch_information(dir.file("none"))); }),
            "19. ERROR input batch file is not found " + dir.file("none") + "...\n");
  // An endless input is read no further than its first token.
  EXPECT_EQ(error_of([&] { static_cast<void>(obtain_minibatch_information("/dev/zero")); }).substr(0, 30),
            "54. ERROR in file /dev/zero: \"");
}

// ---- validation sample list ---------------------------------------------

TEST(ValidationSamples, ListRoundTripsAndStaysOutOfTheBatches) {
  testing::scratch_directory dir;
  const std::vector<int> samples = {3, 7, 8};
  EXPECT_EQ(format_validation_samples(samples), "3\n3\n7\n8\n");
  testing::write_text(dir.file("v"), format_validation_samples(samples));
  // Two batches of three, 1 2 4 and 5 6 1, where sample 1 occurs twice. Of the samples 1 to 8 this
  // leaves 3, 7 and 8 free, exactly the list above.
  const batch_table batches{2, 3, {1, 2, 4, 5, 6, 1}};
  // The file counts samples from 1 and the result from 0, so 3, 7, 8 come back as 2, 6, 7. The 8
  // passed in is the number of samples, the highest one a list may name.
  EXPECT_EQ(read_validation_samples(dir.file("v"), 8, batches), (std::vector<int>{2, 6, 7}));
}

TEST(ValidationSamples, Errors) {
  testing::scratch_directory dir;
  const std::string v = dir.file("v");
  const batch_table batches{2, 3, {1, 2, 4, 5, 6, 1}};
  // The count is judged before the entries: a count of 9 is refused although the list also repeats
  // 8 and names samples of the batches. After that each entry must lie in 1..8, occur once and be
  // in no batch; sample 4 is found in batch 1 and sample 6 in batch 2. Numbers beyond the count
  // are an error here.
  const std::pair<const char*, std::string> rows[] = {
      {"0\n", "75. ERROR validation sample file " + v + " lists 0 samples, not 1..8..\n"},
      {"9\n1 2 3 4 5 6 7 8 8", "75. ERROR validation sample file " + v + " lists 9 samples, not 1..8..\n"},
      {"2\n7\n9\n", "76. ERROR validation sample 9 in " + v + " is outside 1..8..\n"},
      {"2\n0\n7\n", "76. ERROR validation sample 0 in " + v + " is outside 1..8..\n"},
      {"2\n7\n7\n", "77. ERROR validation sample 7 is listed twice in " + v + "..\n"},
      {"2\n7\n4\n", "78. ERROR validation sample 4 in " + v + " is also in batch 1 of the batch file..\n"},
      {"1\n6\n", "78. ERROR validation sample 6 in " + v + " is also in batch 2 of the batch file..\n"},
      {"1\n7\n8\n", "79. ERROR validation sample file " + v + " holds more numbers than its count 1..\n"},
      {"2\n7\n", "53. ERROR file " + v + " ends before all values were read (line 3)..\n"},
  };
  for (const auto& [text, message] : rows) {
    testing::write_text(v, text);
    EXPECT_EQ(error_of([&] { static_cast<void>(read_validation_samples(v, 8, batches)); }), message) << text;
  }
  EXPECT_EQ(error_of([&] { static_cast<void>(read_validation_samples(dir.file("none"), 8, batches)); }),
            "74. ERROR validation sample file not found " + dir.file("none") + "..\n");
}

}  // namespace
}  // namespace zornak
