// One up pass, one down pass and one energy on the medium architecture,
// beside a baseline up pass that computes every net input as a plain dot
// product (no transposed copies, no running cross-covariance sums).
#include <benchmark/benchmark.h>

#include <cmath>
#include <sstream>

#include "bench/workload.h"
#include "inference/energy.h"
#include "inference/mean_field.h"
#include "pretraining/rbm.h"

namespace zornak::bench {
namespace {

// Model, state and workspace shared by the benchmarks below. Members are initialised in the order
// they are declared, so arch and C have to stand before params, state and ws, which are built from
// them, and info before ws.
struct fixture {
  architecture arch = workload_architecture(workload_by_name("medium"));
  int C = 10;
  parameter_set params{arch, C};
  network_state state{arch, C};
  std::ostringstream info;
  pass_workspace ws{arch, C, info};

  fixture() {
    // Fixed seeds, 7 for the parameters and 3 for the visible values, give the same inputs in each
    // run, so that timings can be compared.
    fill_workload_parameters(params, 7);
    pretraining_generator g(3);
    for (auto& x : state.visible_state) {
      for (double& v : x) v = g.uniform() < 0.5 ? 0.0 : g.uniform();
    }
    // One-hot class vector for class 3. The up pass that follows fills the hidden layers from
    // these inputs, so a benchmark picked alone by a filter also starts from computed states.
    state.class_state[3] = 1.0;
    go_up(state, params, arch, ws, prediction_mode::class_coupled);
  }

  // Multiply-adds of one pass over every weight of the model.
  double weights() const {
    // Adds up the matrices between layers; class weights and biases are not in the sum. In the
    // medium model a modality contributes 392 * 256 + 256 * 256 + 256 * 512 = 296960.
    double count = 0;
    for (const auto& per_modality : params.learnable.modspec_weights) {
      for (const auto& w : per_modality) count += static_cast<double>(w.rows) * w.cols;
    }
    for (const auto& w : params.learnable.joint_weights) count += static_cast<double>(w.rows) * w.cols;
    return count;
  }
};

// Built on the first call, which the benchmarks make ahead of their timing loop, so the set-up is
// not timed. Later calls return the same object, with the state the previous benchmark left in it.
fixture& shared() {
  static fixture f;
  return f;
}

// To be called after the timing loop, when iterations() holds the full count; kIsRate divides the
// total by the measured time.
void report(benchmark::State& s, double multiply_adds) {
  s.counters["multiply-adds/s"] =
      benchmark::Counter(multiply_adds * static_cast<double>(s.iterations()), benchmark::Counter::kIsRate);
}

void up_pass(benchmark::State& s) {
  fixture& f = shared();
  for (auto _ : s) {
    go_up(f.state, f.params, f.arch, f.ws, prediction_mode::class_coupled);
    benchmark::DoNotOptimize(f.state.values.data());
  }
  report(s, f.weights());
}

void down_pass(benchmark::State& s) {
  fixture& f = shared();
  for (auto _ : s) {
    go_down(f.state, f.params, f.arch, f.ws, prediction_mode::class_coupled);
    go_up(f.state, f.params, f.arch, f.ws,
          prediction_mode::class_coupled);  // keeps the state a mean-field state; timed as a pair
    benchmark::DoNotOptimize(f.state.values.data());
  }
  // An iteration runs two passes, hence twice the weights.
  report(s, 2 * f.weights());
}

void energy(benchmark::State& s) {
  fixture& f = shared();
  // Allocated ahead of the loop to keep the allocation out of the timing; one slot is enough
  // because the energy goes to index 0.
  std::vector<double> result(1);
  for (auto _ : s) {
    compute_energy_of_the_system(result, 0, f.state, f.params, f.arch, f.ws);
    benchmark::DoNotOptimize(result.data());
  }
  report(s, f.weights());
}

// Baseline: the up pass of modality-specific layers written as dot products
// along rows of the untransposed matrices, with the cross-covariance sum
// recomputed over the whole layer for every unit.
void baseline_up_pass(benchmark::State& s) {
  fixture& f = shared();
  const learnable_arrays& w = f.params.learnable;
  const architecture& a = f.arch;
  auto sig = [](double z) { return 1 / (1 + std::exp(-z)); };
  for (auto _ : s) {
    network_state& st = f.state;
    for (int m = 0; m < a.modalities; ++m) {
      for (int l = 0; l <= a.top(m); ++l) {
        auto& h = st.modspec_state[m][l];
        const auto& below = l == 0 ? st.visible_state[m] : st.modspec_state[m][l - 1];
        // Above the top layer lies the first joint layer, and modspec_weights[m][l + 1] is then
        // the matrix that leads to it.
        const auto& above = l < a.top(m) ? st.modspec_state[m][l + 1] : st.joint_state[0];
        for (size_t u = 0; u < h.size(); ++u) {
          double z = w.modspec_bias[m][l][u];
          for (int c = 0; c < f.C; ++c)
            z += w.class_modspec_weights[m][l].at(c, static_cast<int>(u)) * st.class_state[c];
          for (size_t r = 0; r < below.size(); ++r)
            z += w.modspec_weights[m][l].at(static_cast<int>(r), static_cast<int>(u)) * below[r];
          const matrix_view& up = w.modspec_weights[m][l + 1];
          for (size_t r = 0; r < above.size(); ++r) z += up.at(static_cast<int>(u), static_cast<int>(r)) * above[r];
          if (l == a.top(m)) {
            for (int q = 0; q < a.modalities; ++q) {
              if (q == m) continue;
              const auto& sq = st.modspec_state[q][a.top(q)];
              auto mq = f.params.modspec_top_mean(q);
              auto mm = f.params.modspec_top_mean(m);
              // Summed afresh for each unit: 256 * 255 terms per ordered pair of medium top
              // layers, which weights() does not count. h is overwritten in place, so units before
              // u enter with their new values and those after it with their old ones. Indexing sq
              // by r needs top layers of equal width.
              double S = 0;
              for (size_t r = 0; r < h.size(); ++r) {
                if (r != u) S += (sq[r] - mq[r]) * ((sq[u] - mq[u]) * (h[r] - mm[r]));
              }
              z += w.pair_weight(m, q) * (2 * S + (sq[u] - 2 * sq[u] * mq[u] + mq[u]) * (1 - 2 * mm[u]));
            }
            z -= w.modality_offset[m];
          }
          h[u] = sig(z);
        }
        // Runs once the whole top layer is computed, so the next modality and the joint layer read
        // the normalised values.
        if (l == a.top(m)) make_modspec_hidden_unit_norm_one(h, f.info);
      }
    }
    // The joint units take their input straight from the top layers of the modalities, which fits
    // the single joint layer of the medium model.
    for (int j = 0; j < a.joint_layers; ++j) {
      auto& g = st.joint_state[j];
      for (size_t u = 0; u < g.size(); ++u) {
        double z = w.joint_bias[j][u];
        for (int c = 0; c < f.C; ++c) z += w.class_joint_weights[j].at(c, static_cast<int>(u)) * st.class_state[c];
        for (int m = 0; m < a.modalities; ++m) {
          const auto& top = st.modspec_state[m][a.top(m)];
          for (size_t r = 0; r < top.size(); ++r)
            z += w.modspec_weights[m][a.top(m) + 1].at(static_cast<int>(r), static_cast<int>(u)) * top[r];
        }
        g[u] = sig(z);
      }
    }
    benchmark::DoNotOptimize(st.values.data());
  }
  report(s, f.weights());
}

BENCHMARK(baseline_up_pass)->Unit(benchmark::kMicrosecond);
BENCHMARK(up_pass)->Unit(benchmark::kMicrosecond);
BENCHMARK(down_pass)->Unit(benchmark::kMicrosecond)->Name("down_pass_with_up_pass");
BENCHMARK(energy)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zornak::bench

BENCHMARK_MAIN();
