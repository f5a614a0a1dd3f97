#include "pretraining/rbm.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "core/error.h"
#include "model/kernels.h"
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
void replace_by_q_factor(rbm& machine, std::vector<double>& q) {
  householder_q(machine.weights.data(), machine.visible, q, nullptr, norm_scaling::quotient);
  machine.weights.swap(q);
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

std::vector<double> train_rbm(rbm& machine, const std::vector<double>& data, const std::vector<int>& pool,
                              const rbm_schedule& schedule, pretraining_generator& generator, const std::string& name,
                              std::ostream& info) {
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
  if (orthonormal) replace_by_q_factor(machine, q);

  std::vector<double> gradient(machine.weights.size()), change(machine.weights.size(), 0.0);
  std::vector<double> visible_gradient(static_cast<size_t>(V)), visible_change(static_cast<size_t>(V), 0.0);
  std::vector<double> hidden_gradient(static_cast<size_t>(H)), hidden_change(static_cast<size_t>(H), 0.0);
  std::vector<double> h0(static_cast<size_t>(H)), sampled(static_cast<size_t>(H)), v1(static_cast<size_t>(V)),
      h1(static_cast<size_t>(H)), negated_v1(static_cast<size_t>(V));
  matrix_view gradient_view{gradient.data(), V, H};
  std::vector<int> order = pool;
  std::vector<double> errors;

  for (int epoch = 1; epoch <= schedule.epochs; ++epoch) {
    const double momentum = epoch <= 5 ? schedule.momentum : schedule.final_momentum;
    generator.shuffle(order);
    double error = 0;
    for (size_t first = 0; first < order.size(); first += static_cast<size_t>(schedule.minibatch)) {
      const size_t last = std::min(order.size(), first + static_cast<size_t>(schedule.minibatch));
      std::fill(gradient.begin(), gradient.end(), 0.0);
      std::fill(visible_gradient.begin(), visible_gradient.end(), 0.0);
      std::fill(hidden_gradient.begin(), hidden_gradient.end(), 0.0);
      for (size_t k = first; k < last; ++k) {
        const double* v0 = data.data() + static_cast<size_t>(order[k]) * V;
        up(machine, v0, h0.data());
        for (int u = 0; u < H; ++u) sampled[u] = generator.uniform() < h0[u] ? 1.0 : 0.0;
        down(machine, sampled.data(), v1.data());
        up(machine, v1.data(), h1.data());
        add_outer_product(gradient_view, v0, h0.data());
        for (int r = 0; r < V; ++r) negated_v1[r] = -v1[r];
        add_outer_product(gradient_view, negated_v1.data(), h1.data());
        for (int r = 0; r < V; ++r) {
          visible_gradient[r] += v0[r] - v1[r];
          error += (v0[r] - v1[r]) * (v0[r] - v1[r]);
        }
        for (int u = 0; u < H; ++u) hidden_gradient[u] += h0[u] - h1[u];
      }
      const double B = static_cast<double>(last - first);
      for (size_t i = 0; i < change.size(); ++i) {
        change[i] = momentum * change[i] +
                    schedule.learning_rate * (gradient[i] / B - schedule.weight_decay * machine.weights[i]);
        machine.weights[i] += change[i];
      }
      for (int r = 0; r < V; ++r) {
        visible_change[r] = momentum * visible_change[r] + schedule.learning_rate * visible_gradient[r] / B;
        machine.visible_bias[r] += visible_change[r];
      }
      for (int u = 0; u < H; ++u) {
        hidden_change[u] = momentum * hidden_change[u] + schedule.learning_rate * hidden_gradient[u] / B;
        machine.hidden_bias[u] += hidden_change[u];
      }
      if (orthonormal) replace_by_q_factor(machine, q);
    }
    errors.push_back(error / static_cast<double>(order.size()));
    info << format_message("Pretraining %s: epoch %d of %d, reconstruction error %lf\n", name.c_str(), epoch,
                           schedule.epochs, errors.back());
  }
  return errors;
}

std::vector<double> hidden_probabilities(const rbm& machine, const std::vector<double>& data) {
  const size_t rows = data.size() / static_cast<size_t>(machine.visible);
  std::vector<double> result(rows * static_cast<size_t>(machine.hidden));
  for (size_t i = 0; i < rows; ++i) {
    up(machine, data.data() + i * static_cast<size_t>(machine.visible),
       result.data() + i * static_cast<size_t>(machine.hidden));
  }
  return result;
}

}  // namespace zornak
