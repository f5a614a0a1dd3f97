// Orthonormalization of the square weight matrix under each top
// modality-specific layer: the matrix is replaced by the Q factor of its QR
// decomposition, the one R's default qr() computes.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "layout.h"

namespace zornak {

// Q (n x n, row-major) of the QR decomposition of a row-major n x n matrix by
// R's default method: LINPACK Householder reflections (dqrdc2) with limited
// column pivoting at tolerance 1e-7, Q formed by applying the reflectors, last
// to first, to the columns of the identity (qr.Q). Also returns the rank.
std::vector<double> householder_q(const std::vector<double>& matrix, int n, int* rank = nullptr);

// A number as R's write.table writes it: 15 significant digits at most,
// trailing zeros dropped, fixed or scientific notation whichever is narrower.
std::string format_like_r(double value);
void append_like_r(std::string& out, double value);

// The script "qrdecomp.R" for the output path, the path written as R string
// literals (backslashes and the enclosing quote character escaped).
std::string qr_script_text(const std::string& output_path);

// For every modality whose top layer is fed by a square matrix: writes
// "<out>/inmat.txt" and "qrdecomp.R", computes Q of the matrix as R reads it
// (six decimals), writes "<out>/outmat.txt" as R writes it and puts those
// values (15 significant digits) into the weights. Other modalities print
// "\nQR_decomposition is not possible\n". Messages 49, 51, 52. The caller
// refreshes the transposed weights.
void perform_qr_decomposition_on_modspec_hidden(learnable_arrays& params, const architecture& arch,
                                                const std::string& output_path, std::ostream& info);

}  // namespace zornak
