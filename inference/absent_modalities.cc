#include "inference/absent_modalities.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>
#include <sstream>

#include "inference/block_classification.h"
#include "inference/mean_field.h"

namespace zornak {

bool absent_modalities::any() const {
  return std::any_of(flags.begin(), flags.end(), [](unsigned char f) { return f != 0; });
}

std::vector<double> neutral_visible_values(const parameter_set& params, int m) {
  std::span<const double> bias = params.learnable.visible_bias[static_cast<size_t>(m)];
  std::vector<double> values(bias.size());
  for (size_t v = 0; v < bias.size(); ++v) values[v] = logistic_sigmoid(bias[v]);
  return values;
}

std::optional<layer_id> layer_named(const architecture& arch, const std::string& name) {
  auto number_after = [&](const std::string& prefix) -> int {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return 0;
    int n = 0;
    for (size_t k = prefix.size(); k < name.size(); ++k) {
      if (name[k] < '0' || name[k] > '9' || n > 100000) return 0;
      n = n * 10 + (name[k] - '0');
    }
    return n;
  };
  if (const int j = number_after("joint"); j >= 1 && j <= arch.joint_layers) return layer_id::joint(j - 1);
  if (const int m = number_after("top"); m >= 1 && m <= arch.modalities)
    return layer_id::modspec(m - 1, arch.top(m - 1));
  return std::nullopt;
}

int layer_width(const architecture& arch, layer_id layer) {
  switch (layer.which) {
    case layer_id::kind::visible: return arch.visible_nodes[layer.m];
    case layer_id::kind::modspec: return arch.modspec_nodes[layer.m][layer.index];
    case layer_id::kind::joint: return arch.joint_nodes[layer.index];
    case layer_id::kind::class_layer:
    default: return 0;
  }
}

namespace {

// As classify_samples cuts its blocks.
constexpr int block_size_of(product_kernels products) { return products == product_kernels::library ? 128 : 32; }

// The visible layer of every absent modality of rows 0..count-1 from its
// first modality-specific layer (the class-coupled down pass's step).
void compute_absent_visible(const parameter_set& params, const architecture& arch, block_workspace& ws, int count,
                            const std::vector<unsigned char>& absent) {
  for (int m = 0; m < arch.modalities; ++m) {
    if (absent[static_cast<size_t>(m)] == 0) continue;
    matrix_view& rows = block_layer_net(layer_id::visible(m), pass_direction::down, prediction_mode::class_coupled,
                                        params, arch, ws, count);
    block_logistic(ws.net.data(), rows, count, ws.products);
  }
}

void swap_rows(state_block& b, int r, int s) {
  auto swap_in = [&](matrix_view& v) { std::swap_ranges(v.row(r), v.row(r) + v.cols, v.row(s)); };
  for (matrix_view& v : b.visible_state) swap_in(v);
  swap_in(b.class_state);
  for (auto& layers : b.modspec_state) {
    for (matrix_view& v : layers) swap_in(v);
  }
  for (matrix_view& v : b.joint_state) swap_in(v);
}

// The absent visible values of a block's rows, row by row, to tell how far a
// cycle moved them.
struct absent_values {
  absent_values(const architecture& arch, const std::vector<unsigned char>& absent, int capacity) {
    for (int m = 0; m < arch.modalities; ++m) {
      if (absent[static_cast<size_t>(m)] != 0) modalities.push_back(m);
    }
    for (int m : modalities) width += static_cast<size_t>(arch.visible_nodes[m]);
    values.resize(width * static_cast<size_t>(capacity));
  }
  void keep(const state_block& b, int count) {
    for (int r = 0; r < count; ++r) {
      double* out = row(r);
      for (int m : modalities)
        out = std::copy(b.visible_state[m].row(r), b.visible_state[m].row(r) + b.visible_state[m].cols, out);
    }
  }
  // The largest change of row r's absent values since they were kept.
  double change(const state_block& b, int r) {
    const double* before = row(r);
    double largest = 0;
    for (int m : modalities) {
      const matrix_view& x = b.visible_state[m];
      for (int v = 0; v < x.cols; ++v) {
        const double d = std::abs(x.row(r)[v] - *before++);
        if (!(d <= largest)) largest = d;  // a NaN never settles
      }
    }
    return largest;
  }
  void swap(int r, int s) { std::swap_ranges(row(r), row(r) + width, row(s)); }
  double* row(int r) { return values.data() + static_cast<size_t>(r) * width; }

  std::vector<int> modalities;
  size_t width = 0;
  std::vector<double> values;
};

// Runs cycle(active) over rows 0..active-1 of the block until every row has
// settled: a row whose absent values moved by at most the tolerance in a
// cycle, or that has had the most cycles, is moved behind the rows still
// active (with its whole state, so a pass over the active rows leaves it
// alone), and order follows the moves. cycles, when given, receives the
// cycles of each row by its entry in order.
template <class Cycle>
void settle(state_block& b, absent_values& kept, int count, const settling& until, std::vector<int>& order,
            std::vector<int>* cycles, Cycle&& cycle) {
  if (kept.width == 0) {
    cycle(count);
    if (cycles != nullptr) std::fill(cycles->begin(), cycles->end(), 1);
    return;
  }
  int active = count;
  for (int k = 1; active > 0; ++k) {
    kept.keep(b, active);
    cycle(active);
    int r = 0;
    while (r < active) {
      if (k < until.most_cycles && !(kept.change(b, r) <= until.tolerance)) {
        ++r;
        continue;
      }
      if (cycles != nullptr) (*cycles)[static_cast<size_t>(order[static_cast<size_t>(r)])] = k;
      --active;
      if (r != active) {
        swap_rows(b, r, active);
        kept.swap(r, active);
        std::swap(order[static_cast<size_t>(r)], order[static_cast<size_t>(active)]);
      }
    }
  }
}

// Samples that lack the same modalities, classified as one block.
struct block_job {
  std::vector<int> samples;
  std::vector<unsigned char> absent;  // M flags
};

std::vector<block_job> cut_blocks(const absent_modalities& absent, int S, int M, int block_size) {
  std::vector<int> indices(static_cast<size_t>(S));
  std::iota(indices.begin(), indices.end(), 0);
  auto flags_of = [&](int i) { return absent.flags.begin() + static_cast<long>(i) * M; };
  auto pattern = [&](int i) { return std::vector<unsigned char>(flags_of(i), flags_of(i) + M); };
  std::stable_sort(indices.begin(), indices.end(), [&](int a, int b) {
    return std::lexicographical_compare(flags_of(a), flags_of(a) + M, flags_of(b), flags_of(b) + M);
  });
  std::vector<block_job> jobs;
  for (int i : indices) {
    std::vector<unsigned char> p = pattern(i);
    if (jobs.empty() || jobs.back().absent != p || static_cast<int>(jobs.back().samples.size()) == block_size) {
      jobs.push_back({{}, std::move(p)});
    }
    jobs.back().samples.push_back(i);
  }
  return jobs;
}

struct block_inputs {
  const modality_rows& samples;
  const parameter_set& params;
  const architecture& arch;
  int classes;
  const settling& until;
  const inference_request& request;
  const std::vector<std::vector<double>>& neutral;  // [m]
};

// One block: the class-free passes until every row settles (the
// probabilities, the completed visible values and the features of that
// state), then, class by class, the class-clamped passes until every row
// settles again and the energies of their states. Each result goes to the
// sample's row of out, whatever place the sample's row ended at.
void infer_block(const block_job& job, const block_inputs& in, block_workspace& ws, inferred_samples& out) {
  const architecture& arch = in.arch;
  const parameter_set& params = in.params;
  const int C = in.classes;
  const int count = static_cast<int>(job.samples.size());
  state_block& b = ws.block;
  std::fill(b.values.begin(), b.values.end(), 0.0);
  for (int m = 0; m < arch.modalities; ++m) {
    const bool absent = job.absent[static_cast<size_t>(m)] != 0;
    for (int s = 0; s < count; ++s) {
      std::span<const double> row = absent ? std::span<const double>(in.neutral[static_cast<size_t>(m)])
                                           : in.samples.row(m, job.samples[static_cast<size_t>(s)]);
      std::copy(row.begin(), row.end(), b.visible_state[m].row(s));
    }
  }
  std::vector<int> order(static_cast<size_t>(count));
  std::vector<int> cycles(static_cast<size_t>(count));
  settle_class_free(params, arch, ws, count, job.absent, in.until, order, &cycles);
  const int F = out.feature_width;
  for (int r = 0; r < count; ++r) {
    const int s = order[static_cast<size_t>(r)];
    const size_t i = static_cast<size_t>(job.samples[static_cast<size_t>(s)]);
    out.cycles[i] = cycles[static_cast<size_t>(s)];
    if (in.request.classes) std::copy(b.class_state.row(r), b.class_state.row(r) + C, out.probabilities.data() + i * C);
    if (in.request.completion) {
      for (int m = 0; m < arch.modalities; ++m) {
        std::copy(b.visible_state[m].row(r), b.visible_state[m].row(r) + b.visible_state[m].cols,
                  out.completed.row(m, static_cast<int>(i)).begin());
      }
    }
    if (in.request.features) {
      const matrix_view& layer = layer_of(b, *in.request.features);
      std::copy(layer.row(r), layer.row(r) + F, out.features.data() + i * static_cast<size_t>(F));
    }
  }
  if (!in.request.classes) return;

  // Classification by energy: for each class, the state with that class
  // clamped, the hidden layers carried from class to class as without absent
  // modalities; the absent visible values start where the class-free passes
  // left them and follow the class-coupled up passes.
  auto clear = [&](matrix_view& v) { std::fill(v.data, v.data + static_cast<size_t>(b.capacity) * v.cols, 0.0); };
  clear(b.class_state);
  for (auto& layers : b.modspec_state) {
    for (matrix_view& v : layers) clear(v);
  }
  for (matrix_view& v : b.joint_state) clear(v);
  absent_values kept(arch, job.absent, count);
  const bool any_absent = kept.width > 0;
  if (!any_absent) compute_visible_sums(params, arch, ws, count);
  std::vector<double> energies(static_cast<size_t>(count));
  for (int c = 0; c < C; ++c) {
    for (int s = 0; s < count; ++s) {
      double* y = b.class_state.row(s);
      for (int k = 0; k < C; ++k) y[k] = k == c ? 1.0 : 0.0;
    }
    settle(b, kept, count, in.until, order, nullptr, [&](int active) {
      go_up_block(params, arch, ws, active, prediction_mode::class_coupled);
      compute_absent_visible(params, arch, ws, active, job.absent);
    });
    if (any_absent) compute_visible_sums(params, arch, ws, count);
    energy_block(params, arch, ws, count, energies, 1, 0);
    for (int r = 0; r < count; ++r) {
      const size_t i = static_cast<size_t>(job.samples[static_cast<size_t>(order[static_cast<size_t>(r)])]);
      out.energies[i * C + static_cast<size_t>(c)] = energies[static_cast<size_t>(r)];
    }
  }
}

}  // namespace

void absent_cycle(const parameter_set& params, const architecture& arch, block_workspace& ws, int count,
                  const std::vector<unsigned char>& absent) {
  go_up_block(params, arch, ws, count, prediction_mode::class_free);
  go_down_block(params, arch, ws, count);
  compute_absent_visible(params, arch, ws, count, absent);
}

void settle_class_free(const parameter_set& params, const architecture& arch, block_workspace& ws, int count,
                       const std::vector<unsigned char>& absent, const settling& until, std::vector<int>& order,
                       std::vector<int>* cycles) {
  order.resize(static_cast<size_t>(count));
  std::iota(order.begin(), order.end(), 0);
  absent_values kept(arch, absent, count);
  settle(ws.block, kept, count, until, order, cycles,
         [&](int active) { absent_cycle(params, arch, ws, active, absent); });
}

inferred_samples infer_samples(const modality_rows& sample_values, const absent_modalities& absent,
                               const parameter_set& params, const architecture& arch, int classes, int threads,
                               std::ostream& info, product_kernels products, const settling& until,
                               const inference_request& request) {
  const int S = sample_values.rows;
  const int M = arch.modalities;
  const int C = classes;
  inferred_samples out(arch, S);
  out.cycles.assign(static_cast<size_t>(S), 1);
  const bool any_absent = absent.any();
  // With every modality present the classes come from the learning
  // program's own classification; the passes below then only complete and
  // describe.
  inference_request passes = request;
  if (request.classes && !any_absent) {
    sample_classes classified = classify_samples(sample_values, params, arch, C, threads, info, products);
    out.probabilities = std::move(classified.probabilities);
    out.energies = std::move(classified.energies);
    passes.classes = false;
    if (!passes.completion && !passes.features) return out;
  } else if (request.classes) {
    out.probabilities.assign(static_cast<size_t>(S) * C, 0.0);
    out.energies.assign(static_cast<size_t>(S) * C, 0.0);
  }
  if (request.completion) out.completed = modality_rows(arch, S);
  if (request.features) {
    out.feature_width = layer_width(arch, *request.features);
    out.features.assign(static_cast<size_t>(S) * static_cast<size_t>(out.feature_width), 0.0);
  }
  std::vector<std::vector<double>> neutral;
  for (int m = 0; m < M; ++m) neutral.push_back(neutral_visible_values(params, m));
  const absent_modalities none(S, M);
  const int block_size = block_size_of(products);
  const std::vector<block_job> jobs = cut_blocks(any_absent ? absent : none, S, M, block_size);
  const int blocks = static_cast<int>(jobs.size());
  const block_inputs in{sample_values, params, arch, C, until, passes, neutral};

  run_blocks_in_order(blocks, threads, arch, C, block_size, products, info,
                      [&](int k, block_workspace& ws) { infer_block(jobs[static_cast<size_t>(k)], in, ws, out); });
  return out;
}

}  // namespace zornak
