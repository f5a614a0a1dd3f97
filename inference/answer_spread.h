// How one rule's answers on a set spread over the classes, and the warning
// for a classification that has failed: one class answered for (nearly)
// every sample, or no more right answers than always answering the set's
// largest class would give. The learning program's log, `zornak status` and
// `zornak report` word it the same.
#pragma once

#include <span>
#include <string>

namespace zornak {

struct answer_spread {
  int classes = 0;
  int samples = 0;       // answers counted
  int correct = 0;       // right answers (0 when the true labels are unknown)
  int top_class = 0;     // 1-based: the class answered most often (the first of equals)
  int top_answers = 0;   // how often it was answered
  int largest_true = 0;  // samples of the largest true class; 0 when the true labels are unknown
  int true_classes = 0;  // classes among the true labels
};

// From 1-based labels; truth is empty when the true labels are unknown, else
// as long as answers. Labels outside 1..classes are not counted.
[[nodiscard]] answer_spread spread_of(std::span<const int> truth, std::span<const int> answers, int classes);

// What went wrong, in words: "puts 36 of 36 samples in class 2" (and, when
// also true, "and is right for 14: no more than always answering the largest
// class, 14 samples"), "is right for 14 of 36 samples: no more than ...";
// empty when the classification has not failed. One class for nearly every
// sample is all but a twentieth of the samples (rounded down) in one class.
[[nodiscard]] std::string failed_classification(const answer_spread& spread);

}  // namespace zornak
