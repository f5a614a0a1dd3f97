/*
 * Estimates, for one batch at a time, the statistics behind a parameter update: sums over
 * mean-field states with samples and labels clamped, and sums over sampled chains that persist
 * from batch to batch. Two optional terms join the clamped sums: the gradient of the
 * classification's label likelihood, found by running its passes forward and then backward, and
 * that of a classification by energy. The chains need their states and generators set, by a fresh
 * start or a restore, before the first batch, and the epoch set before its batches, since it fixes
 * both the warm-up weight and the dropout masks. Randomness comes from per-chain generators or
 * from hashes of a key, so draws depend on seed, epoch and batch rather than on timing. The means
 * of the top layers move last, after every statistic of the batch has been taken with the old
 * ones.
 */
#include "training/sampled_rule.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "inference/topology.h"
#include "model/library_products.h"
#include "model/thread_team.h"

namespace zornak {

namespace {

// Advances state by a fixed odd step and returns a scrambled copy of it. The caller's variable
// changes on each call, so repeated calls give a sequence, and an expression that stores the
// result back into the same variable chains the hash.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

size_t size(int n) { return static_cast<size_t>(n); }

// acc[r][c] += sum over rows s of lower[s][r] * upper[s][c].
void add_products(matrix_view& acc, const matrix_view& lower, const matrix_view& upper, int count, thread_team* team) {
  library_outer_products(acc, lower, upper, count, team);
}

// z[s][c] += sum over r of x[s][r] * weights[r][c].
void add_block_product(matrix_view& z, const matrix_view& weights, const matrix_view& x, int count, thread_team* team) {
  library_product(z.data, size(z.cols), weights, x.data, size(x.cols), count, team);
}

// The width comes from acc, not from values, so values needs at least acc.size() columns. Adds to
// what acc holds; the caller clears it.
void add_column_sums(std::span<double> acc, const matrix_view& values, int count) {
  for (int s = 0; s < count; ++s) {
    const double* row = values.row(s);
    for (size_t u = 0; u < acc.size(); ++u) acc[u] += row[u];
  }
}

void zero(state_block& b) { std::fill(b.values.begin(), b.values.end(), 0.0); }

// The logistic's derivative times the incoming gradient: out[s][u] =
// delta[s][u] * h (1 - h), for count rows. With dropout, whose kept units are
// h = logistic / keep and dropped ones 0, it is delta h (1 - h keep).
void through_logistic(matrix_view& out, const matrix_view& delta, const matrix_view& values, int count, double keep) {
  // Walks the rows as one flat run, which relies on the three views having equal widths and no gap
  // between rows. Worked case with keep = 0.8: a logistic of 0.6 is stored as h = 0.75, and 0.75 *
  // (1 - 0.75 * 0.8) = 0.3, the same as 0.6 * 0.4 / 0.8.
  const size_t n = size(count) * size(values.cols);
  for (size_t i = 0; i < n; ++i) out.data[i] = delta.data[i] * values.data[i] * (1 - values.data[i] * keep);
}

// Drops the units of rows 0..count-1 of a layer by the masks, scaling the kept.
void drop_units(const dropout_masks& masks, layer_id layer, matrix_view& rows, int count, double probability) {
  // Scaling the kept units holds a unit's expected value unchanged: at probability 0.2 a kept
  // value is multiplied by 1.25, and 0.8 * 1.25 = 1.
  const double scale = 1 / (1 - probability);
  for (int s = 0; s < count; ++s) {
    double* row = rows.row(s);
    for (int u = 0; u < rows.cols; ++u) row[u] = masks.kept(layer, s, u, probability) ? row[u] * scale : 0.0;
  }
}

// The softmax's: d log p(label) / d (class net input) = one-hot - p, for the
// class distributions p of count rows.
void through_softmax(matrix_view& out, const matrix_view& p, std::span<const int> labels, int count) {
  // With p = (0.7, 0.3) and label 1 the row becomes (-0.7, 0.7). This is the direction of ascent,
  // so everything carried back from it is added to the gradient, not subtracted.
  for (int s = 0; s < count; ++s) {
    for (int c = 0; c < p.cols; ++c) out.at(s, c) = (c == labels[size(s)] ? 1.0 : 0.0) - p.at(s, c);
  }
}

// The same for a top layer, h = t / |t| with t = logistic(z) and |t| = norm:
// dz = (delta - h (h . delta)) / norm * t (1 - t). Returns the sum of dz, the
// offset's statistic with the opposite sign (the offset is subtracted from z).
double through_top_layer(matrix_view& out, const matrix_view& delta, const matrix_view& values, const double* norms,
                         int count) {
  const int T = values.cols;
  for (int s = 0; s < count; ++s) {
    const double* h = values.row(s);
    const double* d = delta.row(s);
    double* o = out.row(s);
    const double norm = norms[s];
    // A zero norm means t was all zero and has no direction to differentiate, so the row passes
    // nothing back and the division below is avoided.
    if (norm == 0) {
      std::fill(o, o + T, 0.0);
      continue;
    }
    // The part of delta along h is removed, because moving t along itself changes only its length
    // and leaves h as it was.
    double along = 0;
    for (int u = 0; u < T; ++u) along += h[u] * d[u];
    for (int u = 0; u < T; ++u) {
      // Only h and the norm are kept from the forward pass; their product recovers the logistic
      // value whose derivative t (1 - t) is needed.
      const double t = h[u] * norm;
      o[u] = (d[u] - h[u] * along) / norm * t * (1 - t);
    }
  }
  double sum = 0;
  for (size_t i = 0; i < size(count) * size(T); ++i) sum += out.data[i];
  return sum;
}

// The passes of classification with absent modalities, `cycles` cycles:
// cycle k's up pass writes version 2k - 1 of its layers, its down pass
// version 2k, and every cycle but the last then computes the visible layers
// from their first layers, also as version 2k (a row whose modality is
// present keeps its values there). As record_classification_passes, which
// it equals for one cycle.
void record_absent_passes(const architecture& arch, const parameter_set& params, int cycles, pass_record& out) {
  // The record is rebuilt in place. Its terms hold pointers into the weight arrays of params, so
  // it serves only as long as those arrays stay where they are.
  out.steps.clear();
  out.terms.clear();
  // Steps are appended in the order they run, so the first match from the end is the latest write
  // of the layer. 0 means no step has written it yet and it still holds its starting value.
  auto version_of = [&](layer_id layer) {
    for (auto step = out.steps.rbegin(); step != out.steps.rend(); ++step) {
      if (step->target == layer) return step->version;
    }
    return 0;
  };
  // The weights through which target feeds source, rows on the target's side.
  auto back = [&](layer_id target, layer_id source) -> const matrix_view& {
    return lies_below(target, source) ? weight_array_between(arch, params.learnable, target, source)
                                      : weight_array_between(arch, params.transposed, source, target);
  };
  // Source versions are looked up before the step itself is pushed, so a step sees its sources as
  // they stood when it ran. The step then refers to its terms by first index and count within the
  // shared list.
  auto add_step = [&](layer_id target, pass_direction direction, prediction_mode mode, int version) {
    net_terms(arch, params, target, direction, mode, out.wiring);
    const size_t first = out.terms.size();
    for (const net_term& term : out.wiring) {
      out.terms.push_back({term.source, version_of(term.source), term.weights, &back(target, term.source)});
    }
    out.steps.push_back({target, version, first, out.wiring.size()});
  };
  // With two cycles the up and down passes write versions 1, 2, 3 and 4, and the visible layers
  // are recomputed once, as version 2, between the cycles.
  for (int k = 1; k <= cycles; ++k) {
    for (pass_direction direction : {pass_direction::up, pass_direction::down}) {
      const int version = direction == pass_direction::up ? 2 * k - 1 : 2 * k;
      for_each_pass_layer(arch, direction, prediction_mode::class_free,
                          [&](layer_id target) { add_step(target, direction, prediction_mode::class_free, version); });
    }
    // After the last down pass nothing reads the visible layers again, so no step is recorded for
    // them.
    if (k == cycles) break;
    for (int m = 0; m < arch.modalities; ++m) {
      add_step(layer_id::visible(m), pass_direction::down, prediction_mode::class_coupled, 2 * k);
    }
  }
}

// Every statistic of the states in rows 0..count-1 of b, each row's times its
// weight, added to acc; `weighted` holds b's rows times their weights. Without
// weights (empty), every row counts once and `weighted` is b itself.
void add_weighted_state_statistics(const state_block& b, const state_block& weighted, std::span<const double> weights,
                                   int count, const parameter_set& params, statistics_set& acc,
                                   const architecture& arch, thread_team* team) {
  // Only one factor of each product comes from the weighted block. Taking both from it would count
  // a row's weight twice.
  for_each_weight_array(arch, acc, [&](matrix_view& sum, layer_id lower, layer_id upper) {
    add_products(sum, layer_of(b, lower), layer_of(weighted, upper), count, team);
  });
  // The terms below are not linear in the states, so they are computed from the unweighted rows
  // and multiplied by the weight once at the end.
  const auto weight = [&](int s) { return weights.empty() ? 1.0 : weights[size(s)]; };
  const int M = arch.modalities;
  const int T = arch.top_size();
  for (int m = 0; m < M; ++m) {
    add_column_sums(acc.visible_bias[m], weighted.visible_state[m], count);
    for (int l = 0; l < arch.modspec_layers[m]; ++l)
      add_column_sums(acc.modspec_bias[m][l], weighted.modspec_state[m][l], count);
    const matrix_view& top_m = b.modspec_state[m][arch.top(m)];
    std::span<const double> mu_m = params.modspec_top_mean(m);
    // Each pair of modalities is visited once, with q above m, and stored at q - m - 1: for m = 0
    // and q = 2 that is entry 1. The statistic is the square of the dot product of the two centred
    // top rows.
    for (int q = m + 1; q < M; ++q) {
      const matrix_view& top_q = b.modspec_state[q][arch.top(q)];
      std::span<const double> mu_q = params.modspec_top_mean(q);
      double sum = 0;
      for (int s = 0; s < count; ++s) {
        double D = 0;
        for (int u = 0; u < T; ++u) D += (top_q.row(s)[u] - mu_q[size(u)]) * (top_m.row(s)[u] - mu_m[size(u)]);
        sum += weight(s) * D * D;
      }
      acc.crosscov_weights[m][size(q - m - 1)] += sum;
    }
    // Gives 1 - |h|^2 per row: 0 for a top row of unit length and 1 for a row of zeros.
    double offset = 0;
    for (int s = 0; s < count; ++s) {
      double squares = 0;
      for (int u = 0; u < T; ++u) squares += top_m.row(s)[u] * top_m.row(s)[u];
      offset += weight(s) * (1 - squares);
    }
    acc.modality_offset[m] += offset;
  }
  for (int j = 0; j < arch.joint_layers; ++j) add_column_sums(acc.joint_bias[j], weighted.joint_state[j], count);
  add_column_sums(acc.class_bias, weighted.class_state, count);
}

// Row s of every layer of a block into row `to` of the same layer of another
// block of the same network.
void copy_block_row(const state_block& from, int s, state_block& into, int to) {
  auto put = [&](const matrix_view& a, matrix_view& b) { std::copy(a.row(s), a.row(s) + a.cols, b.row(to)); };
  for (size_t m = 0; m < from.visible_state.size(); ++m) {
    put(from.visible_state[m], into.visible_state[m]);
    for (size_t l = 0; l < from.modspec_state[m].size(); ++l) put(from.modspec_state[m][l], into.modspec_state[m][l]);
  }
  put(from.class_state, into.class_state);
  for (size_t j = 0; j < from.joint_state.size(); ++j) put(from.joint_state[j], into.joint_state[j]);
}

}  // namespace

// Each chain's state depends only on the seed and its own index, so changing the number of chains
// leaves the streams of the lower-numbered ones as they were. Using p + 1 keeps chain 0 from
// starting on the bare seed.
void chain_generators::seed(std::uint64_t seed, int chains) {
  states.assign(size(chains), 0);
  for (int p = 0; p < chains; ++p) {
    std::uint64_t mix = seed ^ (0x5851f42d4c957f2dULL * (static_cast<std::uint64_t>(p) + 1));
    states[size(p)] = splitmix64(mix);
  }
}

// The answer is a pure function of key, layer, row and unit, with no state to advance. Units can
// therefore be asked about in any order, and a unit computed in both the up and the down pass, or
// in several cycles, is dropped in all of them or in none while the key stands.
bool dropout_masks::kept(layer_id layer, int row, int unit, double probability) const {
  // Packs the three parts of the layer's identity into separate bit fields, so that layers differ
  // in their code as long as m and index stay within 20 bits.
  const std::uint64_t code = (static_cast<std::uint64_t>(layer.which) << 40) |
                             (static_cast<std::uint64_t>(layer.m) << 20) | static_cast<std::uint64_t>(layer.index);
  std::uint64_t state = key + code * 0xd6e8feb86659fd93ULL + static_cast<std::uint64_t>(row) * 0xc2b2ae3d27d4eb4fULL +
                        static_cast<std::uint64_t>(unit) * 0x165667b19e3779f9ULL;
  // The top 53 bits times 2^-53 give a double in [0, 1), so probability 0 keeps every unit and
  // probability 1 keeps none.
  return static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-53 >= probability;
}

// Marks each modality absent with the given probability, but leaves at least one present. As a
// pure function of key and row it can be repeated for the same row with the same result, which
// arrange_absent_rows relies on.
void draw_absent_modalities(std::uint64_t key, int row, int modalities, double probability,
                            std::span<unsigned char> absent) {
  auto uniform = [&](int m) {
    std::uint64_t state = key + static_cast<std::uint64_t>(row) * 0xc2b2ae3d27d4eb4fULL +
                          static_cast<std::uint64_t>(m + 1) * 0x165667b19e3779f9ULL;
    return static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-53;
  };
  int kept = 0;
  for (int m = 0; m < modalities; ++m) {
    absent[size(m)] = uniform(m) < probability ? 1 : 0;
    kept += absent[size(m)] == 0 ? 1 : 0;
  }
  // Every modality was drawn absent, so one is put back, chosen evenly. The index -1 hashes as m +
  // 1 = 0, a value no modality uses, so this draw is separate from those above. With two
  // modalities, 0.7 gives 0.7 * 2 = 1.4 and modality 1 returns.
  if (kept == 0) {
    const int m = std::min(static_cast<int>(uniform(-1) * modalities), modalities - 1);
    absent[size(m)] = 0;
  }
}

// Each call moves chain p's generator on by one, so adding, removing or reordering draws changes
// the rest of that chain's sequence, though not that of the other chains.
double chain_generators::uniform(int p) { return static_cast<double>(splitmix64(states[size(p)]) >> 11) * 0x1.0p-53; }

void add_state_statistics(const state_block& b, int count, const parameter_set& params, statistics_set& acc,
                          const architecture& arch, thread_team* team) {
  add_weighted_state_statistics(b, b, {}, count, params, acc, arch, team);
}

// The up and down deltas serve the case with every modality present; storage per cycle is added by
// allow_absent_modalities. net_delta is a single scratch buffer wide enough for any layer or the
// classes, reused by each backward step.
discriminative_workspace::discriminative_workspace(const architecture& arch, int classes, int capacity,
                                                   std::ostream& info, thread_team* team)
    : forward(arch, classes, capacity, info, team),
      up(arch, classes, capacity),
      up_delta(arch, classes, capacity),
      down_delta(arch, classes, capacity),
      up_norms(size(arch.modalities) * size(capacity), 0.0),
      down_norms(size(arch.modalities) * size(capacity), 0.0),
      net_delta(size(capacity) * size(std::max(arch.largest_layer(), classes)), 0.0) {
  forward.products = products_of(training_rule::sampled);
}

// Sets up one state block, one delta block and one set of norms for each version of the passes. It
// has to run before absent_rows is made positive, since the gradient then indexes these vectors by
// version.
void discriminative_workspace::allow_absent_modalities(const architecture& arch, int classes, int cycles) {
  const int capacity = forward.block.capacity;
  absent_cycles = cycles;
  absent.assign(size(capacity) * size(arch.modalities), 0);
  // Two versions per cycle plus version 0, the loaded input: two cycles need versions 0 to 4.
  const int versions = 2 * cycles + 1;
  cycle_states.clear();
  cycle_deltas.clear();
  cycle_states.reserve(size(versions));
  cycle_deltas.reserve(size(versions));
  for (int v = 0; v < versions; ++v) {
    cycle_states.emplace_back(arch, classes, capacity);
    cycle_deltas.emplace_back(arch, classes, capacity);
  }
  cycle_norms.assign(size(versions), std::vector<double>(size(arch.modalities) * size(capacity), 0.0));
}

// Adds to acc the gradient of the summed log probability of each row's label. The caller loads the
// visible rows into ws.forward.block and sets the mask key, and for absent modalities also
// absent_rows and the absent flags. That block is the working state and is overwritten, including
// its visible rows under input dropout.
void add_class_likelihood_gradient(std::span<const int> labels, int count, const parameter_set& params,
                                   statistics_set& acc, const architecture& arch, discriminative_workspace& ws) {
  state_block& down = ws.forward.block;
  thread_team* team = ws.forward.team;
  const int M = arch.modalities;
  // Rows 0..absent_rows-1 lack a modality and take `cycles` cycles; the
  // others take the first.
  const int absent_rows = ws.absent_rows;
  const bool with_absent = absent_rows > 0;
  const int cycles = with_absent ? ws.absent_cycles : 1;
  // The row test comes first, so the flags are read only for the leading rows, where they are
  // meaningful.
  auto is_absent = [&](int s, int m) { return s < absent_rows && ws.absent[size(s) * size(M) + size(m)] != 0; };

  // Forward: the classification's passes, keeping the up state and the norms.
  const dropout_masks& masks = ws.dropout;
  // Runs before the neutral values are filled in, so the starting values of an absent modality are
  // neither dropped nor scaled.
  if (masks.input > 0) {
    for (int m = 0; m < M; ++m) {
      drop_units(masks, layer_id::visible(m), down.visible_state[m], count, masks.input);
    }
  }
  if (with_absent) {
    // An absent modality starts from the neutral values, as the inference's.
    for (int m = 0; m < M; ++m) {
      std::span<const double> bias = params.learnable.visible_bias[size(m)];
      for (int s = 0; s < absent_rows; ++s) {
        if (!is_absent(s, m)) continue;
        double* x = down.visible_state[m].row(s);
        for (size_t v = 0; v < bias.size(); ++v) x[v] = logistic_sigmoid(bias[v]);
      }
    }
    // Version 0 is taken after dropout and neutral filling. It is both the input the backward pass
    // multiplies by and the source from which present values are restored between cycles.
    ws.cycle_states[0].values = down.values;
  }
  if (masks.hidden > 0) {
    ws.forward.after_logistic = [&masks](layer_id layer, matrix_view& rows, int rows_count) {
      if (layer.which == layer_id::kind::modspec || layer.which == layer_id::kind::joint) {
        drop_units(masks, layer, rows, rows_count, masks.hidden);
      }
    };
  }
  // Norms are kept per version because the backward step of a top layer needs those of the very
  // pass that wrote it.
  auto norms_of = [&](int version) -> std::vector<double>& {
    if (with_absent) return ws.cycle_norms[size(version)];
    return version == 2 ? ws.down_norms : ws.up_norms;
  };
  for (int k = 1; k <= cycles; ++k) {
    // Later cycles process only the leading rows, which is why rows with an absent modality must
    // come first. The complete rows keep the state the first cycle left.
    const int rows = k == 1 ? count : absent_rows;
    ws.forward.top_norms = norms_of(2 * k - 1).data();
    go_up_block(params, arch, ws.forward, rows, prediction_mode::class_free);
    (with_absent ? ws.cycle_states[size(2 * k - 1)] : ws.up).values = down.values;
    ws.forward.top_norms = norms_of(2 * k).data();
    go_down_block(params, arch, ws.forward, rows);
    if (k < cycles) {
      // The absent visible values from the first layers; the present ones stay.
      for (int m = 0; m < M; ++m) {
        matrix_view& x = block_layer_net(layer_id::visible(m), pass_direction::down, prediction_mode::class_coupled,
                                         params, arch, ws.forward, absent_rows);
        block_logistic(ws.forward.net.data(), x, absent_rows, ws.forward.products);
        // The block above computed every leading row, including modalities that were present.
        // Their loaded values, with any input dropout, are copied back.
        const matrix_view& loaded = ws.cycle_states[0].visible_state[m];
        for (int s = 0; s < absent_rows; ++s) {
          if (!is_absent(s, m)) std::copy(loaded.row(s), loaded.row(s) + x.cols, x.row(s));
        }
      }
    }
    if (with_absent) ws.cycle_states[size(2 * k)].values = down.values;
  }
  // Both are reset so that a later pass through this workspace neither writes to these norms nor
  // drops units with these masks.
  ws.forward.top_norms = nullptr;
  ws.forward.after_logistic = nullptr;
  // Deltas are accumulated from every step that reads a layer, so they must start from zero for
  // each call.
  if (with_absent) {
    for (state_block& d : ws.cycle_deltas) zero(d);
  } else {
    zero(ws.up_delta);
    zero(ws.down_delta);
  }

  // Backward: the passes' steps in reverse. Without absent modalities,
  // version 1 of a layer is in ws.up, version 2 in ws.forward.block; version
  // 0 of a visible layer (as loaded, dropped) in both, and of a hidden layer
  // is zero: no function of the parameters, and its terms add nothing. With
  // them, version v is in ws.cycle_states[v], and version 0 of an absent
  // visible layer is a function of the visible bias.
  if (with_absent) {
    record_absent_passes(arch, params, cycles, ws.passes);
  } else {
    record_classification_passes(arch, params, ws.passes);
  }
  auto values_of = [&](layer_id layer, int version) -> matrix_view& {
    if (with_absent) return layer_of(ws.cycle_states[size(version)], layer);
    return layer_of(version == 2 ? down : ws.up, layer);
  };
  auto delta_of = [&](layer_id layer, int version) -> matrix_view& {
    if (with_absent) return layer_of(ws.cycle_deltas[size(version)], layer);
    return layer_of(version == 2 ? ws.down_delta : ws.up_delta, layer);
  };
  const int last = 2 * cycles;
  // Going backward, every later step that read this version has already added its share to the
  // delta, so the delta is complete when the step is reached.
  for (auto step = ws.passes.steps.rbegin(); step != ws.passes.steps.rend(); ++step) {
    const layer_id target = step->target;
    const bool visible = target.which == layer_id::kind::visible;
    // The first cycle runs over every row, the others over the rows with an
    // absent modality.
    const int rows = step->version <= 2 && !visible ? count : absent_rows;
    const matrix_view& values = values_of(target, step->version);
    // A view over the shared scratch buffer. Whatever the last step left there is overwritten for
    // all rows in use, so nothing may hold on to dz after its step.
    matrix_view dz{ws.net_delta.data(), rows, values.cols};
    if (target.which == layer_id::kind::class_layer) {
      // A row's classes are those of its last cycle; the classes of the
      // cycles before feed nothing.
      if (step->version != 2 && step->version != last) continue;
      through_softmax(dz, values, labels, rows);
      // The leading rows are scored at their last cycle, so their share is cleared here and they
      // are not counted twice. With one cycle version 2 is the last one and nothing is cleared.
      if (step->version != last) std::fill(dz.data, dz.data + size(absent_rows) * size(dz.cols), 0.0);
    } else if (visible) {
      // Only an absent modality's values are computed.
      through_logistic(dz, delta_of(target, step->version), values, rows, 1);
      for (int s = 0; s < rows; ++s) {
        if (!is_absent(s, target.m)) std::fill(dz.row(s), dz.row(s) + dz.cols, 0.0);
      }
    } else if (target.is_top(arch)) {
      // Norms are stored modality by modality with a stride of the block's capacity, not of the
      // rows in use.
      const double* norms = norms_of(step->version).data() + size(target.m) * size(down.capacity);
      acc.modality_offset[target.m] -= through_top_layer(dz, delta_of(target, step->version), values, norms, rows);
    } else {
      // Every other layer of these passes is one the hidden dropout acts on.
      through_logistic(dz, delta_of(target, step->version), values, rows, 1 - masks.hidden);
    }
    // A bias enters the net input with factor 1, so its gradient is dz summed over the rows.
    add_column_sums(bias_of(acc, target), dz, rows);
    for (const recorded_term& term : ws.passes.terms_of(*step)) {
      const bool source_visible = term.source.which == layer_id::kind::visible;
      if (term.version == 0 && !source_visible) continue;
      const matrix_view& x = values_of(term.source, term.version);
      if (lies_below(term.source, target)) {  // dW += x^T dz
        add_products(weight_array_between(arch, acc, term.source, target), x, dz, rows, team);
      } else {  // dW += dz^T x
        add_products(weight_array_between(arch, acc, target, term.source), dz, x, rows, team);
      }
      // Passes dz back to the source, where that source's own step will pick it up. Loaded data
      // needs no delta, but version 0 of a visible layer does once modalities may be absent,
      // because its neutral values depend on the bias.
      if (term.version > 0 || (with_absent && source_visible)) {
        add_block_product(delta_of(term.source, term.version), *term.weights_back, dz, rows, team);
      }
    }
  }
  if (!with_absent) return;
  // The neutral start x = logistic(a): d x / d a = x (1 - x).
  for (int m = 0; m < M; ++m) {
    // Only rows where the modality was absent started from the bias. At a bias of 0, x is 0.5 and
    // a delta of 1 adds 0.25.
    std::span<double> bias = acc.visible_bias[size(m)];
    const matrix_view& x = ws.cycle_states[0].visible_state[m];
    const matrix_view& d = ws.cycle_deltas[0].visible_state[m];
    for (int s = 0; s < absent_rows; ++s) {
      if (!is_absent(s, m)) continue;
      for (int v = 0; v < x.cols; ++v) bias[size(v)] += d.row(s)[v] * x.row(s)[v] * (1 - x.row(s)[v]);
    }
  }
}

// The two larger blocks hold a row for each pair of class and sample, at class * capacity +
// sample, and row_weights follows the same layout. A capacity of 0 leaves the workspace without
// rows for a rule that does not use it.
energy_class_workspace::energy_class_workspace(const architecture& arch, int classes, int capacity, std::ostream& info,
                                               thread_team* team)
    : passes(arch, classes, capacity, info, team),
      states(arch, classes, classes * capacity),
      weighted(arch, classes, classes * capacity),
      energies(size(capacity) * size(classes), 0.0),
      row_weights(size(capacity) * size(classes), 0.0) {
  passes.products = products_of(training_rule::sampled);
}

// Runs the passes once per class with that class clamped, stores all resulting states, and adds
// their statistics with a positive weight for the label's class and negative weights for the
// others. The caller loads the visible rows into ws.passes.block first.
void add_energy_class_gradient(std::span<const int> labels, int count, const parameter_set& params, statistics_set& acc,
                               const architecture& arch, energy_class_workspace& ws) {
  state_block& b = ws.passes.block;
  const int C = b.class_state.cols;
  const int capacity = b.capacity;

  // The classification's class-clamped up passes, the hidden layers from
  // zero and each class from the state the one before it left.
  auto clear = [capacity](matrix_view& layer) {
    std::fill(layer.data, layer.data + size(capacity) * size(layer.cols), 0.0);
  };
  for (std::vector<matrix_view>& layers : b.modspec_state) {
    for (matrix_view& layer : layers) clear(layer);
  }
  for (matrix_view& layer : b.joint_state) clear(layer);
  // Computed once before the loop, because the visible rows stay the same while the classes
  // change.
  compute_visible_sums(params, arch, ws.passes, count);
  for (int c = 0; c < C; ++c) {
    for (int s = 0; s < count; ++s) {
      double* y = b.class_state.row(s);
      for (int k = 0; k < C; ++k) y[k] = k == c ? 1.0 : 0.0;
    }
    go_up_block(params, arch, ws.passes, count, prediction_mode::class_coupled);
    energy_block(params, arch, ws.passes, count, ws.energies, size(C), size(c));
    // Saved now because the next class goes on in the same block. With a capacity of 10, sample 3
    // under class 2 lands in row 23.
    for (int s = 0; s < count; ++s) copy_block_row(b, s, ws.states, c * capacity + s);
  }

  // The weights 1[c = label] - q_c, q the softmax of the negative energies.
  for (int s = 0; s < count; ++s) {
    const double* e = ws.energies.data() + size(s) * size(C);
    // Measuring from the lowest energy makes the largest term exp(0) = 1, so the total is at least
    // 1 and no exponential overflows. Energies 1 and 1 + ln 3 give terms 1 and 1/3, hence q =
    // (0.75, 0.25), and for label 0 the weights are 0.25 and -0.25.
    const double lowest = *std::min_element(e, e + C);
    double total = 0;
    for (int c = 0; c < C; ++c) total += std::exp(lowest - e[c]);
    for (int c = 0; c < C; ++c) {
      const double q = std::exp(lowest - e[c]) / total;
      ws.row_weights[size(c) * size(capacity) + size(s)] = (c == labels[size(s)] ? 1.0 : 0.0) - q;
    }
  }
  const int rows = C * capacity;  // the rows past count of each class are zero and weigh 0
  // The workspace is reused, so weights of a call with a larger count could still stand here;
  // clearing them keeps those rows out of every sum.
  for (int s = count; s < capacity; ++s) {
    for (int c = 0; c < C; ++c) ws.row_weights[size(c) * size(capacity) + size(s)] = 0.0;
  }
  ws.weighted.values = ws.states.values;
  auto scale = [&](matrix_view& layer) {
    for (int r = 0; r < rows; ++r) {
      double* row = layer.row(r);
      const double w = ws.row_weights[size(r)];
      for (int u = 0; u < layer.cols; ++u) row[u] *= w;
    }
  };
  for (size_t m = 0; m < ws.weighted.visible_state.size(); ++m) {
    scale(ws.weighted.visible_state[m]);
    for (matrix_view& layer : ws.weighted.modspec_state[m]) scale(layer);
  }
  scale(ws.weighted.class_state);
  for (matrix_view& layer : ws.weighted.joint_state) scale(layer);
  add_weighted_state_statistics(ws.states, ws.weighted, ws.row_weights, rows, params, acc, arch, ws.passes.team);
}

// Storage follows the settings: the energy workspace gets no rows when its weight is 0, and the
// buffers for absent modalities are made only when modality dropout is on. The chains still need
// start_chains or restore_chains.
sampled_rule::sampled_rule(const architecture& arch, int classes, int batch_size, int chain_count, int steps,
                           const sampled_rule_settings& settings, thread_team* team, std::ostream& info)
    : arch_(arch),
      settings_(settings),
      discriminative_weight_(settings.discriminative_weight),
      steps_(steps),
      batch_size_(batch_size),
      chain_count_(chain_count),
      team_(team),
      clamped_(arch, classes, batch_size, info, team),
      chains_(arch, classes, chain_count, info, team),
      discriminative_(arch, classes, batch_size, info, team),
      class_gradient_(arch, classes),
      energy_class_(arch, classes, settings.energy_weight != 0 ? batch_size : 0, info, team),
      energy_gradient_(arch, classes),
      labels_(size(batch_size), 0),
      energies_(size(batch_size), 0.0) {
  clamped_.products = products_of(training_rule::sampled);
  chains_.products = products_of(training_rule::sampled);
  discriminative_.dropout.input = settings.input_dropout;
  discriminative_.dropout.hidden = settings.hidden_dropout;
  if (settings.modality_dropout > 0) {
    discriminative_.allow_absent_modalities(arch, classes, settings.absent_cycles);
    row_absent_.assign(size(arch.modalities), 0);
    row_order_.assign(size(batch_size), 0);
    class_labels_.assign(size(batch_size), 0);
  }
}

// Takes the visible and class layers from the particles and fills the hidden ones, which particles
// do not carry, by one up pass from zero. The starting epoch enters the seed, so a start at
// another epoch draws different numbers.
void sampled_rule::start_chains(const fantasy_particles& particles, const parameter_set& params, int starting_epoch) {
  state_block& b = chains_.block;
  zero(b);
  for (int p = 0; p < chain_count_; ++p) {
    for (int m = 0; m < arch_.modalities; ++m) {
      std::span<const double> row = particles.fantasy_visible.row(m, p);
      std::copy(row.begin(), row.end(), b.visible_state[m].row(p));
    }
    std::span<const double> y = particles.fantasy_class(p);
    std::copy(y.begin(), y.end(), b.class_state.row(p));
  }
  go_up_block(params, arch_, chains_, chain_count_, prediction_mode::class_coupled);
  generators_.seed(settings_.seed + 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(starting_epoch), chain_count_);
}

// Puts back both the states and the generators, so the chains go on with the draws they would have
// made. The values are copied flat in the block's own layout, so they must come from the same
// architecture, number of classes and number of chains.
void sampled_rule::restore_chains(std::span<const double> chain_values,
                                  std::span<const std::uint64_t> generator_states) {
  std::copy(chain_values.begin(), chain_values.end(), chains_.block.values.begin());
  generators_.states.assign(generator_states.begin(), generator_states.end());
}

// Raises the class weight in equal steps, with epoch counted from 0. For a warm-up of 4 and a full
// weight of 1 the epochs use 0.25, 0.5, 0.75 and then 1. The epoch is also kept for the dropout
// key.
void sampled_rule::begin_epoch(int epoch) {
  epoch_ = epoch;
  const int warmup = settings_.class_warmup;
  discriminative_weight_ = warmup > 0 && epoch + 1 < warmup ? settings_.discriminative_weight * (epoch + 1) / warmup
                                                            : settings_.discriminative_weight;
}

// Writes out only the visible and class layers. An exact continuation also needs the hidden states
// and generators, which snapshot returns.
void sampled_rule::save_particles(fantasy_particles& particles) const {
  const state_block& b = chains_.block;
  for (int p = 0; p < chain_count_; ++p) {
    for (int m = 0; m < arch_.modalities; ++m) {
      const double* x = b.visible_state[m].row(p);
      std::span<double> row = particles.fantasy_visible.row(m, p);
      std::copy(x, x + row.size(), row.begin());
    }
    std::span<double> y = particles.fantasy_class(p);
    std::copy(b.class_state.row(p), b.class_state.row(p) + y.size(), y.begin());
  }
}

chain_snapshot sampled_rule::snapshot(fantasy_particles& particles) {
  save_particles(particles);
  return {.chain_values = chain_values(), .generator_states = generator_states(), .parameter_average = {}};
}

// Writes the probabilities into the layer, then replaces each with 1 or 0. Since draws lie in [0,
// 1), a probability of 0 never gives 1 and a probability of 1 always does. Units draw in order
// from their own chain's generator.
void sampled_rule::sample_layer(const double* z, matrix_view& layer) {
  block_logistic(z, layer, chain_count_, products_of(training_rule::sampled));
  for (int p = 0; p < chain_count_; ++p) {
    double* h = layer.row(p);
    for (int u = 0; u < layer.cols; ++u) h[u] = generators_.uniform(p) < h[u] ? 1.0 : 0.0;
  }
}

// Subtracts because the gradient points uphill. It has to run before the class gradient is merged
// into the statistics, so the decay is scaled by the class weight as well: at 0.001 and 100 rows,
// 0.1 times each weight is taken off first. Biases are left alone.
void sampled_rule::add_class_weight_decay(const parameter_set& params, int rows) {
  // Per row of the batch, as the class gradient is summed over the rows.
  const double decay = settings_.class_weight_decay * rows;
  auto decay_array = [&](matrix_view& gradient, const matrix_view& weights) {
    const size_t n = size(weights.rows) * size(weights.cols);
    for (size_t i = 0; i < n; ++i) gradient.data[i] -= decay * weights.data[i];
  };
  const learnable_arrays& w = params.learnable;
  for (int m = 0; m < arch_.modalities; ++m) {
    for (int l = 0; l < arch_.modspec_layers[m]; ++l) {
      decay_array(class_gradient_.class_modspec_weights[m][l], w.class_modspec_weights[m][l]);
    }
  }
  for (int j = 0; j < arch_.joint_layers; ++j)
    decay_array(class_gradient_.class_joint_weights[j], w.class_joint_weights[j]);
}

// One Gibbs sweep over all chains, in place: hidden layers first, then the classes, then the
// visible layers, each from the newest state of the others.
void sampled_rule::sweep(const parameter_set& params) {
  // block_layer_net leaves its result in this one buffer, so each layer's net input must be used
  // before the next is computed.
  const double* z = chains_.net.data();
  const int F = chain_count_;

  // The hidden layers in the order of an up pass, fed by the class layer; the
  // top layers take the down pass's cross-covariance factor.
  for_each_pass_layer(arch_, pass_direction::up, prediction_mode::class_coupled, [&](layer_id target) {
    matrix_view& h =
        block_layer_net(target, pass_direction::up, prediction_mode::class_coupled, params, arch_, chains_, F);
    if (target.is_top(arch_)) {
      // The top layers take real values from this update; unlike the other hidden layers they are
      // not passed to sample_layer.
      update_top_layers(target.m, z, arch_, params, chains_, F, false);
    } else {
      sample_layer(z, h);
    }
  });

  // The class layer from its softmax.
  matrix_view& y_rows = block_layer_net(layer_id::class_layer(), pass_direction::down, prediction_mode::class_coupled,
                                        params, arch_, chains_, F);
  const int C = y_rows.cols;
  for (int p = 0; p < F; ++p) {
    std::span<double> y(y_rows.row(p), size(C));
    std::copy(z + size(p) * size(C), z + size(p + 1) * size(C), y.begin());
    softmax(y);
    const double draw = generators_.uniform(p);
    double cumulative = 0;
    // The class is the first whose running total exceeds the draw: with (0.2, 0.5, 0.3) and 0.6
    // the totals 0.2 and 0.7 pick class 1. Starting from the last class covers a total that
    // rounding leaves just below the draw.
    int chosen = C - 1;
    for (int c = 0; c < C; ++c) {
      cumulative += y[size(c)];
      if (draw < cumulative) {
        chosen = c;
        break;
      }
    }
    for (int c = 0; c < C; ++c) y[size(c)] = c == chosen ? 1.0 : 0.0;
  }

  // The visible layers take their probabilities.
  for (int m = 0; m < arch_.modalities; ++m) {
    matrix_view& x = block_layer_net(layer_id::visible(m), pass_direction::down, prediction_mode::class_coupled, params,
                                     arch_, chains_, F);
    block_logistic(z, x, F, products_of(training_rule::sampled));
  }
}

// Adds to statistics and energy_sum without clearing them. Among the parameters it changes only
// the top layers' means and their count, at the very end; the learnable arrays are read, not
// updated.
void sampled_rule::estimate(const training_batch& batch, parameter_set& params, batch_statistics& statistics,
                            double& energy_sum) {
  const int B = batch_size_;
  const int C = clamped_.block.class_state.cols;
  state_block& clamped = clamped_.block;
  state_block& free_pass = discriminative_.forward.block;

  // The batch's samples and labels.
  zero(clamped);
  zero(free_pass);
  for (int s = 0; s < B; ++s) {
    // Batch entries count samples from 1, so entry 1 is sample 0 and an entry of 0 fails the check
    // below.
    const int sample = batch.batches.at(batch.index, s) - 1;
    if (sample < 0 || sample >= batch.samples.count()) {
      fail(format_message("7. ERROR in sample index computation %d..\n", sample));
    }
    const int label = batch.samples.sample_labels[size(sample)];
    if (label < 0 || label >= C) fail(format_message("10. ERROR in class label computation %d..\n", label));
    labels_[size(s)] = label;
    for (int m = 0; m < arch_.modalities; ++m) {
      std::span<const double> row = batch.samples.sample_values.row(m, sample);
      for (double v : row) {
        if (!std::isfinite(v)) fail(format_message("8. ERROR visible node undefined input %lf..\n", v));
      }
      std::copy(row.begin(), row.end(), clamped.visible_state[m].row(s));
      std::copy(row.begin(), row.end(), free_pass.visible_state[m].row(s));
    }
    clamped.class_state.at(s, label) = 1.0;
  }

  // Clamped phase: mean-field with the samples and labels held.
  for (int k = 0; k < steps_; ++k) go_up_block(params, arch_, clamped_, B, prediction_mode::class_coupled);
  add_state_statistics(clamped, B, params, statistics.data_dependent, arch_, team_);
  compute_visible_sums(params, arch_, clamped_, B);
  energy_block(params, arch_, clamped_, B, energies_, 1, 0);
  for (double e : energies_) energy_sum += e;

  // Free phase: the chains move.
  for (int k = 0; k < settings_.gibbs_sweeps; ++k) sweep(params);
  add_state_statistics(chains_.block, chain_count_, params, statistics.data_independent, arch_, team_);

  // The class likelihood's ascent direction joins the clamped sums.
  if (discriminative_weight_ != 0) {
    initialize_parameters_to_zero(class_gradient_);
    // The dropout masks' key: one for every batch of every epoch of a seed.
    std::uint64_t key = settings_.seed ^ 0x243f6a8885a308d3ULL;
    key = splitmix64(key) + static_cast<std::uint64_t>(epoch_) * 0x9e3779b97f4a7c15ULL;
    key = splitmix64(key) + static_cast<std::uint64_t>(batch.index);
    discriminative_.dropout.key = splitmix64(key);
    if (settings_.modality_dropout > 0) {
      // Needs labels_ already filled and replaces the visible rows loaded above with the same
      // samples in a new order, so the labels passed on must be the reordered ones.
      arrange_absent_rows(batch, key);
      add_class_likelihood_gradient(class_labels_, B, params, class_gradient_, arch_, discriminative_);
    } else {
      add_class_likelihood_gradient(labels_, B, params, class_gradient_, arch_, discriminative_);
    }
    if (settings_.class_weight_decay > 0) add_class_weight_decay(params, B);
    const double weight = discriminative_weight_;
    std::vector<double>& sums = statistics.data_dependent.values;
    for (size_t i = 0; i < sums.size(); ++i) sums[i] += weight * class_gradient_.values[i];
  }

  // The class likelihood of the classification by energy, likewise.
  if (settings_.energy_weight != 0) {
    initialize_parameters_to_zero(energy_gradient_);
    // Taken from the clamped block, because input dropout and the reordering of rows act on the
    // other one.
    for (int m = 0; m < arch_.modalities; ++m) {
      const matrix_view& x = clamped.visible_state[m];
      std::copy(x.data, x.data + size(B) * size(x.cols), energy_class_.passes.block.visible_state[m].data);
    }
    add_energy_class_gradient(labels_, B, params, energy_gradient_, arch_, energy_class_);
    const double weight = settings_.energy_weight;
    std::vector<double>& sums = statistics.data_dependent.values;
    for (size_t i = 0; i < sums.size(); ++i) sums[i] += weight * energy_gradient_.values[i];
  }

  // The running means of the top layers move once, by every state of the batch.
  const double n = params.mean_count;
  for (int m = 0; m < arch_.modalities; ++m) {
    std::span<double> mu = params.modspec_top_mean(m);
    const matrix_view& data_top = clamped.modspec_state[m][arch_.top(m)];
    const matrix_view& chain_top = chains_.block.modspec_state[m][arch_.top(m)];
    for (size_t u = 0; u < mu.size(); ++u) {
      double sum = n * mu[u];
      for (int s = 0; s < B; ++s) sum += data_top.row(s)[u];
      for (int p = 0; p < chain_count_; ++p) sum += chain_top.row(p)[u];
      mu[u] = sum / (n + B + chain_count_);
    }
  }
  params.mean_count += B + chain_count_;
}

// Decides which modalities each row lacks and sorts the rows so that the incomplete ones lead, as
// the gradient's later cycles require. Samples, labels and absent flags all have to follow the
// same order.
void sampled_rule::arrange_absent_rows(const training_batch& batch, std::uint64_t key) {
  const int B = batch_size_;
  const int M = arch_.modalities;
  // A separate constant gives the absences a stream of their own, apart from the unit masks made
  // from the same key.
  std::uint64_t absence_key = key ^ 0x13198a2e03707344ULL;
  absence_key = splitmix64(absence_key);
  // The rows with an absent modality first, then the complete rows, each in
  // the batch's order.
  int r = 0;
  int absent_rows = 0;
  // Two passes over the batch, drawing each row again rather than storing it. The draw uses the
  // batch position s, so both passes see the same flags. If positions 1 and 3 of four lack a
  // modality, the order becomes 1, 3, 0, 2 with two absent rows.
  for (const bool lacking : {true, false}) {
    for (int s = 0; s < B; ++s) {
      draw_absent_modalities(absence_key, s, M, settings_.modality_dropout, row_absent_);
      const bool lacks = std::find(row_absent_.begin(), row_absent_.end(), 1) != row_absent_.end();
      if (lacks != lacking) continue;
      row_order_[size(r)] = s;
      std::copy(row_absent_.begin(), row_absent_.end(), discriminative_.absent.begin() + static_cast<long>(r) * M);
      ++r;
      if (lacking) ++absent_rows;
    }
  }
  discriminative_.absent_rows = absent_rows;
  state_block& free_pass = discriminative_.forward.block;
  for (r = 0; r < B; ++r) {
    const int s = row_order_[size(r)];
    // The index was already checked when estimate loaded the batch.
    const int sample = batch.batches.at(batch.index, s) - 1;
    for (int m = 0; m < M; ++m) {
      std::span<const double> row = batch.samples.sample_values.row(m, sample);
      std::copy(row.begin(), row.end(), free_pass.visible_state[m].row(r));
    }
    class_labels_[size(r)] = labels_[size(s)];
  }
}

// The length of the flat chain state: the units of all layers for one chain, times the chains. For
// 3 classes, visible layers of 10 and 20, modality layers of 5, 2, 6 and 2, and a joint layer of
// 4, one chain takes 52 values and 100 chains take 5200.
size_t chain_value_count(const architecture& arch, int classes, int chains) {
  size_t width = size(classes);
  for (int v : arch.visible_nodes) width += size(v);
  for (const std::vector<int>& layers : arch.modspec_nodes) {
    for (int h : layers) width += size(h);
  }
  for (int n : arch.joint_nodes) width += size(n);
  return width * size(chains);
}

// Gives each particle the sample and one-hot label of a batch entry, taken in table order. The
// table must have at least one entry.
void start_particles_from_data(fantasy_particles& particles, const sample_set& training, const batch_table& batches) {
  const int F = particles.count();
  const int C = particles.classes;
  const size_t entries = batches.entries.size();
  for (int p = 0; p < F; ++p) {
    // Wraps round when there are more particles than entries: with 50 entries, particle 50 takes
    // entry 0 again. Entries count from 1, hence the subtraction.
    const int sample = batches.entries[size(p) % entries] - 1;
    if (sample < 0 || sample >= training.count()) {
      fail(format_message("7. ERROR in sample index computation %d..\n", sample));
    }
    for (int m = 0; m < static_cast<int>(particles.fantasy_visible.widths.size()); ++m) {
      std::span<const double> row = training.sample_values.row(m, sample);
      std::copy(row.begin(), row.end(), particles.fantasy_visible.row(m, p).begin());
    }
    const int label = training.sample_labels[size(sample)];
    std::span<double> y = particles.fantasy_class(p);
    for (int c = 0; c < C; ++c) y[size(c)] = c == label ? 1.0 : 0.0;
  }
}

}  // namespace zornak
