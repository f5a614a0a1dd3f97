/*
 * Fits a softmax classifier with a squared penalty on its weights by L-BFGS, and scores single
 * rows with the result. The fitting loop holds parameters and gradient as flat vectors and asks
 * the objective for both loss and gradient at every trial point. The objective goes through the
 * row kernels or the library, then adds the penalty. Accepted steps feed a short history of
 * curvature pairs, from which the next direction is built.
 */
#include "pretraining/class_fit.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>

#include "model/kernels.h"
#include "model/thread_team.h"

namespace zornak {

namespace {

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

size_t size(int n) { return static_cast<size_t>(n); }

// The rows whose scores one library call computes: a fixed number, so that
// the calls, and with them every rounding, are the same for any team.
constexpr int score_rows = 256;

// theta = weights (D x C) followed by the C biases.
struct objective {
  // Row-major, one row of D values per label. The objective keeps references, so the caller's
  // vectors must outlive it.
  const std::vector<double>& features;
  int D;
  const std::vector<int>& labels;
  int C;
  double penalty;
  product_kernels products;
  thread_team* team;
  // The library's scratch: the scores of every row, then p - one-hot; the
  // cross-entropy of every row.
  mutable std::vector<double> scores, row_loss;

  double operator()(const std::vector<double>& theta, std::vector<double>& gradient) const {
    std::fill(gradient.begin(), gradient.end(), 0.0);
    // Both paths add into the gradient, hence the fill above. They compute the same formula, but
    // their roundings can differ.
    const double loss = products == product_kernels::library ? by_blocks(theta, gradient) : by_rows(theta, gradient);
    return add_penalty(theta, gradient, loss);
  }

  // The mean cross-entropy and its gradient, row by row.
  double by_rows(const std::vector<double>& theta, std::vector<double>& gradient) const {
    const int S = static_cast<int>(labels.size());
    const matrix_view weights{const_cast<double*>(theta.data()), D, C};
    matrix_view weight_gradient{gradient.data(), D, C};
    const double* bias = theta.data() + static_cast<size_t>(D) * C;
    double* bias_gradient = gradient.data() + static_cast<size_t>(D) * C;
    std::vector<double> p(static_cast<size_t>(C));
    double loss = 0;
    for (int i = 0; i < S; ++i) {
      const double* row = features.data() + static_cast<size_t>(i) * D;
      std::copy(bias, bias + C, p.begin());
      add_weighted_rows(p.data(), weights, row);
      // With the largest score subtracted, every exponent is at most 0 and the sum at least 1, so
      // large scores can not overflow: 1000 and 998 become 1 and about 0.135.
      const double top = *std::max_element(p.begin(), p.end());
      double sum = 0;
      for (double& v : p) sum += (v = std::exp(v - top));
      // A label's probability that underflows to 0 makes the loss infinite; the line search
      // rejects such a point.
      loss -= std::log(p[labels[i]] / sum);
      for (double& v : p) v /= sum;
      // For p = (0.7, 0.2, 0.1) and label 1 this leaves (0.7, -0.8, 0.1), the gradient with
      // respect to the scores. Labels must lie in [0, C).
      p[labels[i]] -= 1.0;
      add_outer_product(weight_gradient, row, p.data());
      for (int c = 0; c < C; ++c) bias_gradient[c] += p[c];
    }
    const double scale = 1.0 / S;
    for (double& g : gradient) g *= scale;
    return loss * scale;
  }

  // The same through the library: the scores of every row, the softmax's
  // gradient with respect to them (p - one-hot), then the weights' gradient
  // as one product and the sums over the rows in their order.
  double by_blocks(const std::vector<double>& theta, std::vector<double>& gradient) const {
    const int S = static_cast<int>(labels.size());
    const matrix_view weights{const_cast<double*>(theta.data()), D, C};
    const double* bias = theta.data() + size(D) * size(C);
    scores.resize(size(S) * size(C));
    row_loss.resize(size(S));
    // Each block writes only its own rows of scores and row_loss, so blocks can run side by side.
    auto score_block = [&](int block) {
      const int first = block * score_rows, last = std::min(S, first + score_rows);
      double* p = scores.data() + size(first) * size(C);
      // The product adds to what is there, so the biases must be in place first.
      for (int i = first; i < last; ++i) std::copy(bias, bias + C, scores.data() + size(i) * size(C));
      // No team is passed on: this may already be running as a chunk of the team's job, and the
      // team holds one job at a time.
      library_product(p, size(C), weights, features.data() + size(first) * size(D), size(D), last - first, nullptr);
      for (int i = first; i < last; ++i) {
        double* row = scores.data() + size(i) * size(C);
        const double top = *std::max_element(row, row + C);
        double sum = 0;
        for (int c = 0; c < C; ++c) sum += (row[c] = std::exp(row[c] - top));
        row_loss[size(i)] = -std::log(row[labels[size(i)]] / sum);
        for (int c = 0; c < C; ++c) row[c] /= sum;
        row[labels[size(i)]] -= 1.0;
      }
    };
    // 600 rows give blocks of 256, 256 and 88.
    const int blocks = (S + score_rows - 1) / score_rows;
    if (team == nullptr || team->size() == 1 || blocks < 2) {
      for (int k = 0; k < blocks; ++k) score_block(k);
    } else {
      team->run(blocks, score_block);
    }
    // Summed only after all blocks are done, in row order, so the total does not depend on which
    // member finished first.
    double loss = 0;
    for (double l : row_loss) loss += l;
    matrix_view weight_gradient{gradient.data(), D, C};
    library_outer_products(weight_gradient, {const_cast<double*>(features.data()), S, D}, {scores.data(), S, C}, S,
                           team);
    double* bias_gradient = gradient.data() + size(D) * size(C);
    for (int i = 0; i < S; ++i) {
      for (int c = 0; c < C; ++c) bias_gradient[c] += scores[size(i) * size(C) + size(c)];
    }
    const double scale = 1.0 / S;
    for (double& g : gradient) g *= scale;
    return loss * scale;
  }

  double add_penalty(const std::vector<double>& theta, std::vector<double>& gradient, double loss) const {
    // The biases after the weights are not penalized. The penalty comes after the division by S,
    // so it does not shrink as rows are added.
    const size_t weight_count = static_cast<size_t>(D) * C;
    for (size_t k = 0; k < weight_count; ++k) {
      loss += 0.5 * penalty * theta[k] * theta[k];
      gradient[k] += penalty * theta[k];
    }
    return loss;
  }
};

}  // namespace

softmax_regression fit_softmax_regression(const std::vector<double>& features, int feature_count,
                                          const std::vector<int>& labels, int classes, double penalty,
                                          int max_iterations, product_kernels products, thread_team* team) {
  const objective f{features, feature_count, labels, classes, penalty, products, team, {}, {}};
  // 3 features and 2 classes give 8 values: 6 weights, then 2 biases.
  const size_t n = static_cast<size_t>(feature_count + 1) * classes;
  std::vector<double> theta(n, 0.0), gradient(n), next(n), next_gradient(n), direction(n);
  double loss = f(theta, gradient);
  // The last pairs of steps s and gradient changes y, newest last.
  std::deque<std::vector<double>> steps, changes;
  std::deque<double> curvatures;  // 1 / (y's)
  const int memory = 10;
  int iteration = 0;
  for (; iteration < max_iterations; ++iteration) {
    double largest = 0;
    for (double g : gradient) largest = std::max(largest, std::fabs(g));
    if (largest < 1e-7) break;
    // Two-loop recursion: direction = -H * gradient.
    direction = gradient;
    std::vector<double> alpha(steps.size());
    // Newest pair to oldest; each alpha is kept for the second loop, which runs the other way.
    for (size_t k = steps.size(); k-- > 0;) {
      alpha[k] = curvatures[k] * dot(steps[k], direction);
      for (size_t i = 0; i < n; ++i) direction[i] -= alpha[k] * changes[k][i];
    }
    if (!steps.empty()) {
      // The newest pair sets the scale of the initial inverse Hessian. It is positive because only
      // pairs with y's above 1e-12 are stored.
      const double gamma = dot(steps.back(), changes.back()) / dot(changes.back(), changes.back());
      for (double& d : direction) d *= gamma;
    }
    for (size_t k = 0; k < steps.size(); ++k) {
      const double beta = curvatures[k] * dot(changes[k], direction);
      for (size_t i = 0; i < n; ++i) direction[i] += (alpha[k] - beta) * steps[k][i];
    }
    for (double& d : direction) d = -d;
    double slope = dot(gradient, direction);
    // Written as a negation so that a NaN slope also resets the history.
    if (!(slope < 0)) {  // not a descent direction: start again from the gradient
      steps.clear();
      changes.clear();
      curvatures.clear();
      for (size_t i = 0; i < n; ++i) direction[i] = -gradient[i];
      slope = dot(gradient, direction);
    }
    // Backtracking until the sufficient decrease condition holds.
    double step = steps.empty() ? 1.0 / std::max(1.0, std::sqrt(-slope)) : 1.0;
    double next_loss = 0;
    bool accepted = false;
    for (int halving = 0; halving < 40; ++halving, step *= 0.5) {
      for (size_t i = 0; i < n; ++i) next[i] = theta[i] + step * direction[i];
      next_loss = f(next, next_gradient);
      // With loss 2, slope -1 and step 0.5 the new loss must be at most 1.99995.
      if (std::isfinite(next_loss) && next_loss <= loss + 1e-4 * step * slope) {
        accepted = true;
        break;
      }
    }
    // theta, gradient and loss still belong to the last accepted point, which is what gets
    // returned.
    if (!accepted) break;
    std::vector<double> s(n), y(n);
    for (size_t i = 0; i < n; ++i) {
      s[i] = next[i] - theta[i];
      y[i] = next_gradient[i] - gradient[i];
    }
    const double ys = dot(y, s);
    // A pair without clearly positive curvature would spoil the descent property of later
    // directions, so it is skipped and the history stays as it was.
    if (ys > 1e-12) {
      steps.push_back(std::move(s));
      changes.push_back(std::move(y));
      curvatures.push_back(1.0 / ys);
      // The three deques share one index and must shrink together.
      if (static_cast<int>(steps.size()) > memory) {
        steps.pop_front();
        changes.pop_front();
        curvatures.pop_front();
      }
    }
    // Taken before loss is overwritten below.
    const double decrease = loss - next_loss;
    // The old buffers become scratch that the next evaluation overwrites.
    theta.swap(next);
    gradient.swap(next_gradient);
    loss = next_loss;
    if (decrease <= 1e-12 * std::max(1.0, std::fabs(loss))) {
      // The break skips the loop's own increment, and this step was accepted, so it is counted
      // here.
      ++iteration;
      break;
    }
  }
  softmax_regression fit;
  fit.weights.assign(theta.begin(), theta.begin() + static_cast<long>(feature_count) * classes);
  fit.bias.assign(theta.begin() + static_cast<long>(feature_count) * classes, theta.end());
  fit.loss = loss;
  fit.iterations = iteration;
  return fit;
}

void softmax_regression_scores(const softmax_regression& fit, int feature_count, int classes, const double* row,
                               double* scores) {
  // Biases first, then the weighted row on top. The results are raw scores, not probabilities, and
  // `scores` needs room for one value per class.
  std::copy(fit.bias.begin(), fit.bias.end(), scores);
  add_weighted_rows(scores, {const_cast<double*>(fit.weights.data()), feature_count, classes}, row);
}

}  // namespace zornak
