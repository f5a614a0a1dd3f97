// Softmax regression of class labels on feature vectors: the class layer of
// the model fitted to the hidden states it sees.
#pragma once

#include <vector>

#include "model/library_products.h"

namespace zornak {

class thread_team;

struct softmax_regression {
  std::vector<double> weights;  // features x classes, row-major
  std::vector<double> bias;     // classes
  double loss = 0;              // mean cross-entropy plus the penalty, at the end
  int iterations = 0;
};

// Minimizes the mean cross-entropy of the labels (0-based) under
// softmax(bias + weights' * feature row) plus penalty / 2 times the sum of
// the squared weights (the biases are not penalized), by limited-memory BFGS
// from zero, for at most max_iterations steps. Deterministic.
//
// The objective's products go through the library's GEMM (the scores in
// fixed blocks of rows, the gradient in output blocks shared among the team;
// the same bytes for any team), or row by row through the row kernels.
softmax_regression fit_softmax_regression(const std::vector<double>& features, int feature_count,
                                          const std::vector<int>& labels, int classes, double penalty,
                                          int max_iterations, product_kernels products = product_kernels::library,
                                          thread_team* team = nullptr);

// Class scores (bias + weights' * row) for one feature row.
void softmax_regression_scores(const softmax_regression& fit, int feature_count, int classes, const double* row,
                               double* scores);

}  // namespace zornak
