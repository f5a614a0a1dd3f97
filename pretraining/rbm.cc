#include "pretraining/rbm.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "core/error.h"
#include "model/kernels.h"
#include "model/thread_team.h"
#include "training/householder_qr.h"

namespace zornak {

namespace {

double sigmoid(double z) { return 1 / (1 + std::exp(-z)); }

// The kernels only read the weights through this view.
const matrix_view weights_of(const rbm& machine) {
  return {const_cast<double*>(machine.weights.data()), machine.visible, machine.hidden};
}

// out[u] = sigmoid(bias[u] + sum over r of W[r][u] * in[r])
void up(const rbm& machine, const double* in, double* out) {
  std::copy(machine.hidden_bias.begin(), machine.hidden_bias.end(), out);
  add_weighted_rows(out, weights_of(machine), in);
  for (int u = 0; u < machine.hidden; ++u) out[u] = sigmoid(out[u]);
}

// out[r] = sigmoid(bias[r] + sum over u of W[r][u] * in[u])
void down(const rbm& machine, const double* in, double* out) {
  for (int r = 0; r < machine.visible; ++r) {
    const double* row = machine.weights.data() + static_cast<size_t>(r) * machine.hidden;
    double sum = machine.visible_bias[r];
    for (int u = 0; u < machine.hidden; ++u) sum += row[u] * in[u];
    out[r] = sigmoid(sum);
  }
}

// Replaces the square weights by the Q factor of their QR decomposition, as
// the learning program's QR step computes it (the reflectors' columns divided
// by their norms). For a matrix with orthonormal columns the factor is the
// matrix itself up to the signs of its columns, so weights written after this
// step come back from the learning program's QR step unchanged up to the six
// decimals of the parameter file.
//
// Through the library, Eigen's blocked decomposition gives the same factor up
// to roundings (model/kernels.h).
void replace_by_q_factor(rbm& machine, std::vector<double>& q, product_kernels kernels) {
  if (kernels == product_kernels::library) {
    library_orthonormal_q(machine.weights.data(), machine.visible);
    return;
  }
  householder_q(machine.weights.data(), machine.visible, q, nullptr, norm_scaling::quotient);
  machine.weights.swap(q);
}

size_t size(int n) { return static_cast<size_t>(n); }

// out (cols x rows) = the transpose of in (rows x cols), in tiles that stay in
// the cache.
void transpose(const double* in, int rows, int cols, std::vector<double>& out) {
  constexpr int tile = 16;
  out.resize(size(rows) * size(cols));
  for (int r0 = 0; r0 < rows; r0 += tile) {
    for (int c0 = 0; c0 < cols; c0 += tile) {
      const int r1 = std::min(rows, r0 + tile), c1 = std::min(cols, c0 + tile);
      for (int c = c0; c < c1; ++c) {
        for (int r = r0; r < r1; ++r) out[size(c) * size(rows) + size(r)] = in[size(r) * size(cols) + size(c)];
      }
    }
  }
}

// count rows of `width` values, each the bias.
void fill_rows(double* rows, const std::vector<double>& bias, int count) {
  for (int k = 0; k < count; ++k) std::copy(bias.begin(), bias.end(), rows + size(k) * bias.size());
}

}  // namespace

std::uint64_t pretraining_generator::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double pretraining_generator::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double pretraining_generator::gaussian() {
  const double u1 = 1.0 - uniform();  // (0, 1]
  const double u2 = uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

int pretraining_generator::below(int count) { return static_cast<int>(uniform() * static_cast<double>(count)); }

void pretraining_generator::shuffle(std::vector<int>& items) {
  for (int i = static_cast<int>(items.size()) - 1; i > 0; --i) std::swap(items[i], items[below(i + 1)]);
}

rbm::rbm(int visible_count, int hidden_count, pretraining_generator& generator)
    : visible(visible_count),
      hidden(hidden_count),
      weights(static_cast<size_t>(visible_count) * hidden_count),
      visible_bias(static_cast<size_t>(visible_count), 0.0),
      hidden_bias(static_cast<size_t>(hidden_count), 0.0) {
  for (double& w : weights) w = 0.01 * generator.gaussian();
}

namespace {

// change = momentum change + rate (gradient / B - decay weights), then
// weights += change, element by element (separate arrays, so that the loop
// takes whole vectors).
void update_weights(double* __restrict change, double* __restrict weights, const double* __restrict gradient, int count,
                    double momentum, const rbm_schedule& schedule, double B) {
  const double rate = schedule.learning_rate, decay = schedule.weight_decay;
  for (int i = 0; i < count; ++i) {
    change[i] = momentum * change[i] + rate * (gradient[i] / B - decay * weights[i]);
    weights[i] += change[i];
  }
}

}  // namespace

contrastive_divergence::contrastive_divergence(int visible, int hidden, int minibatch)
    : gradient(size(visible) * size(hidden)),
      visible_gradient(size(visible)),
      hidden_gradient(size(hidden)),
      v0_(size(minibatch) * size(visible)),
      h0_(size(minibatch) * size(hidden)),
      sampled_(size(minibatch) * size(hidden)),
      v1_(size(minibatch) * size(visible)),
      h1_(size(minibatch) * size(hidden)),
      lower_(2 * size(minibatch) * size(visible)),
      upper_(2 * size(minibatch) * size(hidden)) {}

void contrastive_divergence::estimate(const rbm& machine, const std::vector<double>& data, const int* rows, int count,
                                      pretraining_generator& generator, const rbm_products& products) {
  std::fill(gradient.begin(), gradient.end(), 0.0);
  std::fill(visible_gradient.begin(), visible_gradient.end(), 0.0);
  std::fill(hidden_gradient.begin(), hidden_gradient.end(), 0.0);
  if (products.kernels == product_kernels::library) {
    estimate_by_blocks(machine, data, rows, count, generator, products.team);
  } else {
    estimate_by_rows(machine, data, rows, count, generator);
  }
}

void contrastive_divergence::estimate_by_rows(const rbm& machine, const std::vector<double>& data, const int* rows,
                                              int count, pretraining_generator& generator) {
  const int V = machine.visible, H = machine.hidden;
  matrix_view gradient_view{gradient.data(), V, H};
  double* h0 = h0_.data();
  double* sampled = sampled_.data();
  double* v1 = v1_.data();
  double* h1 = h1_.data();
  double* negated_v1 = lower_.data();
  for (int k = 0; k < count; ++k) {
    const double* v0 = data.data() + size(rows[k]) * size(V);
    up(machine, v0, h0);
    for (int u = 0; u < H; ++u) sampled[u] = generator.uniform() < h0[u] ? 1.0 : 0.0;
    down(machine, sampled, v1);
    up(machine, v1, h1);
    add_outer_product(gradient_view, v0, h0);
    for (int r = 0; r < V; ++r) negated_v1[r] = -v1[r];
    add_outer_product(gradient_view, negated_v1, h1);
    for (int r = 0; r < V; ++r) {
      visible_gradient[r] += v0[r] - v1[r];
      squared_error += (v0[r] - v1[r]) * (v0[r] - v1[r]);
    }
    for (int u = 0; u < H; ++u) hidden_gradient[u] += h0[u] - h1[u];
  }
}

// The same sums over the whole mini-batch at once: every product is one call
// of the library's GEMM (output blocks shared among the team), every logistic
// one call of its vector exponential; the draws and the sums over the rows
// keep the row loop's order.
void contrastive_divergence::estimate_by_blocks(const rbm& machine, const std::vector<double>& data, const int* rows,
                                                int count, pretraining_generator& generator, thread_team* team) {
  const int V = machine.visible, H = machine.hidden;
  const size_t visible_values = size(count) * size(V), hidden_values = size(count) * size(H);
  for (int k = 0; k < count; ++k) {
    const double* row = data.data() + size(rows[k]) * size(V);
    std::copy(row, row + V, v0_.data() + size(k) * size(V));
  }
  // h0 = logistic(c + v0 W)
  fill_rows(h0_.data(), machine.hidden_bias, count);
  library_product(h0_.data(), size(H), weights_of(machine), v0_.data(), size(V), count, team);
  library_logistic(h0_.data(), h0_.data(), hidden_values);
  for (size_t i = 0; i < hidden_values; ++i) sampled_[i] = generator.uniform() < h0_[i] ? 1.0 : 0.0;
  // v1 = logistic(b + sample W')
  transpose(machine.weights.data(), V, H, transposed_);
  fill_rows(v1_.data(), machine.visible_bias, count);
  library_product(v1_.data(), size(V), {transposed_.data(), H, V}, sampled_.data(), size(H), count, team);
  library_logistic(v1_.data(), v1_.data(), visible_values);
  // h1 = logistic(c + v1 W)
  fill_rows(h1_.data(), machine.hidden_bias, count);
  library_product(h1_.data(), size(H), weights_of(machine), v1_.data(), size(V), count, team);
  library_logistic(h1_.data(), h1_.data(), hidden_values);

  // The gradient: one product of the 2 count stacked rows.
  double error = squared_error;  // summed in the row loop's order
  for (int k = 0; k < count; ++k) {
    const double* v0 = v0_.data() + size(k) * size(V);
    const double* v1 = v1_.data() + size(k) * size(V);
    double* positive = lower_.data() + size(2 * k) * size(V);
    double* negative = positive + V;
    std::copy(v0, v0 + V, positive);
    for (int r = 0; r < V; ++r) negative[r] = -v1[r];
    std::copy_n(h0_.data() + size(k) * size(H), H, upper_.data() + size(2 * k) * size(H));
    std::copy_n(h1_.data() + size(k) * size(H), H, upper_.data() + size(2 * k + 1) * size(H));
    for (int r = 0; r < V; ++r) {
      visible_gradient[r] += v0[r] - v1[r];
      error += (v0[r] - v1[r]) * (v0[r] - v1[r]);
    }
    const double* h0 = h0_.data() + size(k) * size(H);
    const double* h1 = h1_.data() + size(k) * size(H);
    for (int u = 0; u < H; ++u) hidden_gradient[u] += h0[u] - h1[u];
  }
  squared_error = error;
  matrix_view gradient_view{gradient.data(), V, H};
  library_outer_products(gradient_view, {lower_.data(), 2 * count, V}, {upper_.data(), 2 * count, H}, 2 * count, team);
}

std::vector<double> train_rbm(rbm& machine, const std::vector<double>& data, const std::vector<int>& pool,
                              const rbm_schedule& schedule, pretraining_generator& generator, const std::string& name,
                              std::ostream& info, const rbm_products& products) {
  const int V = machine.visible, H = machine.hidden;
  const int rows = static_cast<int>(data.size() / static_cast<size_t>(V));
  for (int row : pool) {
    if (row < 0 || row >= rows) fail(format_message("7. ERROR in sample index computation %d..\n", row));
  }
  if (pool.empty() || schedule.minibatch <= 0) return {};
  const bool orthonormal = schedule.orthonormal && V == H;

  // Visible biases at the log-odds of the mean of each visible unit.
  for (int r = 0; r < V; ++r) {
    double mean = 0;
    for (int row : pool) mean += data[static_cast<size_t>(row) * V + r];
    mean = std::clamp(mean / static_cast<double>(pool.size()), 0.01, 0.99);
    machine.visible_bias[r] = std::log(mean / (1 - mean));
  }
  std::vector<double> q;
  if (orthonormal) replace_by_q_factor(machine, q, products.kernels);

  contrastive_divergence statistics(V, H, schedule.minibatch);
  std::vector<double> change(machine.weights.size(), 0.0), visible_change(size(V), 0.0), hidden_change(size(H), 0.0);
  std::vector<int> order = pool;
  std::vector<double> errors;

  for (int epoch = 1; epoch <= schedule.epochs; ++epoch) {
    const double momentum = epoch <= 5 ? schedule.momentum : schedule.final_momentum;
    generator.shuffle(order);
    statistics.squared_error = 0;
    for (size_t first = 0; first < order.size(); first += static_cast<size_t>(schedule.minibatch)) {
      const size_t last = std::min(order.size(), first + static_cast<size_t>(schedule.minibatch));
      statistics.estimate(machine, data, order.data() + first, static_cast<int>(last - first), generator, products);
      const double B = static_cast<double>(last - first);
      // Element by element: any split of the weights among the team gives
      // the same values.
      share_range(products.team, static_cast<int>(change.size()), static_cast<long>(change.size()),
                  smallest_shared_layer, 8192, [&](int begin, int end) {
                    update_weights(change.data() + begin, machine.weights.data() + begin,
                                   statistics.gradient.data() + begin, end - begin, momentum, schedule, B);
                  });
      for (int r = 0; r < V; ++r) {
        visible_change[r] = momentum * visible_change[r] + schedule.learning_rate * statistics.visible_gradient[r] / B;
        machine.visible_bias[r] += visible_change[r];
      }
      for (int u = 0; u < H; ++u) {
        hidden_change[u] = momentum * hidden_change[u] + schedule.learning_rate * statistics.hidden_gradient[u] / B;
        machine.hidden_bias[u] += hidden_change[u];
      }
      if (orthonormal) replace_by_q_factor(machine, q, products.kernels);
    }
    errors.push_back(statistics.squared_error / static_cast<double>(order.size()));
    info << format_message("Pretraining %s: epoch %d of %d, reconstruction error %lf\n", name.c_str(), epoch,
                           schedule.epochs, errors.back());
  }
  return errors;
}

std::vector<double> hidden_probabilities(const rbm& machine, const std::vector<double>& data,
                                         const rbm_products& products) {
  const size_t rows = data.size() / size(machine.visible);
  std::vector<double> result(rows * size(machine.hidden));
  if (products.kernels == product_kernels::library) {
    fill_rows(result.data(), machine.hidden_bias, static_cast<int>(rows));
    library_product(result.data(), size(machine.hidden), weights_of(machine), data.data(), size(machine.visible),
                    static_cast<int>(rows), products.team);
    library_logistic(result.data(), result.data(), result.size());
    return result;
  }
  for (size_t i = 0; i < rows; ++i) {
    up(machine, data.data() + i * size(machine.visible), result.data() + i * size(machine.hidden));
  }
  return result;
}

}  // namespace zornak
