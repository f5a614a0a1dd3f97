// Predicting from raw rows: the record `zornak convert` writes of what it
// did, read back strictly, and `zornak predict --csv` converting new rows
// exactly as the data were converted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "formats/parameter_file.h"
#include "formats/validation_report.h"
#include "tests/test_support.h"
#include "tests/tool_test_support.h"
#include "zornak/common.h"
#include "zornak/conversion_record.h"
#include "zornak/convert.h"
#include "zornak/predict.h"

namespace zornak {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::scratch_directory;
using testing::split_lines;
using testing::tool_error_of;
using testing::write_text;

// Runs a shell command in a directory: its status, standard output and error.
std::pair<int, std::string> shell(const std::string& command, const std::string& directory) {
  FILE* pipe = ::popen(("cd '" + directory + "' && " + command + " 2>&1").c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// An id, a label between the features, features on different scales; two
// classes named by text.
std::string table() {
  std::string text = "id,size,kind,weight,ratio\n";
  for (int i = 1; i <= 12; ++i) {
    const bool big = i % 3 == 0;
    text += 'r';
    text += std::to_string(i) + "," + std::to_string(100 * i + (big ? 900 : 0)) + "," + (big ? "big" : "small") + "," +
            std::to_string(i % 5) + ".5," + std::to_string(i) + "e-3\n";
  }
  return text;
}

// The data converted into dir/data (modalities size,weight and ratio, scaled),
// an architecture for them and parameters: a model to predict with.
void write_model(const scratch_directory& dir) {
  write_text(dir.file("in.csv"), table());
  tool::convert_options o;
  o.input = dir.file("in.csv");
  o.label = "kind";
  o.id = "id";
  o.modalities = {"size,weight", "ratio"};
  o.test_fraction = 0.25;
  o.scale = "minmax";
  o.out_dir = dir.file("data");
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_convert(o, out, progress), 0);
  const architecture arch = testing::make_architecture({2, 1}, {{3}, {3}}, {4});
  write_text(dir.file("arch.txt"),
             "number_of_modalities 2\nvisible_nodes_in_modality_1 2\nvisible_type_modality_1 scaled\n"
             "train_file_modality_1 a\ntest_file_modality_1 a\nhidden_layers_in_modality_1 1\n"
             "hidden_nodes_in_modality_1_layer_1 3\nvisible_nodes_in_modality_2 1\nvisible_type_modality_2 scaled\n"
             "train_file_modality_2 b\ntest_file_modality_2 b\nhidden_layers_in_modality_2 1\n"
             "hidden_nodes_in_modality_2_layer_1 3\nnumber_of_joint_hidden_layers 1\n"
             "number_of_joint_hidden_nodes_layer_1 4\n");
  parameter_set params(arch, 2);
  testing::fill_parameters(params, 7);
  print_parameters_to_file(dir.file("p.csv"), arch, params, {}, 0);
}

TEST(ConversionRecord, ConvertWritesWhatItDidAndItReadsBack) {
  scratch_directory dir;
  write_model(dir);
  const tool::conversion_record r = tool::read_conversion_record(dir.file("data/conversion.txt"));
  EXPECT_EQ(r.format, "csv");
  EXPECT_TRUE(r.header);
  EXPECT_EQ(r.names, (std::vector<std::string>{"id", "size", "kind", "weight", "ratio"}));
  EXPECT_EQ(r.label_column, 2);
  EXPECT_EQ(r.id_column, 0);
  EXPECT_EQ(r.modalities, (std::vector<std::vector<int>>{{1, 3}, {4}}));
  EXPECT_EQ(r.classes.labels, (std::vector<std::string>{"big", "small"}));
  // The scaling is the one saved in scaling.csv, exactly.
  const tool::scaling_ranges saved = tool::read_scaling(dir.file("data/scaling.csv"));
  EXPECT_EQ(r.low, saved.low);
  EXPECT_EQ(r.high, saved.high);
  EXPECT_EQ(tool::format_conversion_record(r), read_text(dir.file("data/conversion.txt")));
  const std::string text = read_text(dir.file("data/conversion.txt"));
  EXPECT_NE(text.find("\nmodality\t1\t2,4\nmodality\t2\t5\nscaling\tminmax\nscale\t2\t"), std::string::npos) << text;

  // Names with tabs, line ends and backslashes come back as they were.
  tool::conversion_record odd = r;
  odd.names[1] = "a\tb\\n\nc";
  odd.classes.labels[0] = "x\r";
  write_text(dir.file("odd.txt"), tool::format_conversion_record(odd));
  const tool::conversion_record back = tool::read_conversion_record(dir.file("odd.txt"));
  EXPECT_EQ(back.names, odd.names);
  EXPECT_EQ(back.classes.labels, odd.classes.labels);

  // Anything else is refused with its line.
  struct damage {
    const char* from;
    const char* to;
    const char* expected;
  };
  const damage cases[] = {
      {"zornak_conversion\t1", "zornak_conversion\t2", ":1: a record of another version"},
      {"format\tcsv", "format\txls", ":3: format `xls`"},
      {"header\tyes", "header\tmaybe", ":4: header must be yes or no"},
      {"columns\t5", "columns\t6", ":12: `column` expected, found `label`"},
      {"column\t2\tsize", "column\t3\tsize", ":8: column 2 expected"},
      {"label\t3", "label\t9", ":12: `9` is not a whole number from 1 to 5"},
      {"id\t1", "id\t3", ":13: the id column is the label column"},
      {"modality\t1\t2,4", "modality\t1\t2-3", ":14: a modality takes the label or id column"},
      {"modality\t2\t5", "modality\t3\t5", ":15: modality 2 expected"},
      {"scaling\tminmax", "scaling\tnone", ":17: `class` expected, found `scale`"},
      {"scale\t4\t", "scale\t5\t", ":18: the scale of column 4 (the next feature) expected"},
      {"class\t1\tbig", "class\t1\tbig\textra", ":20: `class` takes 2 tab-separated fields"},
      {"class\t2\tsmall\n", "class\t2\tsmall", ":21: the last line has no line end"},
      {"class\t2\tsmall\n", "class\t2\tsmall\n\n", ":22: `(the end of the record)` expected, found ``"},
      {"column\t1\tid", "column\t1\ti\\d", ":7: an unknown escape"},
  };
  for (const damage& c : cases) {
    SCOPED_TRACE(c.from);
    std::string damaged = text;
    const size_t at = damaged.find(c.from);
    ASSERT_NE(at, std::string::npos);
    damaged.replace(at, std::string(c.from).size(), c.to);
    write_text(dir.file("damaged.txt"), damaged);
    const std::string error =
        tool_error_of([&] { static_cast<void>(tool::read_conversion_record(dir.file("damaged.txt"))); });
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// The features as the pixels of images: --image-shape is checked against
// the features and recorded, the record read back with it; a record without
// the line (as written before) reads as one without images.
TEST(ConversionRecord, ImageShapeRecordedAndRead) {
  scratch_directory dir;
  write_text(dir.file("in.csv"), table());
  tool::convert_options o;
  o.input = dir.file("in.csv");
  o.label = "kind";
  o.id = "id";
  o.modalities = {"ratio", "size,weight"};  // the pixels in column order, whatever the modalities' order
  o.out_dir = dir.file("data");
  struct shape_case {
    const char* shape;
    const char* error;  // empty: converted
  };
  const shape_case cases[] = {
      {"2x2", "--image-shape 2x2: images of 4 pixels, but the modalities take 3 columns"},
      {"3", "--image-shape 3: HxW expected"},
      {"0x3", "--image-shape 0x3: HxW expected"},
      {"1x3", ""},
  };
  for (const shape_case& c : cases) {
    SCOPED_TRACE(c.shape);
    o.image_shape = c.shape;
    std::ostringstream out, progress;
    if (*c.error != '\0') {
      EXPECT_NE(tool_error_of([&] { tool::run_convert(o, out, progress); }).find(c.error), std::string::npos);
      EXPECT_FALSE(fs::exists(dir.file("data/conversion.txt")));
    } else {
      ASSERT_EQ(tool::run_convert(o, out, progress), 0);
    }
  }
  const std::string text = read_text(dir.file("data/conversion.txt"));
  EXPECT_NE(text.find("\nmodality\t2\t2,4\nimage\t1\t3\nscaling\tnone\n"), std::string::npos) << text;
  const tool::conversion_record r = tool::read_conversion_record(dir.file("data/conversion.txt"));
  EXPECT_TRUE(r.images());
  EXPECT_EQ(r.image_height, 1);
  EXPECT_EQ(r.image_width, 3);
  EXPECT_EQ(tool::format_conversion_record(r), text);

  std::string old = text;
  old.erase(old.find("image\t1\t3\n"), 10);
  write_text(dir.file("old.txt"), old);
  EXPECT_FALSE(tool::read_conversion_record(dir.file("old.txt")).images());
  std::string misfit = text;
  misfit.replace(misfit.find("image\t1\t3"), 9, "image\t3\t3");
  write_text(dir.file("misfit.txt"), misfit);
  EXPECT_NE(tool_error_of([&] {
              static_cast<void>(tool::read_conversion_record(dir.file("misfit.txt")));
            }).find(":16: images of 3 x 3 pixels, but the modalities take 3 columns"),
            std::string::npos);

  // The digits example's record: 8 x 8 pixels in two halves.
  const tool::conversion_record digits =
      tool::read_conversion_record(testing::source_dir() + "/examples/digits/conversion.txt");
  EXPECT_EQ(digits.image_height * digits.image_width, 64);
  EXPECT_EQ(digits.modalities.size(), 2u);
}

// new.csv converted by hand with the model's saved label map and scaling,
// into new/.
tool::convert_options new_rows_conversion(const scratch_directory& dir) {
  tool::convert_options n;
  n.input = dir.file("new.csv");
  n.label = "kind";
  n.id = "id";
  n.modalities = {"size,weight", "ratio"};
  n.apply_scaling = dir.file("data/scaling.csv");
  n.label_map = dir.file("data/label_map.csv");
  n.out_dir = dir.file("new");
  n.name = "new";
  return n;
}

// Rows predicted from a raw table give the bytes that converting them with
// the saved label map and scaling and predicting from the sample files gives,
// with or without the label column, from a file or from standard input.
TEST(ZornakPredictRows, EqualToConvertingByHandThenPredicting) {
  scratch_directory dir;
  write_model(dir);
  // New rows, beyond the training rows' range too (scaled values clamp).
  const std::string rows =
      "id,size,kind,weight,ratio\nn1,50,small,0.5,1e-3\nn2,9000,big,4.5,0.5\nn3,700,small,2,7e-3\n";
  write_text(dir.file("new.csv"), rows);
  const tool::convert_options n = new_rows_conversion(dir);
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_convert(n, out, progress), 0);

  tool::predict_options by_hand;
  by_hand.parameters = dir.file("p.csv");
  by_hand.architecture = dir.file("arch.txt");
  by_hand.samples = {dir.file("new/new_modality1.txt"), dir.file("new/new_modality2.txt")};
  by_hand.label_map = dir.file("data/label_map.csv");
  std::ostringstream expected, expected_summary;
  ASSERT_EQ(tool::run_predict(by_hand, expected, expected_summary, progress), 0);
  ASSERT_EQ(split_lines(expected.str())[0].substr(0, 16), "id,sample,label,");

  tool::predict_options from_rows;
  from_rows.parameters = dir.file("p.csv");
  from_rows.architecture = dir.file("arch.txt");
  from_rows.data_dir = dir.file("data");
  from_rows.csv = dir.file("new.csv");
  std::ostringstream predicted, summary;
  ASSERT_EQ(tool::run_predict(from_rows, predicted, summary, progress), 0);
  EXPECT_EQ(predicted.str(), expected.str());
  EXPECT_EQ(summary.str(), expected_summary.str());

  // Without the label column: the same predictions, without the labels.
  write_text(dir.file("unlabelled.csv"), "id,size,weight,ratio\nn1,50,0.5,1e-3\nn2,9000,4.5,0.5\nn3,700,2,7e-3\n");
  from_rows.csv = dir.file("unlabelled.csv");
  std::ostringstream unlabelled, no_summary;
  ASSERT_EQ(tool::run_predict(from_rows, unlabelled, no_summary, progress), 0);
  const std::vector<std::string> with = split_lines(expected.str()), without = split_lines(unlabelled.str());
  ASSERT_EQ(without.size(), with.size());
  for (size_t k = 0; k < with.size(); ++k) {
    std::vector<std::string> f = tool::split(with[k], ',');
    f.erase(f.begin() + 2);  // the label
    std::string joined;
    for (const std::string& x : f) joined += (joined.empty() ? "" : ",") + x;
    EXPECT_EQ(without[k], joined);
  }
  EXPECT_TRUE(no_summary.str().empty());

  // Through the command line, from standard input to standard output (the
  // progress on standard error, kept apart here).
  const std::string zornak = "'" + testing::bin_dir() + "/zornak'";
  const auto [status, output] =
      shell("(cat new.csv | " + zornak + " predict -p p.csv -a arch.txt --data-dir data --csv - -o - 2>/dev/null)",
            dir.path());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, expected.str());
  const auto [no_data, usage] = shell(zornak + " predict -p p.csv -a arch.txt --csv new.csv", dir.path());
  EXPECT_EQ(no_data, 2) << usage;
  EXPECT_NE(usage.find("--csv requires --data-dir"), std::string::npos) << usage;
}

// A header is matched by name: columns in another order, and columns the
// conversion did not have (ignored, with one note naming them), give the
// predictions of the recorded order.
TEST(ZornakPredictRows, ColumnsAreMatchedByName) {
  scratch_directory dir;
  write_model(dir);
  tool::predict_options o;
  o.parameters = dir.file("p.csv");
  o.architecture = dir.file("arch.txt");
  o.data_dir = dir.file("data");
  o.csv = dir.file("rows.csv");
  auto predicted = [&](const std::string& text, std::string& notes) {
    write_text(dir.file("rows.csv"), text);
    std::ostringstream out, summary, progress;
    EXPECT_EQ(tool::run_predict(o, out, summary, progress), 0);
    notes = progress.str();
    return out.str() + summary.str();
  };
  std::string notes;
  const std::string expected =
      predicted("id,size,kind,weight,ratio\nn1,50,small,0.5,1e-3\nn2,9000,big,4.5,0.5\n", notes);
  EXPECT_EQ(notes.find("ignoring"), std::string::npos) << notes;
  EXPECT_EQ(predicted("ratio,note,kind,weight,id,size,x\n1e-3,a,small,0.5,n1,50,1\n0.5,b,big,4.5,n2,9000,2\n", notes),
            expected);
  EXPECT_NE(notes.find("note: " + dir.file("rows.csv") + ": ignoring 2 columns the conversion did not have: note, x"),
            std::string::npos)
      << notes;
  // Without the id column, the rows are numbered.
  const std::vector<std::string> numbered = split_lines(predicted("weight,size\n0.5,50\n", notes));
  ASSERT_EQ(numbered.size(), 2u);
  EXPECT_EQ(numbered[0].substr(0, 15), "row,sample,pred");
  EXPECT_EQ(numbered[1].substr(0, 4), "1,1,");
}

// One answer per sample: `predicted` follows the rule the validation share
// prefers for the parameter file given, read from the run's records beside
// it; by probability without them.
TEST(ZornakPredictRows, PredictedFollowsTheRuleTheValidationSharePrefers) {
  scratch_directory dir;
  write_model(dir);
  write_text(dir.file("rows.csv"), table());
  fs::create_directories(dir.file("output"));
  // Epoch 1 prefers probability, epoch 2 energy; the run chose epoch 2.
  const validation_record by_probability{1, 9, 5, 10, 0.4, 0.6};
  const validation_record by_energy{2, 6, 8, 10, 0.5, 0.7};
  write_text(dir.file("output/validation.ods"),
             format_validation_line(by_probability) + format_validation_line(by_energy));
  write_text(dir.file("output/best_epoch.txt"), format_best_epoch_file(2, validation_criterion::cross_entropy));
  struct preference_case {
    const char* file;
    const char* rule;
    const char* reason;
  };
  const preference_case cases[] = {
      {"output/best_parameters.csv", "energy", "best_parameters.csv at the chosen epoch 2"},
      {"output/parameters_epoch1.csv", "probability", "parameters_epoch1.csv at its epoch 1"},
      {"output/final_parameters.csv", "energy", "final_parameters.csv at its epoch 2"},
      {"p.csv", "probability", "no validation record of p.csv"},
  };
  tool::predict_options o;
  o.architecture = dir.file("arch.txt");
  o.data_dir = dir.file("data");
  o.csv = dir.file("rows.csv");
  for (const preference_case& c : cases) {
    SCOPED_TRACE(c.file);
    if (std::string(c.file) != "p.csv") fs::copy_file(dir.file("p.csv"), dir.file(c.file));
    o.parameters = dir.file(c.file);
    std::ostringstream out, summary, progress;
    ASSERT_EQ(tool::run_predict(o, out, summary, progress), 0);
    EXPECT_NE(progress.str().find(std::string("predicted: by ") + c.rule + ", as "), std::string::npos)
        << progress.str();
    EXPECT_NE(progress.str().find(c.reason), std::string::npos) << progress.str();
    const std::vector<std::string> lines = split_lines(out.str());
    ASSERT_EQ(
        lines[0].rfind("id,sample,label,predicted,predicted_name,predicted_by_probability,predicted_by_energy,", 0), 0u)
        << lines[0];
    int differing = 0;
    for (size_t k = 1; k < lines.size(); ++k) {
      const std::vector<std::string> f = tool::split(lines[k], ',');
      const bool energy = std::string(c.rule) == "energy";
      EXPECT_EQ(f[3], energy ? f[6] : f[5]) << lines[k];
      EXPECT_EQ(f[4], energy ? f[8] : f[7]) << lines[k];
      differing += f[5] != f[6];
    }
    EXPECT_GT(differing, 0) << "the rules agree on every row: the fixture does not tell them apart";
  }
}

void write_gzip(const std::string& path, const std::string& bytes) {
  gzFile f = gzopen(path.c_str(), "wb");
  gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(f);
}

// Images converted from idx files: new images predict from an idx file
// (gzipped or not) and from rows of pixel columns, scaled as the conversion
// scaled them, as the converted sample files do.
TEST(ZornakPredictRows, IdxImagesAndPixelRowsPredictAsTheConvertedFiles) {
  scratch_directory dir;
  // Six images of 2 x 2 bytes, labels 0 and 1.
  std::string images("\0\0\x08\x03\0\0\0\x06\0\0\0\x02\0\0\0\x02", 16);
  std::string pixel_rows = "pixel1,pixel2,pixel3,pixel4,label\n";
  std::string unlabelled = "pixel3,pixel4,pixel2,pixel1\n";
  std::string labels("\0\0\x08\x01\0\0\0\x06", 8);
  for (int i = 0; i < 6; ++i) {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = (i * 37 + k * 61 + (i % 2) * k * 50) % 256;
      images.push_back(static_cast<char>(v[k]));
    }
    labels.push_back(static_cast<char>(i % 2));
    pixel_rows += std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + "," +
                  std::to_string(v[3]) + "," + std::to_string(i % 2) + "\n";
    unlabelled += std::to_string(v[2]) + "," + std::to_string(v[3]) + "," + std::to_string(v[1]) + "," +
                  std::to_string(v[0]) + "\n";
  }
  write_gzip(dir.file("img-idx3-ubyte.gz"), images);
  write_text(dir.file("img-idx3-ubyte"), images);
  write_gzip(dir.file("lab-idx1-ubyte.gz"), labels);
  tool::convert_options c;
  c.input = dir.file("img-idx3-ubyte.gz");
  c.labels_input = dir.file("lab-idx1-ubyte.gz");
  c.modalities = {"1-2", "3-4"};
  c.scale = "minmax";
  c.out_dir = dir.file("data");
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_convert(c, out, progress), 0);
  const architecture arch = testing::make_architecture({2, 2}, {{3}, {3}}, {4});
  write_text(dir.file("arch.txt"),
             "number_of_modalities 2\nvisible_nodes_in_modality_1 2\nvisible_type_modality_1 scaled\n"
             "train_file_modality_1 a\ntest_file_modality_1 a\nhidden_layers_in_modality_1 1\n"
             "hidden_nodes_in_modality_1_layer_1 3\nvisible_nodes_in_modality_2 2\nvisible_type_modality_2 scaled\n"
             "train_file_modality_2 b\ntest_file_modality_2 b\nhidden_layers_in_modality_2 1\n"
             "hidden_nodes_in_modality_2_layer_1 3\nnumber_of_joint_hidden_layers 1\n"
             "number_of_joint_hidden_nodes_layer_1 4\n");
  parameter_set params(arch, 2);
  testing::fill_parameters(params, 11);
  print_parameters_to_file(dir.file("p.csv"), arch, params, {}, 0);

  tool::predict_options o;
  o.parameters = dir.file("p.csv");
  o.architecture = dir.file("arch.txt");
  auto predicted = [&](const tool::predict_options& p) {
    std::ostringstream lines, summary, notes;
    EXPECT_EQ(tool::run_predict(p, lines, summary, notes), 0);
    return lines.str() + summary.str();
  };
  tool::predict_options by_hand = o;
  by_hand.samples = {dir.file("data/data_modality1.txt"), dir.file("data/data_modality2.txt")};
  by_hand.label_map = dir.file("data/label_map.csv");
  const std::string expected = predicted(by_hand);
  ASSERT_EQ(expected.substr(0, 16), "row,sample,label");

  tool::predict_options from_rows = o;
  from_rows.data_dir = dir.file("data");
  from_rows.csv = dir.file("pixels.csv");
  write_text(dir.file("pixels.csv"), pixel_rows);
  EXPECT_EQ(predicted(from_rows), expected);
  // Without a header: the pixels in order, the label last.
  write_text(dir.file("pixels.csv"), pixel_rows.substr(pixel_rows.find('\n') + 1));
  EXPECT_EQ(predicted(from_rows), expected);
  // Unlabelled, in another order; and the idx file, gzipped or not.
  write_text(dir.file("pixels.csv"), unlabelled);
  const std::string without_labels = predicted(from_rows);
  EXPECT_EQ(split_lines(without_labels).size(), 7u);
  for (const char* idx : {"img-idx3-ubyte.gz", "img-idx3-ubyte"}) {
    SCOPED_TRACE(idx);
    from_rows.csv = dir.file(idx);
    EXPECT_EQ(predicted(from_rows), without_labels);
  }
  // An idx file of other images, or cut short, is refused.
  write_text(dir.file("other-idx"), std::string("\0\0\x08\x03\0\0\0\x01\0\0\0\x03\0\0\0\x02", 16) + "abcdef");
  write_text(dir.file("short-idx"), images.substr(0, images.size() - 1));
  const std::pair<const char*, const char*> refused[] = {
      {"other-idx", "other-idx: images of 3 x 2 values, but the data folder was converted from images of 4 values"},
      {"short-idx", "short-idx: the idx file holds 5 whole items, its header says 6"},
  };
  for (const auto& [name, message] : refused) {
    from_rows.csv = dir.file(name);
    std::ostringstream a, b, d;
    const std::string error = tool_error_of([&] { tool::run_predict(from_rows, a, b, d); });
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

// `predict --csv -` is a filter: the rows given are answered before their
// writer closes the pipe, and any number of rows streams through in bounded
// memory.
TEST(ZornakPredictRows, StandardInputStreamsThrough) {
  scratch_directory dir;
  write_model(dir);
  const std::string zornak = testing::bin_dir() + "/zornak";
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1], null}) ::close(fd);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::execl(zornak.c_str(), "zornak", "predict", "-p", "p.csv", "-a", "arch.txt", "--data-dir", "data", "--csv", "-",
            "-o", "-", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  const std::string rows = "id,size,kind,weight,ratio\nn1,50,small,0.5,1e-3\nn2,9000,big,4.5,0.5\n";
  ASSERT_EQ(::write(to_child[1], rows.data(), rows.size()), static_cast<ssize_t>(rows.size()));
  // The header and the first row's line arrive with the input still open
  // (the wait only keeps a broken build from hanging the test).
  std::string received;
  char buffer[4096];
  while (std::count(received.begin(), received.end(), '\n') < 2) {
    pollfd readable{from_child[0], POLLIN, 0};
    if (::poll(&readable, 1, 120000) <= 0) break;
    const ssize_t got = ::read(from_child[0], buffer, sizeof buffer);
    if (got <= 0) break;
    received.append(buffer, static_cast<size_t>(got));
  }
  const std::vector<std::string> first = split_lines(received);
  EXPECT_GE(first.size(), 2u) << received;
  if (first.size() >= 2) {
    EXPECT_EQ(first[1].substr(0, 5), "n1,1,");
  }
  ::close(to_child[1]);
  ssize_t got;
  while ((got = ::read(from_child[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(got));
  ::close(from_child[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(split_lines(received).size(), 3u) << received;

  // Two million rows under an address-space limit far below what holding
  // them takes (not under the address sanitizer, whose shadow memory the
  // limit leaves no room).
  if (!testing::address_sanitized) {
    const auto [limited, last] = shell(
        "bash -c 'set -o pipefail; { echo id,size,kind,weight,ratio; seq 2000000 | sed s/.*/n,50,small,0.5,1e-3/; } | "
        "(ulimit -v 400000 && exec \"" +
            zornak + "\" predict -p p.csv -a arch.txt --data-dir data --csv - -o - 2>/dev/null) | tail -n 1'",
        dir.path());
    EXPECT_EQ(limited, 0) << last;
    EXPECT_EQ(last.substr(0, 10), "n,2000000,") << last;
  }

  // Gzipped rows through the pipe (several gzip members, as `cat` of two
  // files makes) give the predictions of the plain file.
  write_text(dir.file("first.csv"), "id,size,kind,weight,ratio\nn1,50,small,0.5,1e-3\n");
  write_text(dir.file("second.csv"), "n2,9000,big,4.5,0.5\nn3,700,small,2,7e-3\n");
  const std::string command = "'" + zornak + "' predict -p p.csv -a arch.txt --data-dir data -o - --csv ";
  const auto [plain_status, plain_messages] =
      shell("cat first.csv second.csv > both.csv && (" + command + "both.csv > plain.out 2>/dev/null)", dir.path());
  const auto [gzip_status, gzip_messages] =
      shell("(gzip -c first.csv; gzip -c second.csv) | (" + command + "- > gzipped.out 2>/dev/null)", dir.path());
  EXPECT_EQ(plain_status, 0) << plain_messages;
  EXPECT_EQ(gzip_status, 0) << gzip_messages;
  EXPECT_EQ(split_lines(read_text(dir.file("gzipped.out"))).size(), 4u);
  EXPECT_EQ(read_text(dir.file("gzipped.out")), read_text(dir.file("plain.out")));
}

// Rows that can not be converted as the data were stop with the row and the
// column; nothing is predicted.
TEST(ZornakPredictRows, RowsThatDoNotFitTheConversionAreRefused) {
  scratch_directory dir;
  write_model(dir);
  struct bad_rows {
    const char* name;
    std::string text;
    const char* expected;
  };
  const bad_rows cases[] = {
      {"renamed column", "id,size,kind,mass,ratio\nn1,50,small,0.5,1e-3\n",
       "rows.csv:1: the header has no column `weight` of modality 1: give all of the modality's columns, or none "
       "of them for an absent modality"},
      {"no header", "n1,50,small,0.5,1e-3\n",
       "rows.csv:1: no header: the first row names none of the conversion's columns, and the data were converted "
       "with a header; the first row must name the columns (in any order; the label column, the id column and a "
       "whole modality may be left out, other columns are ignored): id, size, kind, weight, ratio"},
      {"a column named twice", "id,size,weight,size,ratio\nn1,50,0.5,50,1e-3\n",
       "rows.csv:1:16: the header names the column `size` twice (as column 2 and 4)"},
      {"no modality's column", "id,kind,x\nn1,small,1\n",
       "rows.csv:1: the header names none of the modalities' columns"},
      {"not a number", "id,size,weight,ratio\nn1,50,0.5,1e-3\nn2,5O,0.5,1e-3\n",
       "rows.csv:3:4: row 2, column size: not a number `5O`"},
      {"empty field", "id,size,weight,ratio\nn1,50,,1e-3\n", "rows.csv:2:7: row 1, column weight: an empty field"},
      {"unknown label", "id,size,kind,weight,ratio\nn1,50,huge,0.5,1e-3\n",
       "rows.csv:2:7: row 1, column kind: label `huge` is none of the conversion's classes (big, small)"},
      {"short row", "id,size,weight,ratio\nn1,50,0.5\n", "rows.csv:2: row 1 has 3 fields, but 4 columns are expected"},
      {"header alone", "id,size,weight,ratio\n", "rows.csv: no data rows after the header"},
      {"a row beyond the bound of a row's length", "id,size,weight,ratio\nn1," + std::string(1200000, ',') + "\n",
       "rows.csv:2: a row longer than 1049856 bytes"},
      {"a block half empty", "id,size,weight,ratio\nn1,50,0.5,1e-3\nn2,,0.5,1e-3\n",
       "rows.csv:3:4: row 2, column size: an empty field in the block of modality 1, which holds 1 values: give all "
       "of its 2 fields, or leave them all empty for an absent modality"},
      {"every modality absent", "id,size,weight,ratio\nn1,50,0.5,1e-3\nn2,,,\n",
       "rows.csv:3: row 2 has no modality to predict from: every modality is absent"},
      {"a modality's columns partly left out", "id,size,ratio\nn1,50,1e-3\n",
       "rows.csv:1: the header has no column `weight` of modality 1"},
  };
  tool::predict_options o;
  o.parameters = dir.file("p.csv");
  o.architecture = dir.file("arch.txt");
  o.data_dir = dir.file("data");
  o.csv = dir.file("rows.csv");
  for (const bad_rows& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir.file("rows.csv"), c.text);
    std::ostringstream out, summary, progress;
    const std::string error = tool_error_of([&] { tool::run_predict(o, out, summary, progress); });
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_TRUE(out.str().empty());
  }
  // A data folder without a record (converted before records were written).
  fs::remove(dir.file("data/conversion.txt"));
  write_text(dir.file("rows.csv"), "id,size,weight,ratio\nn1,50,0.5,1e-3\n");
  std::ostringstream out, summary, progress;
  EXPECT_NE(tool_error_of([&] { tool::run_predict(o, out, summary, progress); }).find("conversion.txt is missing"),
            std::string::npos);
}

// Rows without a modality: its columns left out by the header, its fields
// empty, or the modality missing by --missing; from rows or sample files, the
// same predictions, whatever the absent values were.
TEST(ZornakPredictRows, AbsentModalitiesFromRowsAndSampleFiles) {
  scratch_directory dir;
  write_model(dir);
  const std::string rows =
      "id,size,kind,weight,ratio\nn1,50,small,0.5,1e-3\nn2,9000,big,4.5,0.5\nn3,700,small,2,7e-3\n";
  write_text(dir.file("new.csv"), rows);
  for (const char* rule : {"specified", "sampled"}) {
    SCOPED_TRACE(rule);
    tool::predict_options o;
    o.parameters = dir.file("p.csv");
    o.architecture = dir.file("arch.txt");
    o.data_dir = dir.file("data");
    o.rule = rule;
    auto predict = [&](const tool::predict_options& options, std::string* summary_text = nullptr) {
      std::ostringstream out, summary, progress;
      EXPECT_EQ(tool::run_predict(options, out, summary, progress), 0);
      if (summary_text != nullptr) *summary_text = summary.str();
      return out.str();
    };
    o.csv = dir.file("new.csv");
    const std::string complete = predict(o);
    o.missing = {2};
    const std::string without_ratio = predict(o);
    EXPECT_NE(without_ratio, complete);
    o.missing = {};
    // Modality 2 left out by the header, or by empty fields.
    write_text(dir.file("left_out.csv"), "id,size,kind,weight\nn1,50,small,0.5\nn2,9000,big,4.5\nn3,700,small,2\n");
    o.csv = dir.file("left_out.csv");
    EXPECT_EQ(predict(o), without_ratio);
    write_text(dir.file("empty.csv"),
               "id,size,kind,weight,ratio\nn1,50,small,0.5,\nn2,9000,big,4.5,\nn3,700,small,2,\n");
    o.csv = dir.file("empty.csv");
    EXPECT_EQ(predict(o), without_ratio);
    // A mix: the complete row as in the complete file, the others as without
    // modality 2 (the exact products the same bits; the library's to
    // rounding, the six decimals here).
    write_text(dir.file("mixed.csv"),
               "id,size,kind,weight,ratio\nn1,50,small,0.5,\nn2,9000,big,4.5,0.5\nn3,700,small,2,\n");
    o.csv = dir.file("mixed.csv");
    const std::vector<std::string> mixed = split_lines(predict(o));
    const std::vector<std::string> all = split_lines(complete), none = split_lines(without_ratio);
    ASSERT_EQ(mixed.size(), 4u);
    EXPECT_EQ(mixed[0], all[0]);
    EXPECT_EQ(mixed[1], none[1]);
    EXPECT_EQ(mixed[2], all[2]);
    EXPECT_EQ(mixed[3], none[3]);

    // From sample files: without the file of modality 2, or with one whose
    // values are anything at all (outside the range of its visible type too).
    const tool::convert_options n = new_rows_conversion(dir);
    if (!fs::exists(dir.file("new"))) {
      std::ostringstream out, progress;
      ASSERT_EQ(tool::run_convert(n, out, progress), 0);
    }
    tool::predict_options f = o;
    f.csv.clear();
    f.data_dir.clear();
    f.label_map = dir.file("data/label_map.csv");
    f.missing = {2};
    f.samples = {dir.file("new/new_modality1.txt")};
    const std::string from_files = predict(f);
    write_text(dir.file("other_modality2.txt"), "3 1 2\n7.5 1\n-3 2\n1e9 1\n");
    f.samples = {dir.file("new/new_modality1.txt"), dir.file("other_modality2.txt")};
    EXPECT_EQ(predict(f), from_files);
    f.missing = {};
    f.samples = {dir.file("new/new_modality1.txt"), "-"};
    EXPECT_EQ(predict(f), from_files);
    // The rows file of the conversion gives the ids, as with every file.
    EXPECT_EQ(from_files, without_ratio);

    // Completion: the values of modality 2 in the sample-file format, and
    // their error against the given ones (the rows that have them).
    f.missing = {};
    f.generate = 2;
    f.samples = {dir.file("new/new_modality1.txt"), dir.file("new/new_modality2.txt")};
    std::string summary;
    const std::string generated = predict(f, &summary);
    const std::vector<std::string> lines = split_lines(generated);
    ASSERT_EQ(lines.size(), 4u) << generated;
    EXPECT_EQ(lines[0], "3 1 2");
    for (size_t k = 1; k < 4; ++k) {
      const std::vector<std::string> values = tool::split(lines[k], ' ');
      ASSERT_EQ(values.size(), 2u) << lines[k];
      const double v = std::stod(values[0]);
      EXPECT_TRUE(v > 0 && v < 1) << lines[k];
    }
    EXPECT_NE(summary.find("generated modality 2: mean squared error "), std::string::npos) << summary;
    EXPECT_NE(summary.find(" over 3 samples whose values are given"), std::string::npos) << summary;
    o.csv = dir.file("left_out.csv");
    o.generate = 2;
    std::string no_truth;
    EXPECT_EQ(predict(o, &no_truth), generated);
    EXPECT_NE(no_truth.find("generated modality 2: no given values to compare with"), std::string::npos) << no_truth;
    o.generate = 0;

    // Features: one line per sample of the joint layer's values.
    o.features = "joint1";
    const std::vector<std::string> features = split_lines(predict(o));
    ASSERT_EQ(features.size(), 4u);
    EXPECT_EQ(features[0], "id,sample,label,joint1_1,joint1_2,joint1_3,joint1_4");
    EXPECT_EQ(features[1].rfind("n1,1,2,", 0), 0u) << features[1];
    EXPECT_EQ(tool::split(features[1], ',').size(), 7u);
    o.features.clear();
  }

  // What can not be predicted.
  tool::predict_options o;
  o.parameters = dir.file("p.csv");
  o.architecture = dir.file("arch.txt");
  o.samples = {dir.file("new/new_modality1.txt")};
  struct bad_call {
    std::vector<int> missing;
    int generate;
    std::string features;
    const char* expected;
  };
  const bad_call cases[] = {
      {{3}, 0, "", "--missing 3: the architecture has modalities 1 to 2"},
      {{1, 2}, 0, "", "every modality is missing (--missing, --generate): at least one must be given"},
      {{1}, 2, "", "every modality is missing"},
      {{},
       0,
       "",
       "the architecture has 2 modalities, but 1 sample files were given (one per modality, in modality "
       "order)"},
      {{2},
       0,
       "joint2",
       "--features joint2: no such layer; the layers are joint1 to joint1 and the modalities' top "
       "layers top1 to top2"},
  };
  {
    o.samples = {"-", "-"};
    std::ostringstream out, summary, progress;
    EXPECT_NE(tool_error_of([&] {
                tool::run_predict(o, out, summary, progress);
              }).find("every modality is missing (-i -): at least one must be given"),
              std::string::npos);
    o.samples = {dir.file("new/new_modality1.txt")};
  }
  for (const bad_call& c : cases) {
    SCOPED_TRACE(c.expected);
    o.missing = c.missing;
    o.generate = c.generate;
    o.features = c.features;
    std::ostringstream out, summary, progress;
    const std::string error = tool_error_of([&] { tool::run_predict(o, out, summary, progress); });
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_TRUE(out.str().empty());
  }
}

// The Python example predicts a list of rows through zornak and gets them
// back as dictionaries.
TEST(ZornakPredictRows, PythonExample) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  scratch_directory dir;
  write_model(dir);
  write_text(dir.file("rows.csv"), "id,size,weight,ratio\na-17,50,0.5,1e-3\na-18,9000,4.5,0.5\na-19,700,2,7e-3\n");
  const std::string command = "PATH='" + testing::bin_dir() + "':\"$PATH\" python3 '" + testing::source_dir() +
                              "/examples/predict_rows.py' --parameters p.csv --architecture arch.txt --data-dir data "
                              "--rows rows.csv";
  const auto [status, output] = shell(command, dir.path());
  ASSERT_EQ(status, 0) << output;
  // One line per row of the example, its id and the class names predicted.
  const std::vector<std::string> lines = split_lines(output);
  ASSERT_EQ(lines.size(), 3u) << output;
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(lines[k].rfind("id a-" + std::to_string(17 + k) + ": ", 0), 0u) << lines[k];
    EXPECT_NE(lines[k].find(" by probability (0."), std::string::npos) << lines[k];
  }
  // Rows without the columns of modality 2: predicted with it absent.
  write_text(dir.file("rows_without_ratio.csv"), "id,size,weight\na-17,50,0.5\na-18,9000,4.5\n");
  const auto [absent_status, absent_output] =
      shell("PATH='" + testing::bin_dir() + "':\"$PATH\" python3 '" + testing::source_dir() +
                "/examples/predict_rows.py' --parameters p.csv --architecture arch.txt --data-dir data "
                "--rows rows_without_ratio.csv",
            dir.path());
  ASSERT_EQ(absent_status, 0) << absent_output;
  ASSERT_EQ(split_lines(absent_output).size(), 2u) << absent_output;
  EXPECT_EQ(split_lines(absent_output)[0].rfind("id a-17: ", 0), 0u) << absent_output;
  // Data converted without a header: the rows have none either, here
  // without the label column; the id column is named by its place.
  std::string plain = table();
  plain.erase(0, plain.find('\n') + 1);
  write_text(dir.file("plain.csv"), plain);
  tool::convert_options o;
  o.input = dir.file("plain.csv");
  o.header = "no";
  o.label = "3";
  o.id = "1";
  o.modalities = {"2,4", "5"};
  o.scale = "minmax";
  o.out_dir = dir.file("plain");
  std::ostringstream out, progress;
  ASSERT_EQ(tool::run_convert(o, out, progress), 0);
  write_text(dir.file("plain_rows.csv"), "a-17,50,0.5,1e-3\na-18,9000,4.5,0.5\n");
  const std::string plain_command = "PATH='" + testing::bin_dir() + "':\"$PATH\" python3 '" + testing::source_dir() +
                                    "/examples/predict_rows.py' --parameters p.csv --architecture arch.txt "
                                    "--data-dir plain --rows plain_rows.csv";
  const auto [plain_status, plain_output] = shell(plain_command, dir.path());
  ASSERT_EQ(plain_status, 0) << plain_output;
  const std::vector<std::string> plain_lines = split_lines(plain_output);
  ASSERT_EQ(plain_lines.size(), 2u) << plain_output;
  EXPECT_EQ(plain_lines[1].rfind("column1 a-18: ", 0), 0u) << plain_output;

  // A row it can not convert: zornak's message, naming the row and column.
  write_text(dir.file("rows.csv"), "id,size,weight,ratio\na-17,big,0.5,1e-3\n");
  const auto [failed, message] = shell(command, dir.path());
  EXPECT_EQ(failed, 1) << message;
  EXPECT_NE(message.find("row 1, column size: not a number `big`"), std::string::npos) << message;
}

}  // namespace
}  // namespace zornak
