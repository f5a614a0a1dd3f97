/*
 * Tallies one rule's 1-based answers per class and turns the tallies into a warning text.
 * spread_of counts the answers and, where labels are given, the hits and the true classes.
 * failed_classification reads nothing but the resulting struct, so it can word a failure without
 * the labels; an empty string means there is nothing to warn about.
 */
#include "inference/answer_spread.h"

#include <algorithm>
#include <vector>

namespace zornak {

answer_spread spread_of(std::span<const int> truth, std::span<const int> answers, int classes) {
  answer_spread s;
  s.classes = classes;
  if (classes < 1) return s;
  std::vector<int> answered(static_cast<size_t>(classes), 0), actual(static_cast<size_t>(classes), 0);
  // Missing labels, or a list of another length, leave correct, largest_true and true_classes at
  // 0; the chance test, which asks for two true classes, then stays false.
  const bool known = !truth.empty() && truth.size() == answers.size();
  for (size_t i = 0; i < answers.size(); ++i) {
    const int a = answers[i];
    if (a < 1 || a > classes) continue;
    ++s.samples;
    ++answered[static_cast<size_t>(a - 1)];
    if (!known) continue;
    const int t = truth[i];
    if (t < 1 || t > classes) continue;
    ++actual[static_cast<size_t>(t - 1)];
    s.correct += a == t;
  }
  const auto top = std::max_element(answered.begin(), answered.end());
  s.top_class = static_cast<int>(top - answered.begin()) + 1;
  s.top_answers = *top;
  s.largest_true = *std::max_element(actual.begin(), actual.end());
  s.true_classes = static_cast<int>(std::count_if(actual.begin(), actual.end(), [](int n) { return n > 0; }));
  return s;
}

std::string failed_classification(const answer_spread& s) {
  if (s.classes < 2 || s.samples < 2) return "";
  // The division rounds down: 36 samples allow 36 / 20 = 1 stray answer, so 35 in one class
  // suffice; below 20 samples it takes all of them.
  const bool one_class = s.top_answers >= s.samples - s.samples / 20;
  // Against the truth only where it holds two classes at least: a set of one
  // class is right for every sample by always answering it.
  const bool at_chance = s.true_classes >= 2 && s.correct <= s.largest_true;
  const std::string largest =
      "no more than always answering the largest class, " + std::to_string(s.largest_true) + " samples";
  if (one_class) {
    std::string text = "puts " + std::to_string(s.top_answers) + " of " + std::to_string(s.samples) +
                       " samples in class " + std::to_string(s.top_class);
    if (at_chance) text += " and is right for " + std::to_string(s.correct) + ": " + largest;
    return text;
  }
  if (at_chance)
    return "is right for " + std::to_string(s.correct) + " of " + std::to_string(s.samples) + " samples: " + largest;
  return "";
}

}  // namespace zornak
