// Model layout, parameter file and fantasy particles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "core/layout.h"
#include "formats/fantasy.h"
#include "formats/parameter_file.h"
#include "formats/run_state.h"
#include "formats/sample_files.h"
#include "tests/test_support.h"

namespace zornak {
namespace {

using testing::error_of;

// ---- layout ----------------------------------------------------------------

TEST(Layout, ShapesFollowTheArchitecture) {
  // L = (2, 1), H = ((5, 4), (4)), V = (10, 7), N = (6, 3)
  const architecture a = testing::make_architecture({10, 7}, {{5, 4}, {4}}, {6, 3});
  const int C = 3;
  learnable_arrays p(a, C);
  auto shape = [](const matrix_view& v) { return std::make_pair(v.rows, v.cols); };
  ASSERT_EQ(p.modspec_weights[0].size(), 3u);
  EXPECT_EQ(shape(p.modspec_weights[0][0]), std::make_pair(10, 5));
  EXPECT_EQ(shape(p.modspec_weights[0][1]), std::make_pair(5, 4));
  EXPECT_EQ(shape(p.modspec_weights[0][2]), std::make_pair(4, 6));
  ASSERT_EQ(p.modspec_weights[1].size(), 2u);
  EXPECT_EQ(shape(p.modspec_weights[1][0]), std::make_pair(7, 4));
  EXPECT_EQ(shape(p.modspec_weights[1][1]), std::make_pair(4, 6));
  ASSERT_EQ(p.joint_weights.size(), 1u);
  EXPECT_EQ(shape(p.joint_weights[0]), std::make_pair(6, 3));
  EXPECT_EQ(shape(p.class_modspec_weights[0][1]), std::make_pair(C, 4));
  EXPECT_EQ(shape(p.class_joint_weights[1]), std::make_pair(C, 3));
  EXPECT_EQ(p.visible_bias[1].size(), 7u);
  EXPECT_EQ(p.modspec_bias[0][0].size(), 5u);
  EXPECT_EQ(p.crosscov_weights.size(), 1u);
  const size_t weights = 50 + 20 + 24 + 28 + 24 + 18 + C * (5 + 4 + 4) + C * (6 + 3);
  EXPECT_EQ(p.weight_count, weights);
  EXPECT_EQ(p.values.size(), weights + 17 + C + 13 + 9 + 2 + 1);

  parameter_set params(a, C);
  testing::fill_parameters(params, 1);
  EXPECT_EQ(params.transposed.modspec_weights[0][0].at(4, 9), params.learnable.modspec_weights[0][0].at(9, 4));
  EXPECT_EQ(params.transposed.class_joint_weights[0].at(5, 2), params.learnable.class_joint_weights[0].at(2, 5));
  const std::vector<double> means = params.top_mean_values;
  params.mean_count = 9;
  initialize_parameters_to_zero(params.learnable);
  for (double v : params.learnable.values) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(params.top_mean_values, means);
  EXPECT_EQ(params.mean_count, 9);
}

TEST(Layout, CrossCovarianceTriangleAndDegenerateCases) {
  const architecture three = testing::make_architecture({2, 2, 2}, {{3}, {3}, {3}}, {2});
  learnable_arrays p(three, 2);
  ASSERT_EQ(p.crosscov_weights.size(), 2u);
  EXPECT_EQ(p.crosscov_weights[0].size(), 2u);
  EXPECT_EQ(p.crosscov_weights[1].size(), 1u);
  p.crosscov_weights[0][0] = 1;  // (0, 1)
  p.crosscov_weights[0][1] = 2;  // (0, 2)
  p.crosscov_weights[1][0] = 3;  // (1, 2)
  EXPECT_EQ(p.pair_weight(2, 0), 2);
  EXPECT_EQ(p.pair_weight(1, 2), 3);
  EXPECT_EQ(p.pair_weight(1, 0), 1);

  const architecture one = testing::make_architecture({4}, {{4}}, {5});
  learnable_arrays q(one, 1);
  EXPECT_TRUE(q.crosscov_weights.empty());
  EXPECT_TRUE(q.joint_weights.empty());
  EXPECT_EQ(q.modspec_weights[0].size(), 2u);
}

// ---- parameter file ---------------------------------------------------------

TEST(ParameterFile, LayoutOfTheSmallExample) {
  // M = 2, V = (2, 3), L = (1, 1), H = ((2), (2)), J = 1, N = (2), C = 2, E = 1
  const architecture a = testing::make_architecture({2, 3}, {{2}, {2}}, {2});
  parameter_set params(a, 2);
  for (size_t i = 0; i < params.learnable.values.size(); ++i) params.learnable.values[i] = static_cast<double>(i) / 8;
  params.mean_count = 17;
  const std::vector<double> energy{-1.5};
  const std::vector<std::string> lines = testing::split_lines(format_parameter_file(a, params, energy, 1));
  ASSERT_EQ(lines.size(), 43u);
  for (int empty : {5, 11, 12, 13, 16, 19, 20, 23, 26, 29, 31, 32, 34, 37, 40, 42}) {
    EXPECT_EQ(lines[empty - 1], "") << "line " << empty;
  }
  EXPECT_EQ(lines[0], "0.000000\t0.125000\t");
  EXPECT_EQ(lines[5], "1.000000\t1.125000\t");   // modspec_weights[1], matrix 0, row 0
  EXPECT_EQ(lines[23], "3.750000\t3.875000\t");  // visible_bias[0]: value 30, after 30 weights
  EXPECT_EQ(lines[24], "4.000000\t4.125000\t4.250000\t");
  EXPECT_EQ(lines[26], "4.375000\t4.500000\t");  // class_bias
  EXPECT_EQ(lines[34], "5.375000\t5.500000\t");  // modality_offset
  EXPECT_EQ(lines[35], "5.625000\t");            // crosscov_weights
  EXPECT_EQ(lines[37], "0.000000\t0.000000\t");  // modspec_top_mean
  EXPECT_EQ(lines[40], "17");
  EXPECT_EQ(lines[42], "-1.500000\t");
}

class ParameterFileIo : public ::testing::Test {
 protected:
  architecture a = testing::make_architecture({4, 3}, {{3, 2}, {2}}, {3, 2});
  testing::scratch_directory dir;
  std::ostringstream info;
};

TEST_F(ParameterFileIo, RoundTripIsByteIdentical) {
  parameter_set params(a, 3);
  testing::fill_parameters(params, 7);
  params.mean_count = 1234;
  std::vector<double> energy(100);
  for (int e = 0; e < 100; ++e) energy[e] = -0.25 * e;
  print_parameters_to_file(dir.file("p1.csv"), a, params, energy, 7);

  parameter_set back(a, 3);
  std::vector<double> energy_back(100, 99.0);
  read_parameters_from_file(dir.file("p1.csv"), a, back, energy_back, 7, info);
  EXPECT_EQ(info.str(), "Going to read parameters from file: " + dir.file("p1.csv") + ".....\n");
  EXPECT_EQ(back.mean_count, 1234);
  EXPECT_EQ(energy_back[6], -1.5);
  EXPECT_EQ(energy_back[7], 99.0);
  // Values come back rounded to six decimals, and the transposed copies follow.
  EXPECT_EQ(back.learnable.values[3], std::round(params.learnable.values[3] * 1e6) / 1e6);
  EXPECT_EQ(back.transposed.joint_weights[0].at(1, 2), back.learnable.joint_weights[0].at(2, 1));
  print_parameters_to_file(dir.file("p2.csv"), a, back, energy_back, 7);
  EXPECT_EQ(testing::read_text(dir.file("p1.csv")), testing::read_text(dir.file("p2.csv")));

  // Read with fewer energies: the rest of the table stays as it was.
  std::vector<double> three(100, 5.0);
  read_parameters_from_file(dir.file("p1.csv"), a, back, three, 3, info);
  EXPECT_EQ(three[2], -0.5);
  EXPECT_EQ(three[3], 5.0);

  // The same values on one line, separated by blanks, read the same.
  std::string one_line = testing::read_text(dir.file("p1.csv"));
  for (char& c : one_line) c = (c == '\n' || c == '\t') ? ' ' : c;
  testing::write_text(dir.file("p3.csv"), one_line);
  parameter_set again(a, 3);
  read_parameters_from_file(dir.file("p3.csv"), a, again, energy_back, 7, info);
  EXPECT_EQ(again.learnable.values, back.learnable.values);
}

TEST_F(ParameterFileIo, SmallValuesRoundToZeroAndSingleModalityHasNoPairs) {
  const architecture one = testing::make_architecture({2}, {{2}}, {2});
  parameter_set params(one, 1);
  params.learnable.modspec_weights[0][0].at(0, 0) = -4e-7;
  params.learnable.modspec_weights[0][0].at(0, 1) = 0.12345675;
  const std::string text = format_parameter_file(one, params, {}, 0);
  EXPECT_EQ(text.substr(0, 19), "-0.000000\t0.123457\t");
  EXPECT_EQ(text.substr(text.size() - 5), "\n0\n\n\n");  // mean_count, empty line, empty energy line
  testing::write_text(dir.file("p.csv"), text);
  parameter_set back(one, 1);
  read_parameters_from_file(dir.file("p.csv"), one, back, {}, 0, info);
  EXPECT_EQ(back.learnable.modspec_weights[0][0].at(0, 0), 0.0);
  EXPECT_EQ(back.learnable.modspec_weights[0][0].at(0, 1), 0.123457);
}

TEST_F(ParameterFileIo, MissingTruncatedAndMalformedFilesAreRefused) {
  parameter_set params(a, 3);
  print_parameters_to_file(dir.file("p.csv"), a, params, {}, 0);
  const std::string full = testing::read_text(dir.file("p.csv"));
  testing::write_text(dir.file("short.csv"), full.substr(0, full.size() / 2));
  std::string bad = full;
  bad.replace(bad.find("0.000000"), 8, "0.0O0000");
  testing::write_text(dir.file("bad.csv"), bad);
  std::vector<double> energy(100);
  auto read = [&](const std::string& name) {
    return error_of([&] { read_parameters_from_file(dir.file(name), a, params, energy, 0, info); });
  };
  EXPECT_EQ(read("none.csv"), "11. ERROR fantasy partile file can not be found " + dir.file("none.csv") + "..\n");
  EXPECT_EQ(read("short.csv").substr(0, 18), "53. ERROR file " + dir.file("short.csv").substr(0, 3));
  EXPECT_EQ(read("bad.csv"),
            "54. ERROR in file " + dir.file("bad.csv") + ": \"0.0O0000\" at line 1 is not a real value..\n");
  EXPECT_EQ(error_of([&] { print_parameters_to_file(dir.file("none/p.csv"), a, params, energy, 0); }),
            "12. ERROR fantasy partile file can not be found " + dir.file("none/p.csv") + "..\n");

  // A file of another architecture ends early as ever, and the line before
  // the message says which layer differs.
  const architecture other = testing::make_architecture({4, 3}, {{2, 2}, {2}}, {3, 2});
  parameter_set other_params(other, 3);
  print_parameters_to_file(dir.file("other.csv"), other, other_params, {}, 0);
  info.str("");
  EXPECT_EQ(read("other.csv").substr(0, 3), "53.");
  EXPECT_NE(info.str().find("The parameter file " + dir.file("other.csv") +
                            " does not fit the architecture with 3 classes: hidden layer 1 of modality 1: 2 nodes in "
                            "the parameter file, 3 in the architecture"),
            std::string::npos)
      << info.str();

  // The check made before the model is allocated fails as the reader does,
  // and passes what the reader reads.
  for (const char* name : {"p.csv", "none.csv", "short.csv", "bad.csv", "other.csv"}) {
    EXPECT_EQ(error_of([&] { check_parameter_file(dir.file(name), a, 3, 0, info); }), read(name)) << name;
  }
}

TEST_F(ParameterFileIo, NonFiniteValuesAreNeitherWrittenNorRead) {
  parameter_set params(a, 3);
  std::vector<double> energy(100);
  print_parameters_to_file(dir.file("p.csv"), a, params, {}, 0);
  const std::string good = testing::read_text(dir.file("p.csv"));
  for (const char* value : {"inf", "-nan", "1e999"}) {
    std::string text = good;
    text.replace(text.find("0.000000"), 8, value);
    testing::write_text(dir.file("q.csv"), text);
    EXPECT_EQ(error_of([&] { read_parameters_from_file(dir.file("q.csv"), a, params, energy, 0, info); }),
              "60. ERROR in file " + dir.file("q.csv") + ": \"" + value + "\" at line 1 is not a finite value..\n");
  }
  params.learnable.class_bias[1] = INFINITY;
  EXPECT_EQ(error_of([&] { print_parameters_to_file(dir.file("p.csv"), a, params, {}, 0); }),
            "59. ERROR file " + dir.file("p.csv") + " is not written: it would hold a value that is not finite..\n");
  EXPECT_EQ(testing::read_text(dir.file("p.csv")), good);
}

// ---- run state -------------------------------------------------------------

// Written, read back bit for bit; every damage to the text refused with its message.
TEST_F(ParameterFileIo, RunStateRoundTripAndDamage) {
  parameter_set params(a, 3);
  testing::fill_parameters(params, 11);
  for (size_t i = 0; i < params.top_mean_values.size(); ++i) params.top_mean_values[i] = 1.0 / (3.0 + double(i));
  params.mean_count = 9;
  statistics_set change(a, 3);
  for (size_t i = 0; i < change.values.size(); ++i) change.values[i] = -1.0 / (7.0 + double(i));
  fantasy_particles particles(a, 4, 3);
  for (auto& block : particles.fantasy_visible.blocks) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.1 * double(i);
  }
  for (size_t i = 0; i < particles.class_values.size(); ++i) particles.class_values[i] = double(i % 3 == 1);
  const std::vector<double> energies = {-1.0 / 3, -2.0 / 3, -0.1};
  run_identity identity;
  identity.steps = 2;
  identity.batches = 3;
  identity.learning_rate = 0.05;
  identity.validation_digest = 12345;
  const std::string text = format_run_state(3, identity, 77, 88, 0.1 / 3, change, params, particles, energies);
  testing::write_text(dir.file("state.txt"), text);

  const run_state back = read_run_state(dir.file("state.txt"), 3, params, particles);
  EXPECT_EQ(back.epoch, 3);
  EXPECT_TRUE(back.identity == identity);
  EXPECT_EQ(back.parameters_digest, 77u);
  EXPECT_EQ(back.fantasy_digest, 88u);
  EXPECT_EQ(back.learning_rate, 0.1 / 3);
  EXPECT_EQ(back.mean_count, 9);
  EXPECT_EQ(back.parameter_change, change.values);
  EXPECT_EQ(back.parameters, params.learnable.values);
  EXPECT_EQ(back.top_mean, params.top_mean_values);
  EXPECT_EQ(back.fantasy_class, particles.class_values);
  EXPECT_EQ(back.epoch_mean_energy, energies);

  // Damage, a file of another kind, another epoch or another shape: each
  // refused with its reason.
  std::string edited = text;
  edited.replace(edited.find("\nsteps 2\n"), 9, "\nsteps 3\n");
  fantasy_particles other(a, 5, 3);
  const struct {
    const char* name;
    std::string content;  // none: the file is missing
    int epoch;
    const fantasy_particles& shape;
    const char* reason;
  } cases[] = {
      {"missing", "", 3, particles, "it cannot be read"},
      {"cut", text.substr(0, text.size() / 2), 3, particles, "does not match its digest"},
      {"edited", edited, 3, particles, "does not match its digest"},
      {"parameters", format_parameter_file(a, params, {}, 0), 3, particles, "\"zornak_run_state\" expected at line 1"},
      {"other_epoch", text, 4, particles, "it belongs to epoch 3"},
      {"other_shape", text, 3, other, "fantasy_visible holds 28 values instead of 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) testing::write_text(dir.file(c.name), c.content);
    const std::string error =
        error_of([&] { static_cast<void>(read_run_state(dir.file(c.name), c.epoch, params, c.shape)); });
    EXPECT_EQ(error.rfind("61. ERROR run state file " + dir.file(c.name) + " cannot be used: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// ---- fantasy particles ------------------------------------------------------

TEST(Fantasy, RandomNumbersAndClassesFollowTheDrawOrder) {
  const architecture a = testing::make_architecture({2, 1}, {{1}, {1}}, {1});
  batch_table batches{1, 2, {2, 1}};
  const std::vector<int> labels{0, 2};

  // F == B: the classes of the first batch's samples, and no draw spent on classes.
  std::srand(5);
  std::vector<double> draws(6);
  for (double& d : draws) d = radom_number_generator();
  std::srand(5);
  fantasy_particles same(a, 2, 3);
  create_fantasy_particles(same, a, 2, labels, batches);
  EXPECT_EQ(same.fantasy_visible.row(0, 0)[0], draws[0]);
  EXPECT_EQ(same.fantasy_visible.row(0, 1)[1], draws[3]);
  EXPECT_EQ(same.fantasy_visible.row(1, 0)[0], draws[4]);
  EXPECT_EQ(same.fantasy_visible.row(1, 1)[0], draws[5]);
  EXPECT_EQ(std::vector<double>(same.fantasy_class(0).begin(), same.fantasy_class(0).end()),
            (std::vector<double>{0, 0, 1}));
  EXPECT_EQ(same.fantasy_class(1)[0], 1.0);

  // F != B: per particle of modality 0, its values then one draw for its class.
  std::srand(9);
  for (double& d : draws) d = radom_number_generator();
  std::srand(9);
  fantasy_particles drawn(a, 1, 3);
  create_fantasy_particles(drawn, a, 2, labels, batches);
  EXPECT_EQ(drawn.fantasy_visible.row(1, 0)[0], draws[3]);
  const int expected = static_cast<int>(std::round(2.0 * draws[2]));
  EXPECT_EQ(drawn.fantasy_class(0)[expected], 1.0);

  fantasy_particles single(a, 3, 1);
  create_fantasy_particles(single, a, 2, labels, batches);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(single.fantasy_class(p)[0], 1.0);
}

TEST(Fantasy, FileRoundTripAndErrors) {
  const architecture a = testing::make_architecture({2, 1}, {{1}, {1}}, {1});
  fantasy_particles particles(a, 1, 2);
  particles.fantasy_visible.row(0, 0)[0] = 0.25;
  particles.fantasy_visible.row(0, 0)[1] = 0.75;
  particles.fantasy_visible.row(1, 0)[0] = 1.0 / 3.0;
  particles.fantasy_class(0)[1] = 1.0;
  testing::scratch_directory dir;
  print_fantasy_particles_to_file(dir.file("f.csv"), particles);
  EXPECT_EQ(testing::read_text(dir.file("f.csv")),
            "1\t2\n0.250000\t0.750000\t\t\t0.333333\t\t\t0.000000\t1.000000\t\n");

  std::ostringstream info;
  testing::write_text(dir.file("g.csv"), "1 2\n0.25\n0.75\n0.333333\n0\n1\n");
  fantasy_particles back(a, 1, 2);
  read_fantasy_particles_from_file(dir.file("g.csv"), back, info);
  EXPECT_EQ(info.str(), "\nGoing to read fantasy from file: " + dir.file("g.csv") + ".....\n");
  EXPECT_EQ(back.fantasy_visible.row(1, 0)[0], 0.333333);
  EXPECT_EQ(back.fantasy_class(0)[1], 1.0);

  fantasy_particles other(a, 50, 2);
  testing::write_text(dir.file("h.csv"), "100 2\n");
  EXPECT_EQ(error_of([&] { read_fantasy_particles_from_file(dir.file("h.csv"), other, info); }),
            "15. ERROR fantasy file error 100 50 2 2...\n");
  EXPECT_EQ(error_of([&] { read_fantasy_particles_from_file(dir.file("none"), other, info); }),
            "14. ERROR fantasy partile file can not be found " + dir.file("none") + "..\n");
  testing::write_text(dir.file("t.csv"), "1 2\n0.25 0.75 0.3");
  EXPECT_EQ(error_of([&] { read_fantasy_particles_from_file(dir.file("t.csv"), back, info); }).substr(0, 14),
            "53. ERROR file");
  EXPECT_EQ(error_of([&] { print_fantasy_particles_to_file(dir.file("none/f.csv"), particles); }),
            "16. ERROR fantasy partile file can not be found " + dir.file("none/f.csv") + "..\n");
  testing::write_text(dir.file("n.csv"), "1 2\n0.25 nan 0.3 0 1");
  EXPECT_EQ(error_of([&] { read_fantasy_particles_from_file(dir.file("n.csv"), back, info); }),
            "60. ERROR in file " + dir.file("n.csv") + ": \"nan\" at line 2 is not a finite value..\n");
  particles.fantasy_class(0)[0] = NAN;
  EXPECT_EQ(error_of([&] { print_fantasy_particles_to_file(dir.file("f.csv"), particles); }),
            "59. ERROR file " + dir.file("f.csv") + " is not written: it would hold a value that is not finite..\n");
}

TEST(Fantasy, CreatedAndNormalizedParticlesSpanZeroToOne) {
  const architecture a = testing::make_architecture({6, 1}, {{2}, {2}}, {1});
  batch_table batches{1, 4, {1, 2, 3, 4}};
  fantasy_particles particles(a, 5, 2);
  std::srand(3);
  create_fantasy_particles(particles, a, 4, std::vector<int>{0, 1, 0, 1}, batches);
  std::ostringstream info;
  normalize_input_images(particles.fantasy_visible, info);
  for (int p = 0; p < 5; ++p) {
    const auto row = particles.fantasy_visible.row(0, p);
    EXPECT_EQ(*std::min_element(row.begin(), row.end()), 0.0);
    EXPECT_EQ(*std::max_element(row.begin(), row.end()), 1.0);
    EXPECT_EQ(particles.fantasy_visible.row(1, p)[0], 0.0);  // one visible node: a row of equal values
  }
}

}  // namespace
}  // namespace zornak
