/*
 * Replaces the square weight matrix under each modality's top layer by the Q factor of its QR
 * decomposition; a matrix that is not square stays as it is. The values pass through text both
 * before and after the computation, so the weights end up equal to the numbers in the written
 * files, not to the full-precision result. The factor itself comes from householder_q in this
 * process; the R script is written but not run here.
 */
#include "qr_step.h"

#include <charconv>
#include <ostream>

#include "error.h"
#include "householder_qr.h"
#include "r_number_format.h"
#include "text_io.h"

namespace zornak {

namespace {

// Puts a backslash before each backslash and each enclosing quote, so that a quote in the path
// does not end the R literal early; the other kind of quote stays bare.
std::string escape_r_literal(const std::string& text, char quote) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == quote) escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

}  // namespace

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

void perform_qr_decomposition_on_modspec_hidden(parameter_set& params, const architecture& arch,
                                                const std::string& output_path, std::ostream& info) {
  const std::string input_path = output_path + "/inmat.txt";
  const std::string output_file = output_path + "/outmat.txt";
  for (int m = 0; m < arch.modalities; ++m) {
    const matrix_view& weights = params.learnable.modspec_weights[m][arch.top(m)];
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
        // An offset is kept, not a pointer, because appending may move the buffer. Parsing from it
        // turns 0.12345678 into 0.123457.
        const size_t start = in_text.text().size();
        in_text.put_fixed6(weights.at(a, b));
        std::from_chars(in_text.text().data() + start, in_text.text().data() + in_text.text().size(),
                        rounded[static_cast<size_t>(a) * n + b]);
        in_text.put('\t');
      }
      in_text.put('\n');
    }
    // Every square modality writes to the same paths, so the files end up holding the last one's
    // matrices.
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
  // The weights were changed in place, so their transposed copies are stale until this call.
  params.refresh_transposed();
}

}  // namespace zornak
