// Orthonormalization of the square weight matrix under each top
// modality-specific layer: the matrix is replaced by the Q factor of its QR
// decomposition, the one R's default qr() computes. The step keeps the
// exchange files an R script would use: "<out>/inmat.txt", "qrdecomp.R" in the
// working directory, and "<out>/outmat.txt".
#pragma once

#include <iosfwd>
#include <string>

#include "core/layout.h"

namespace zornak {

class thread_team;

// The script "qrdecomp.R" for the output path, the path written as R string
// literals (backslashes and the enclosing quote character escaped).
[[nodiscard]] std::string qr_script_text(const std::string& output_path);

// For every modality whose top layer is fed by a square matrix: writes
// "<out>/inmat.txt" and "qrdecomp.R", computes Q of the matrix as R reads it
// (six decimals), writes "<out>/outmat.txt" as R writes it and puts those
// values (15 significant digits) into the weights. Other modalities print
// "\nQR_decomposition is not possible\n". Messages 49, 51, 52. The transposed
// copies of the weights are refreshed at the end. With a team, the
// modalities' decompositions run side by side; the files are written in
// modality order all the same.
void perform_qr_decomposition_on_modspec_hidden(parameter_set& params, const architecture& arch,
                                                const std::string& output_path, std::ostream& info,
                                                thread_team* team = nullptr);

// How the QR step reaches Q: through the text R would read and write (the
// weights rounded to six decimals, Q to fifteen significant digits, the three
// exchange files written; the specified rule), or in binary from the weights
// as they stand, with no text and no file (the sampled rule).
enum class qr_exchange { r_text, binary };

// The QR step in either form. The binary form computes Q by the library's
// blocked Householder QR (the same reflections up to roundings, without the
// limited column pivoting of R's, which only moves columns whose norm has
// fallen below 1e-7 of their own) and prints the same lines.
void orthonormalize_top_matrices(parameter_set& params, const architecture& arch, qr_exchange form,
                                 const std::string& output_path, std::ostream& info, thread_team* team = nullptr);

}  // namespace zornak
