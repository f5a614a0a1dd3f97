// The Q factor of a square weight matrix, for the layers that the learning
// program keeps orthonormal (the square matrix under a top modality-specific
// layer).
#pragma once

#include "learning/model/layout.h"

namespace zornak {

// Replaces the n x n matrix by the Q factor of its Householder QR
// decomposition, with the learning program's sign conventions: reflector l
// maps column l onto -sign(x_ll) times its norm, the last column gets no
// reflector, and Q is the reflectors applied, last to first, to the columns
// of the identity. Columns are not pivoted (a matrix of full rank needs none).
//
// For a matrix with orthonormal columns the factor is the matrix itself up to
// the signs of its columns, and the factor of the factor is the factor: a
// matrix written after this step comes back unchanged from the learning
// program's own QR step (up to the six decimals of the parameter file).
void replace_by_q_factor(const matrix_view& square);

}  // namespace zornak
