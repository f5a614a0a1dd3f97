/*
 * Orthonormalizes the square top matrices in one of two forms, picked by
 * orthonormalize_top_matrices. The text form prints the weights, parses them back, runs
 * householder_q on the parsed values and reads the new weights from the printed Q; the binary form
 * hands the weights straight to the library routine. In both, the computing may be spread over a
 * team, while files and messages wait until it has finished and come from the calling thread in
 * modality order. The transposed copies are refreshed last.
 */
#include "training/qr_step.h"

#include <charconv>
#include <ostream>
#include <vector>

#include "core/error.h"
#include "core/text_io.h"
#include "model/kernels.h"
#include "model/thread_team.h"
#include "training/householder_qr.h"
#include "training/r_number_format.h"

namespace zornak {

namespace {

// The quote to escape depends on the enclosing literal: for the path a'b the single-quoted form
// gives a\'b and the double-quoted form leaves it alone.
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

namespace {

// What the step computes for one modality before anything is written: kept
// from batch to batch so that the step allocates nothing once sized.
struct modality_qr {
  // Set afresh on every call, since the buffers outlive a call and their texts may come from an
  // earlier one.
  bool square = false;
  text_writer in_text;  // "inmat.txt"
  std::vector<double> rounded;
  std::vector<double> q;
  std::string out_text;  // "outmat.txt"
};

// The matrix as R reads it (every value rounded to six decimals), its Q as R
// writes it, and the weights replaced by the values of that text.
void orthonormalize(matrix_view& weights, modality_qr& work) {
  const int n = weights.rows;
  const size_t values = static_cast<size_t>(n) * static_cast<size_t>(n);
  work.in_text.clear();
  work.rounded.resize(values);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      const size_t start = work.in_text.text().size();
      work.in_text.put_fixed6(weights.at(a, b));
      // Parsing the text just printed gives the value R would read: a weight of 0.12345678 prints
      // as 0.123457, and that enters the decomposition.
      std::from_chars(work.in_text.text().data() + start, work.in_text.text().data() + work.in_text.text().size(),
                      work.rounded[static_cast<size_t>(a) * static_cast<size_t>(n) + static_cast<size_t>(b)]);
      work.in_text.put('\t');
    }
    work.in_text.put('\n');
  }

  householder_q(work.rounded.data(), n, work.q);
  std::string& out_text = work.out_text;
  out_text.clear();
  // A size estimate: an entry such as -0.123456789012345 takes 18 characters and its separator one
  // more; longer entries only make the string grow.
  out_text.reserve(values * 20);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      const size_t start = out_text.size();
      append_like_r(out_text, work.q[static_cast<size_t>(a) * static_cast<size_t>(n) + static_cast<size_t>(b)]);
      // The weight gets the value as read back from R's text.
      std::from_chars(out_text.data() + start, out_text.data() + out_text.size(), weights.at(a, b));
      out_text.push_back(b + 1 < n ? '\t' : '\n');
    }
  }
}

}  // namespace

void perform_qr_decomposition_on_modspec_hidden(parameter_set& params, const architecture& arch,
                                                const std::string& output_path, std::ostream& info, thread_team* team) {
  thread_local std::vector<modality_qr> buffers;
  // A thread_local named inside the lambda would mean the running thread's own vector, not the one
  // sized here; this reference pins the caller's.
  std::vector<modality_qr>& work = buffers;  // the caller's, also when team members use it
  if (work.size() < static_cast<size_t>(arch.modalities)) work.resize(static_cast<size_t>(arch.modalities));
  std::vector<int> square;
  for (int m = 0; m < arch.modalities; ++m) {
    const matrix_view& weights = params.learnable.modspec_weights[m][arch.top(m)];
    work[static_cast<size_t>(m)].square = weights.rows == weights.cols;
    if (work[static_cast<size_t>(m)].square) square.push_back(m);
  }
  // The modalities' decompositions side by side, then the files in order.
  auto one = [&](int k) {
    // k counts square modalities only: with squares at modalities 0 and 2, k = 1 is modality 2.
    // Each k has its own buffer, so the runs need no lock for their scratch.
    const int m = square[static_cast<size_t>(k)];
    orthonormalize(params.learnable.modspec_weights[m][arch.top(m)], work[static_cast<size_t>(m)]);
  };
  if (team != nullptr) {
    team->run(static_cast<int>(square.size()), one);
  } else {
    for (int k = 0; k < static_cast<int>(square.size()); ++k) one(k);
  }

  const std::string input_path = output_path + "/inmat.txt";
  const std::string output_file = output_path + "/outmat.txt";
  // The weights already hold Q here, so the input file must come from the text saved before the
  // decomposition. The file names are the same for every modality, which is why writing stays out
  // of the parallel part.
  for (int m = 0; m < arch.modalities; ++m) {
    const modality_qr& done = work[static_cast<size_t>(m)];
    if (!done.square) {
      info << "\nQR_decomposition is not possible\n";
      continue;
    }
    if (!write_file(input_path, done.in_text.text())) {
      fail("49. ERROR input matrix file for qr decomposition not found..\n");
    }
    if (!write_file("qrdecomp.R", qr_script_text(output_path))) fail("51. ERROR qr decomposition file not found..\n");
    if (!write_file(output_file, done.out_text)) {
      fail("52. ERROR output matrix file for qr decomposition not found..\n");
    }
  }
  params.refresh_transposed();
}

void orthonormalize_top_matrices(parameter_set& params, const architecture& arch, qr_exchange form,
                                 const std::string& output_path, std::ostream& info, thread_team* team) {
  if (form == qr_exchange::r_text) {
    // The text form refreshes the transposed copies itself, so nothing below is needed.
    perform_qr_decomposition_on_modspec_hidden(params, arch, output_path, info, team);
    return;
  }
  std::vector<int> square;
  for (int m = 0; m < arch.modalities; ++m) {
    const matrix_view& weights = params.learnable.modspec_weights[m][arch.top(m)];
    if (weights.rows == weights.cols) square.push_back(m);
  }
  auto one = [&](int k) {
    const int m = square[static_cast<size_t>(k)];
    matrix_view& weights = params.learnable.modspec_weights[m][arch.top(m)];
    // Q overwrites the weights in place, so this form keeps no buffers between batches.
    library_orthonormal_q(weights.data, weights.rows);
  };
  if (team != nullptr) {
    team->run(static_cast<int>(square.size()), one);
  } else {
    for (int k = 0; k < static_cast<int>(square.size()); ++k) one(k);
  }
  for (int m = 0; m < arch.modalities; ++m) {
    const matrix_view& weights = params.learnable.modspec_weights[m][arch.top(m)];
    if (weights.rows != weights.cols) info << "\nQR_decomposition is not possible\n";
  }
  params.refresh_transposed();
}

}  // namespace zornak
