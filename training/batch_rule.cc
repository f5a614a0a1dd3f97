/*
 * Maps a rule's exact, case-sensitive name to its enum value, or to nullopt.
 */
#include "training/batch_rule.h"

namespace zornak {

std::optional<training_rule> training_rule_named(std::string_view name) {
  if (name == "specified") return training_rule::specified;
  if (name == "sampled") return training_rule::sampled;
  return std::nullopt;
}

}  // namespace zornak
