/*
 * Measures how well a trained model classifies its test set when some modalities are withheld. The
 * architecture decides which test files are read, and their sizes must agree with it before the
 * trained parameters are loaded. The samples are rescaled once, and the same rows and parameters
 * then serve a separate inference pass for each pattern of absent modalities. Each pass yields two
 * counts of right answers, by probability and by free energy. When pictures are wanted, the passes
 * with a single absent modality also give its filled-in values for a few chosen items.
 */
#include "zornak/report_absent.h"

#include <algorithm>
#include <bit>
#include <span>
#include <sstream>

#include "core/layout.h"
#include "formats/sample_files.h"
#include "inference/absent_modalities.h"
#include "inference/prediction.h"
#include "model/thread_team.h"
#include "training/batch_rule.h"
#include "zornak/common.h"
#include "zornak/model_files.h"

namespace zornak::tool {

std::vector<std::vector<int>> absent_patterns(int M) {
  std::vector<std::vector<int>> patterns;
  // A single modality has no non-empty proper subset, so only the complete case is left to
  // evaluate.
  if (M < 2) return patterns;
  // Each pattern costs a pass over the whole test set, and the subsets grow as 2^M - 2: M = 4
  // would need 14 passes, against 4 here.
  if (M > 3) {
    for (int m = 1; m <= M; ++m) patterns.push_back({m});
    return patterns;
  }
  // By the number absent, then in modality order: {1}, {2}, {3}, {1,2}, ...
  for (int count = 1; count < M; ++count) {
    // Bit m of subset stands for modality m + 1, and the bound leaves out the full set. With M = 3
    // subset runs from 1 to 6; for count 2 it keeps 3, 5 and 6, giving {1,2}, {1,3} and {2,3}.
    for (unsigned subset = 1; subset + 1 < (1u << M); ++subset) {
      if (std::popcount(subset) != count) continue;
      std::vector<int> absent;
      for (int m = 0; m < M; ++m) {
        if (subset & (1u << m)) absent.push_back(m + 1);
      }
      patterns.push_back(absent);
    }
  }
  return patterns;
}

namespace {

// The items pictured: the first test item of each class in class order, then
// further items in order while there are fewer than `wanted`.
std::vector<int> pictured_items(const std::vector<int>& labels, int classes, int wanted) {
  std::vector<int> items;
  // A class without a test item is passed over, and when wanted is below the number of classes the
  // last ones get no picture.
  for (int c = 1; c <= classes && static_cast<int>(items.size()) < wanted; ++c) {
    const auto first = std::find(labels.begin(), labels.end(), c);
    if (first != labels.end()) items.push_back(static_cast<int>(first - labels.begin()));
  }
  for (int i = 0; i < static_cast<int>(labels.size()) && static_cast<int>(items.size()) < wanted; ++i) {
    if (std::find(items.begin(), items.end(), i) == items.end()) items.push_back(i);
  }
  // Brings the items added by the second loop beside their class. Labels {2,1,1,2} with wanted 3
  // collect items 1, 0, 2 and end as 1, 2, 0.
  std::sort(items.begin(), items.end(),
            [&](int a, int b) { return labels[a] < labels[b] || (labels[a] == labels[b] && a < b); });
  return items;
}

}  // namespace

absent_evaluation evaluate_absent(const absent_evaluation_inputs& in) {
  const architecture arch = read_checked_architecture(in.architecture);
  const int M = arch.modalities;
  std::vector<sample_file> tables(static_cast<size_t>(M));
  for (int m = 0; m < M; ++m) {
    const std::string path = resolve_from(in.run_dir, arch.test_file[m]);
    try {
      tables[m] = read_sample_file(path, m + 1, label_column::optional);
    } catch (const fatal_error& e) {
      fail_tool(sample_file_error(e));
    }
    if (tables[m].values != arch.visible_nodes[m]) {
      fail_tool(path + ":1: " + std::to_string(tables[m].values) + " values per sample, but modality " +
                std::to_string(m + 1) + " of the architecture has " + std::to_string(arch.visible_nodes[m]));
    }
    // Row i must be the same test item in every modality, since the rows are classified together
    // under one label.
    if (tables[m].samples != tables[0].samples) {
      fail_tool(path + ":1: " + std::to_string(tables[m].samples) + " samples, but modality 1's test file has " +
                std::to_string(tables[0].samples));
    }
  }
  absent_evaluation result;
  result.samples = tables[0].samples;
  result.modalities = M;
  const int S = result.samples;
  const int C = in.classes;
  // Labels passed in count only if there is one per sample; otherwise those in modality 1's file
  // are used, if it has them.
  const std::vector<int> labels = static_cast<int>(in.truth.size()) == S ? in.truth
                                  : tables[0].labelled                   ? tables[0].labels
                                                                         : std::vector<int>{};
  if (static_cast<int>(labels.size()) != S) fail_tool("the test set's labels are not known");
  const parameter_set params = read_trained_parameters(in.parameters, in.architecture, arch, C);
  const product_kernels products = products_of(training_rule_named(in.rule).value_or(training_rule::specified));

  // The samples as the model reads them, rescaled once: an absent
  // modality's rows are never read.
  modality_rows rows(arch, S);
  for (int m = 0; m < M; ++m) std::copy(tables[m].rows.begin(), tables[m].rows.end(), rows.blocks[m].begin());
  std::ostringstream messages;
  try {
    normalize_input_images(rows, messages, arch.visible_type);
  } catch (const fatal_error& e) {
    fail_tool(std::string("normalization: ") + e.what());
  }

  // Taken after the rescaling, so that the true values are on the scale the model works with.
  if (in.picture_items > 0) {
    result.items = pictured_items(labels, C, in.picture_items);
    result.truth.assign(static_cast<size_t>(M), {});
    result.generated.assign(static_cast<size_t>(M), {});
    for (int m = 0; m < M; ++m) {
      for (int i : result.items) {
        const std::span<const double> row = rows.row(m, i);
        result.truth[m].emplace_back(row.begin(), row.end());
      }
    }
  }
  std::vector<std::vector<int>> patterns = absent_patterns(M);
  // The empty pattern goes first because the result promises the complete case at the front.
  patterns.insert(patterns.begin(), std::vector<int>{});
  const int threads = threads_from_environment();
  for (const std::vector<int>& pattern : patterns) {
    absent_modalities absent(S, M);
    for (int m : pattern) {
      for (int i = 0; i < S; ++i) absent.set(i, m - 1);
    }
    inference_request request;
    request.completion = in.picture_items > 0 && pattern.size() == 1;
    inferred_samples inferred = [&] {
      try {
        return infer_samples(rows, absent, params, arch, C, threads, messages, products, settling{}, request);
      } catch (const fatal_error& e) {
        fail_tool(std::string("classification: ") + e.what());
      }
    }();
    absent_accuracy a;
    a.absent = pattern;
    for (int i = 0; i < S; ++i) {
      // The results lie sample after sample, C values each: with C = 10, sample 2 occupies 20 to
      // 29.
      const size_t at = static_cast<size_t>(i) * static_cast<size_t>(C);
      const std::span<const double> probabilities(inferred.probabilities.data() + at, static_cast<size_t>(C));
      const std::span<const double> energies(inferred.energies.data() + at, static_cast<size_t>(C));
      // The chosen class is a 0-based index while labels start at 1, so index 2 is right for label
      // 3.
      a.by_probability += obtain_classlabel_with_maxProbability(probabilities) + 1 == labels[i];
      a.by_energy += obtain_classlabel_with_minFreeEnergy(energies) + 1 == labels[i];
    }
    result.patterns.push_back(a);
    if (request.completion) {
      const int m = pattern[0] - 1;
      // Each modality is absent alone in at most one pattern, so generated[m] is filled once, in
      // the same item order as truth[m].
      for (int i : result.items) {
        const std::span<const double> row = inferred.completed.row(m, i);
        result.generated[m].emplace_back(row.begin(), row.end());
      }
    }
  }
  return result;
}

}  // namespace zornak::tool
