// Statistics, parameter update and the QR step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "inference/mean_field.h"
#include "tests/test_support.h"
#include "training/householder_qr.h"
#include "training/qr_step.h"
#include "training/r_number_format.h"
#include "training/statistics.h"
#include "training/update.h"

namespace zornak {
namespace {

using testing::error_of;

TEST(Statistics, RunningMeanCountsEveryCollectedState) {
  // B = 2 data states and F = 3 particles: mean_count 5, the mean their average.
  const architecture a = testing::make_architecture({2, 3}, {{2}, {3, 2}}, {2});
  parameter_set params(a, 2);
  testing::fill_parameters(params, 4);
  // The counts asserted below start from here: the data-dependent phase adds its 2 states, then
  // the data-independent phase adds its 3 particles to the same counter, giving 2 and then 5.
  params.mean_count = 0;
  std::ostringstream info;
  sample_set training(a, 2);
  training.sample_labels = {0, 1};
  for (int m = 0; m < 2; ++m) {
    for (int i = 0; i < 2; ++i) {
      for (double& v : training.sample_values.row(m, i)) v = 0.25 * (i + 1);
    }
  }
  const batch_table batches{1, 2, {1, 2}};
  fantasy_particles particles(a, 3, 2);
  // Each particle starts with a single class set: 0, 1 and 0 for particles 0, 1 and 2.
  for (int p = 0; p < 3; ++p) particles.fantasy_class(p)[p % 2] = 1.0;

  statistics_set dependent(a, 2), independent(a, 2), scratch(a, 2);
  double energy = 0.0;
  phase_workspace work(a, 2, info);
  obtain_data_dependent_estimates({training, batches, 0}, {a, 2, prediction_mode::class_coupled}, params, dependent,
                                  energy, work);
  EXPECT_EQ(params.mean_count, 2);
  obtain_data_independent_estimates(particles, {a, 1, prediction_mode::class_coupled}, params, independent, work);
  EXPECT_EQ(params.mean_count, 5);
  EXPECT_NE(energy, 0.0);

  // The running mean is the plain average of every top layer collected since
  // mean_count was 0.
  parameter_set averaged(a, 2);
  averaged.mean_count = 0;
  network_state s(a, 2);
  // The mean moves from 0.5 to 0.375 and then to 0.875 / 3, about 0.2917. An update that weighted
  // the newest state by a fixed share would miss this value.
  const double tops[3] = {0.5, 0.25, 0.125};
  for (double top : tops) {
    std::fill(s.values.begin(), s.values.end(), top);
    collect_expectation_estimates(s, averaged, scratch, a, 0);
  }
  EXPECT_EQ(averaged.mean_count, 3);
  EXPECT_DOUBLE_EQ(averaged.modspec_top_mean(1)[0], (0.5 + 0.25 + 0.125) / 3);
  // The data-independent phase wrote every particle back: its class row now sums to 1.
  for (int p = 0; p < 3; ++p) {
    EXPECT_NEAR(particles.fantasy_class(p)[0] + particles.fantasy_class(p)[1], 1.0, 1e-12);
  }
  // With a mean count of 0 the first collection replaces the mean by the state's top values.
  parameter_set fresh(a, 2);
  testing::fill_parameters(fresh, 6);
  // The reset comes after the fill, so whatever means the fill left carry no weight. The result
  // must then be exactly 0.5, not a blend.
  fresh.mean_count = 0;
  network_state t(a, 2);
  std::fill(t.values.begin(), t.values.end(), 0.5);
  collect_expectation_estimates(t, fresh, scratch, a, 1);
  EXPECT_EQ(fresh.modspec_top_mean(1)[1], 0.5);
  EXPECT_EQ(fresh.mean_count, 1);
}

TEST(Statistics, CrossCovarianceAndOffsetAtTheMean) {
  const architecture a = testing::make_architecture({2, 2}, {{3}, {3}}, {2});
  parameter_set params(a, 2);
  network_state s(a, 2);
  const double mu0[3] = {0.2, 0.5, 0.7}, mu1[3] = {0.6, 0.1, 0.3};
  for (int u = 0; u < 3; ++u) {
    // State and mean get the same values, so the deviations from the mean vanish and each expected
    // statistic can be written from mu0 and mu1 alone.
    params.modspec_top_mean(0)[u] = s.modspec_state[0][0][u] = mu0[u];
    params.modspec_top_mean(1)[u] = s.modspec_state[1][0][u] = mu1[u];
  }
  params.mean_count = 4;
  statistics_set dependent(a, 2), independent(a, 2);
  // The last argument selects the phase: 1 is data-independent and 0 data-dependent. At the mean
  // the independent cross-covariance is zero, and the offset of modality 0 is 1 - 0.78 = 0.22.
  collect_expectation_estimates(s, params, independent, a, 1);
  EXPECT_EQ(independent.crosscov_weights[0][0], 0.0);
  EXPECT_NEAR(independent.modality_offset[0], 1 - (0.04 + 0.25 + 0.49), 1e-15);

  for (int u = 0; u < 3; ++u) {  // the collection moved the means; put them back
    params.modspec_top_mean(0)[u] = mu0[u];
    params.modspec_top_mean(1)[u] = mu1[u];
  }
  collect_expectation_estimates(s, params, dependent, a, 0);
  double P = 0;
  // The dependent phase keeps a variance-like term even at the mean. The factors are 0.32, 0.5,
  // 0.42 for mu0 and 0.48, 0.18, 0.42 for mu1, so P = 0.1536 + 0.09 + 0.1764 = 0.42.
  for (int u = 0; u < 3; ++u) P += (2 * mu1[u] - 2 * mu1[u] * mu1[u]) * (2 * mu0[u] - 2 * mu0[u] * mu0[u]);
  EXPECT_NEAR(dependent.crosscov_weights[0][0], P, 1e-15);
  EXPECT_NEAR(dependent.modality_offset[1], 1 - (0.6 + 0.1 + 0.3), 1e-15);
  // Both collections advance the count, 4 to 6, whichever phase they belong to; putting the means
  // back by hand does not touch it.
  EXPECT_EQ(params.mean_count, 6);
  // A phase other than 0 or 1 is refused with an error that names the value.
  EXPECT_EQ(error_of([&] { collect_expectation_estimates(s, params, dependent, a, 2); }),
            "2. ERROR. depORindep is having value 2...\n");
}

TEST(Update, MomentumLearningRateAndDecayOnWeightsOnly) {
  // No square matrix under a top layer: the QR step leaves the weights alone.
  const architecture a = testing::make_architecture({3, 3}, {{2}, {2}}, {2});
  parameter_set params(a, 2);
  statistics_set change(a, 2);
  batch_statistics statistics(a, 2, 3, 4);
  for (size_t i = 0; i < params.learnable.values.size(); ++i) {
    params.learnable.values[i] = 0.5;
    // change is both input and output: it enters holding the previous step, which momentum scales,
    // and leaves holding the new one.
    change.values[i] = 0.25;
    statistics.data_dependent.values[i] = 3.0;    // B = 3: mean 1.0
    statistics.data_independent.values[i] = 2.0;  // F = 4: mean 0.5
  }
  // The three settings are learning rate 0.1, momentum 0.5 and weight decay 0.01. With a gradient
  // of 1.0 - 0.5 = 0.5, a weight changes by 0.125 + 0.05 - 0.0005 = 0.1745, and a value without
  // decay by 0.175.
  compute_modification_in_parameters(params.learnable, statistics, {0.1, 0.5, 0.01}, change);
  // The flat array holds the decayed weights first, weight_count of them, and then the biases; the
  // pair weight is its last element. The decay depends on this layout.
  const size_t first_bias = params.learnable.weight_count;
  EXPECT_DOUBLE_EQ(change.values[0], 0.25 * 0.5 + 0.5 * 0.1 - 0.1 * 0.01 * 0.5);
  EXPECT_DOUBLE_EQ(change.values[first_bias], 0.25 * 0.5 + 0.5 * 0.1);
  EXPECT_DOUBLE_EQ(change.values.back(), 0.25 * 0.5 + 0.5 * 0.1);  // the pair weight: not decayed
  std::ostringstream info;
  // The directory "out" is not created here. That works because no top matrix is square; with a
  // square one, the QR step would fail on its input matrix file.
  update_parameters(params, change, a, "out", info);
  EXPECT_DOUBLE_EQ(params.learnable.values[0], 0.5 + change.values[0]);
  EXPECT_DOUBLE_EQ(params.learnable.modality_offset[1], 0.5 + 0.25 * 0.5 + 0.05);
  // The transposed copies follow the update.
  EXPECT_EQ(params.transposed.modspec_weights[0][0].at(1, 2), params.learnable.modspec_weights[0][0].at(2, 1));
}

TEST(Update, TransposedCopiesFollowTheQrStep) {
  testing::scratch_directory dir;
  // The QR step writes its script into the working directory, so the test moves into the scratch
  // directory first.
  const testing::scoped_working_directory inside(dir.path());
  // Three visible nodes under three top units make a square matrix, so the update goes through the
  // QR step. Copies transposed before that step would hold the old weights and fail the comparison
  // below.
  const architecture a = testing::make_architecture({3}, {{3}}, {2});
  parameter_set params(a, 2);
  testing::fill_parameters(params, 5);
  statistics_set change(a, 2);
  std::ostringstream info;
  update_parameters(params, change, a, ".", info);
  const matrix_view& w = params.learnable.modspec_weights[0][0];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(params.transposed.modspec_weights[0][0].at(c, r), w.at(r, c));
  }
}

// ---- QR step ---------------------------------------------------------------------

std::vector<double> test_matrix(const std::string& kind, int n, unsigned seed) {
  // The matrix is stored row by row, and the same kind, n and seed give the same matrix on each
  // run.
  std::vector<double> m(static_cast<size_t>(n) * n, 0.0);
  unsigned x = seed;
  auto next = [&] {
    // Unsigned arithmetic wraps, which the generator relies on. The upper 24 bits divided by 2^24
    // lie in [0, 1) and are mapped to [-1, 1]: a fraction of 0.75 becomes 0.25 * 2e6 = 500000 and
    // then 0.5.
    x = x * 1664525u + 1013904223u;
    return std::round((static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 2e6) / 1e6;  // six decimals
  };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double& v = m[static_cast<size_t>(i) * n + j];
      if (kind == "random") v = next();
      // The remainder is taken before the product, so the disturbance is 0, 1e-6 or 2e-6 and also
      // reaches the diagonal: entry (1, 1) is 1.000002.
      if (kind == "identity-like") v = (i == j ? 1.0 : 0.0) + (i + j) % 3 * 1e-6;
      if (kind == "permutation-like") v = (j == (i * 3 + 1) % n ? -1.0 : 0.0);
      // The last column is twice the first, apart from 1e-6 added in row 0, so the columns are
      // almost dependent. It reads column 0 of the same row, which the inner loop has already
      // filled.
      if (kind == "nearly rank-deficient")
        v = j == n - 1 ? m[static_cast<size_t>(i) * n] * 2 + (i == 0 ? 1e-6 : 0) : next();
    }
  }
  return m;
}

const char* const matrix_kinds[] = {"random", "identity-like", "permutation-like", "nearly rank-deficient"};

TEST(QrStep, QHasOrthonormalColumns) {
  for (const char* kind : matrix_kinds) {
    const int n = 7;
    // Columns of Q must be orthonormal however badly conditioned the input is, so the nearly
    // dependent kind gets the same tolerance as the others.
    const std::vector<double> q = householder_q(test_matrix(kind, n, 3), n);
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        double dot = 0;
        for (int i = 0; i < n; ++i) dot += q[static_cast<size_t>(i) * n + a] * q[static_cast<size_t>(i) * n + b];
        EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12) << kind << " " << a << " " << b;
      }
    }
  }
}

TEST(QrStep, NumbersAreWrittenAsRWritesThem) {
  // Values carry at most 15 significant digits, which turns 0.1 + 0.2 into 0.3, and take the
  // shorter of fixed and exponent form. "1e-04" is shorter than "0.0001", while 0.001 ties with
  // "1e-03" at five characters and stays fixed. Negative zero loses its sign.
  const std::pair<double, const char*> rows[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-0.5, "-0.5"},
      {1.0 / 3.0, "0.333333333333333"},
      {-0.70710678118654746, "-0.707106781186547"},
      {1.23456789e-5, "1.23456789e-05"},
      {0.0001, "1e-04"},
      {0.001, "0.001"},
      {123456.5, "123456.5"},
      {1e20, "1e+20"},
      {0.1 + 0.2, "0.3"},
  };
  for (const auto& [value, text] : rows) EXPECT_EQ(format_like_r(value), text) << value;
}

TEST(QrStep, ScriptEscapesThePathAsRStringLiterals) {
  // The path contains both kinds of quote and a backslash. The script puts it once in single and
  // once in double quotes, and in each literal only the enclosing quote and the backslash are
  // escaped.
  const std::string script = qr_script_text("out/it's \"x\"\\y");
  EXPECT_NE(script.find("\tx <- read.table('out/it\\'s \"x\"\\\\y/inmat.txt')\n"), std::string::npos);
  EXPECT_NE(script.find("write.table(Q,file=\"out/it's \\\"x\\\"\\\\y/outmat.txt\",row.names=FALSE,"
                        "col.names=FALSE,sep=\"\\t\")\n}\n"),
            std::string::npos);
  EXPECT_EQ(qr_script_text("o"),
            "qrdecomp <- function()\n{\n\tx <- read.table('o/inmat.txt')\n\tX <- as.matrix(x)\n\tQR <- qr(X)\n"
            "\tQ <- qr.Q(QR)\n\twrite.table(Q,file=\"o/outmat.txt\",row.names=FALSE,col.names=FALSE,sep=\"\\t\")\n}\n"
            "qrdecomp();\n");
}

TEST(QrStep, ReplacesOnlySquareTopMatricesAndWritesTheExchangeFiles) {
  testing::scratch_directory dir;
  const testing::scoped_working_directory inside(dir.path());
  // Modality 1: 4 visible nodes under a 4-unit top layer (square);
  // modality 2: 5 x 4 (not square).
  const architecture a = testing::make_architecture({4, 5}, {{4}, {4}}, {2});
  parameter_set params(a, 2);
  testing::fill_parameters(params, 12);
  // The 5 x 4 matrix is copied, all 20 values, before the step runs, so that the later comparison
  // can show it was left exactly as it was.
  const std::vector<double> untouched(params.learnable.modspec_weights[1][0].data,
                                      params.learnable.modspec_weights[1][0].data + 20);
  std::ostringstream info;
  std::filesystem::create_directory("out");
  perform_qr_decomposition_on_modspec_hidden(params, a, "out", info);
  // The message comes once, for the modality that is not square; the square one is replaced
  // without a word in the log.
  EXPECT_EQ(info.str(), "\nQR_decomposition is not possible\n");
  EXPECT_EQ(testing::split_lines(testing::read_text("out/inmat.txt")).size(), 4u);
  // The script goes to the working directory, while both matrix files go to the output directory
  // that it names.
  EXPECT_EQ(testing::read_text("qrdecomp.R"), qr_script_text("out"));
  EXPECT_EQ(testing::split_lines(testing::read_text("out/outmat.txt")).size(), 4u);
  const matrix_view& q = params.learnable.modspec_weights[0][0];
  for (int c = 0; c < 4; ++c) {
    double norm = 0;
    for (int r = 0; r < 4; ++r) norm += q.at(r, c) * q.at(r, c);
    EXPECT_NEAR(norm, 1.0, 1e-13);
  }
  EXPECT_EQ(std::vector<double>(params.learnable.modspec_weights[1][0].data,
                                params.learnable.modspec_weights[1][0].data + 20),
            untouched);
  // The step does not create the output directory: with it gone, the square matrix of modality 1
  // has nowhere to be written, and the call ends in error 49.
  std::filesystem::remove_all("out");
  EXPECT_EQ(error_of([&] { perform_qr_decomposition_on_modspec_hidden(params, a, "out", info); }),
            "49. ERROR input matrix file for qr decomposition not found..\n");
}

// The real R, run on the very script the program writes, must produce the
// same outmat.txt as the in-process decomposition.
TEST(QrStep, AgreesWithTheRInterpreter) {
  if (std::system("command -v R >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "R is not installed (Debian package r-base-core); the cross-check is skipped";
  }
  testing::scratch_directory dir;
  const testing::scoped_working_directory inside(dir.path());
  // The space in the name checks that the quoted paths in the script also work when R opens them.
  std::filesystem::create_directory("out dir");
  for (const char* kind : matrix_kinds) {
    const int n = 12;
    const architecture a = testing::make_architecture({n}, {{n}}, {2});
    parameter_set params(a, 1);
    const std::vector<double> m = test_matrix(kind, n, 17);
    std::copy(m.begin(), m.end(), params.learnable.modspec_weights[0][0].data);
    std::ostringstream info;
    perform_qr_decomposition_on_modspec_hidden(params, a, "out dir", info);
    const std::string ours = testing::read_text("out dir/outmat.txt");
    // Our result must be gone before R runs. If R then wrote nothing, the old file would otherwise
    // be compared with itself and pass.
    std::filesystem::remove("out dir/outmat.txt");
    ASSERT_EQ(std::system("R CMD BATCH qrdecomp.R >/dev/null 2>&1"), 0) << kind;
    const std::string theirs = testing::read_text("out dir/outmat.txt");
    // Same numbers within the last digits R prints; report the first difference.
    std::istringstream a_in(ours), b_in(theirs);
    double x, y, worst = 0;
    int count = 0;
    // The loop stops at the end of the shorter file or at text that is not a number. The count of
    // 144 below is therefore needed: with nothing read, worst would stay 0 and pass its own check.
    while (a_in >> x && b_in >> y) {
      worst = std::max(worst, std::fabs(x - y));
      ++count;
    }
    EXPECT_EQ(count, n * n) << kind;
    EXPECT_LT(worst, 1e-13) << kind << ": largest difference from R's Q";
    // For the random matrix the two files must match character for character, which also covers
    // number format and separators; the other kinds are held to the numeric bound alone.
    if (std::string(kind) == "random") {
      EXPECT_EQ(ours, theirs) << "R's text differs for " << kind;
    }
  }
}

}  // namespace
}  // namespace zornak
