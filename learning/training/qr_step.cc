#include "qr_step.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include "error.h"
#include "text_io.h"

namespace zornak {

namespace {

// The level-1 routines in the reference BLAS's summation order.
double nrm2(int n, const double* x) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += x[i] * x[i];
  return std::sqrt(sum);
}

double dot(int n, const double* x, const double* y) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

// dot(n, v, columns[k]) for k < count, computed side by side; each sum runs
// in row order, exactly as one dot product at a time.
void dot_columns(int n, const double* v, double* const* columns, int count, double* sums) {
  if (count == 4) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int i = 0; i < n; ++i) {
      s0 += v[i] * columns[0][i];
      s1 += v[i] * columns[1][i];
      s2 += v[i] * columns[2][i];
      s3 += v[i] * columns[3][i];
    }
    sums[0] = s0, sums[1] = s1, sums[2] = s2, sums[3] = s3;
    return;
  }
  for (int k = 0; k < count; ++k) sums[k] = dot(n, v, columns[k]);
}

void axpy(int n, double a, const double* x, double* y) {
  for (int i = 0; i < n; ++i) y[i] = y[i] + a * x[i];
}

std::string escape_r_literal(const std::string& text, char quote) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == quote) escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

}  // namespace

std::vector<double> householder_q(const std::vector<double>& matrix, int n, int* rank) {
  const int p = n;
  const double tol = 1e-7;
  // Column-major working copy, 1-based accessors as in the Fortran original.
  std::vector<double> x(static_cast<size_t>(n) * p);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < p; ++j) x[static_cast<size_t>(j) * n + i] = matrix[static_cast<size_t>(i) * p + j];
  }
  auto X = [&](int i, int j) -> double& { return x[static_cast<size_t>(j - 1) * n + (i - 1)]; };
  std::vector<double> qraux(p + 1), norm_now(p + 1), norm_original(p + 1);

  for (int j = 1; j <= p; ++j) {
    qraux[j] = nrm2(n, &X(1, j));
    norm_now[j] = qraux[j];
    norm_original[j] = qraux[j] == 0.0 ? 1.0 : qraux[j];
  }
  const int lup = std::min(n, p);
  int k = p + 1;
  for (int l = 1; l <= lup; ++l) {
    // Move columns whose norm has fallen below tol times the original to the
    // right edge, until a non-negligible one is at l.
    while (!(l >= k || qraux[l] >= norm_original[l] * tol)) {
      for (int i = 1; i <= n; ++i) {
        const double t = X(i, l);
        for (int j = l + 1; j <= p; ++j) X(i, j - 1) = X(i, j);
        X(i, p) = t;
      }
      const double t = qraux[l], tt = norm_now[l], ttt = norm_original[l];
      for (int j = l + 1; j <= p; ++j) {
        qraux[j - 1] = qraux[j];
        norm_now[j - 1] = norm_now[j];
        norm_original[j - 1] = norm_original[j];
      }
      qraux[p] = t;
      norm_now[p] = tt;
      norm_original[p] = ttt;
      --k;
    }
    if (l == n) break;  // no reflector for the last row

    double nrmxl = nrm2(n - l + 1, &X(l, l));
    if (nrmxl == 0.0) continue;
    if (X(l, l) != 0.0) nrmxl = std::copysign(std::fabs(nrmxl), X(l, l));
    const double scale = 1.0 / nrmxl;
    for (int i = l; i <= n; ++i) X(i, l) = scale * X(i, l);
    X(l, l) = 1.0 + X(l, l);
    // The reflector applied to the columns on the right, four at a time:
    // each column keeps its own dot product in row order.
    const int length = n - l + 1;
    const double* v = &X(l, l);
    for (int j = l + 1; j <= p; j += 4) {
      const int count = std::min(4, p - j + 1);
      double* columns[4];
      for (int c = 0; c < count; ++c) columns[c] = &X(l, j + c);
      double t[4];
      dot_columns(length, v, columns, count, t);
      for (int c = 0; c < count; ++c) axpy(length, -t[c] / v[0], v, columns[c]);
      for (int c = 0; c < count; ++c) {
        const int column = j + c;
        if (qraux[column] == 0.0) continue;
        const double ratio = std::fabs(X(l, column)) / qraux[column];
        const double remaining = std::max(1.0 - ratio * ratio, 0.0);
        if (std::fabs(remaining) < 1e-6) {
          qraux[column] = nrm2(n - l, &X(l + 1, column));
          norm_now[column] = qraux[column];
        } else {
          qraux[column] = qraux[column] * std::sqrt(remaining);
        }
      }
    }
    qraux[l] = X(l, l);
    X(l, l) = -nrmxl;
  }
  k = std::min(k - 1, n);
  if (rank != nullptr) *rank = k;

  // qr.Q: the reflectors 1..min(k, n-1), applied last to first to each column
  // of the identity.
  const int ju = std::min(k, n - 1);
  std::vector<double> columns_of_q(static_cast<size_t>(n) * n, 0.0);  // column-major
  for (int c = 0; c < n; ++c) columns_of_q[static_cast<size_t>(c) * n + c] = 1.0;
  for (int j = ju; j >= 1; --j) {
    if (qraux[j] == 0.0) continue;
    const double diagonal = X(j, j);
    X(j, j) = qraux[j];
    const int length = n - j + 1;
    const double* v = &X(j, j);
    for (int first = 0; first < n; first += 4) {
      const int count = std::min(4, n - first);
      double* columns[4];
      for (int c = 0; c < count; ++c) columns[c] = &columns_of_q[static_cast<size_t>(first + c) * n + (j - 1)];
      double t[4];
      dot_columns(length, v, columns, count, t);
      for (int c = 0; c < count; ++c) axpy(length, -t[c] / v[0], v, columns[c]);
    }
    X(j, j) = diagonal;
  }
  std::vector<double> q(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < n; ++c) q[static_cast<size_t>(i) * n + c] = columns_of_q[static_cast<size_t>(c) * n + i];
  }
  return q;
}

void append_like_r(std::string& out, double value) {
  if (value == 0.0) {
    out.push_back('0');
    return;
  }
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "NA" : (value > 0 ? "Inf" : "-Inf");
    return;
  }
  // Rounded to 15 significant digits: d.dddddddddddddde[+-]XX. The shortest
  // form keeps the digits up to the last non-zero one.
  char scientific[48];
  const char* end =
      std::to_chars(scientific, scientific + sizeof scientific, std::fabs(value), std::chars_format::scientific, 14)
          .ptr;
  const char* e = std::find(static_cast<const char*>(scientific), end, 'e');
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  char digits[16];
  int significant = 0;
  for (const char* c = scientific; c < e; ++c) {
    if (*c != '.') digits[significant++] = *c;
  }
  while (significant > 1 && digits[significant - 1] == '0') --significant;

  const int negative = value < 0 ? 1 : 0;
  const int right = std::max(0, significant - exponent - 1);
  const int left = exponent >= 0 ? exponent + 1 : 1;
  const int fixed_width = negative + left + (right > 0 ? right + 1 : 0);
  const int scientific_width =
      negative + (significant > 1 ? significant + 1 : significant) + (std::abs(exponent) >= 100 ? 5 : 4);
  if (negative) out.push_back('-');
  if (fixed_width <= scientific_width) {
    // The same digits with the point moved: what "%.*f" prints with `right` decimals.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<size_t>(significant));
    } else {
      for (int i = 0; i <= exponent; ++i) out.push_back(i < significant ? digits[i] : '0');
      if (right > 0) {
        out.push_back('.');
        out.append(digits + exponent + 1, static_cast<size_t>(right));
      }
    }
  } else {
    out.push_back(digits[0]);
    if (significant > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(significant - 1));
    }
    out.append(e, end);  // to_chars writes at least two exponent digits, as C and R do
  }
}

std::string format_like_r(double value) {
  std::string text;
  append_like_r(text, value);
  return text;
}

std::string qr_script_text(const std::string& output_path) {
  const std::string single_quoted = escape_r_literal(output_path, '\'');
  const std::string double_quoted = escape_r_literal(output_path, '"');
  return "qrdecomp <- function()\n{\n"
         "\tx <- read.table('" +
         single_quoted +
         "/inmat.txt')\n"
         "\tX <- as.matrix(x)\n"
         "\tQR <- qr(X)\n"
         "\tQ <- qr.Q(QR)\n"
         "\twrite.table(Q,file=\"" +
         double_quoted +
         "/outmat.txt\",row.names=FALSE,col.names=FALSE,sep=\"\\t\")\n}\n"
         "qrdecomp();\n";
}

void perform_qr_decomposition_on_modspec_hidden(learnable_arrays& params, const architecture& arch,
                                                const std::string& output_path, std::ostream& info) {
  const std::string input_path = output_path + "/inmat.txt";
  const std::string output_file = output_path + "/outmat.txt";
  for (int m = 0; m < arch.modalities; ++m) {
    const matrix_view& weights = params.modspec_weights[m][arch.top(m)];
    if (weights.rows != weights.cols) {
      info << "\nQR_decomposition is not possible\n";
      continue;
    }
    const int n = weights.rows;

    // The matrix as R reads it: every value rounded to six decimals.
    text_writer in_text;
    std::vector<double> rounded(static_cast<size_t>(n) * n);
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        const size_t start = in_text.text().size();
        in_text.put_fixed6(weights.at(a, b));
        std::from_chars(in_text.text().data() + start, in_text.text().data() + in_text.text().size(),
                        rounded[static_cast<size_t>(a) * n + b]);
        in_text.put('\t');
      }
      in_text.put('\n');
    }
    if (!write_file(input_path, in_text.text())) {
      fail("49. ERROR input matrix file for qr decomposition not found..\n");
    }
    if (!write_file("qrdecomp.R", qr_script_text(output_path))) fail("51. ERROR qr decomposition file not found..\n");

    const std::vector<double> q = householder_q(rounded, n);
    std::string out_text;
    out_text.reserve(static_cast<size_t>(n) * n * 20);
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        const size_t start = out_text.size();
        append_like_r(out_text, q[static_cast<size_t>(a) * n + b]);
        // The weight gets the value as read back from R's text.
        std::from_chars(out_text.data() + start, out_text.data() + out_text.size(), weights.at(a, b));
        out_text.push_back(b + 1 < n ? '\t' : '\n');
      }
    }
    if (!write_file(output_file, out_text)) {
      fail("52. ERROR output matrix file for qr decomposition not found..\n");
    }
  }
}

}  // namespace zornak
